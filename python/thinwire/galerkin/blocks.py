"""A structure's B-spline Galerkin matrix by blocks, as the H-matrix takes it.

Every block comes from the fused block kernels (thinwire.hmatrix.blocks),
one radius class of observer segments at a time: far blocks by cross
approximation on the short far rule, near blocks whole on the near rule.
The product rule is wrong for the near segment pairs (a segment with
itself, its neighbours, close wires and images), whose moments the whole
matrix (thinwire.galerkin.matrix) takes from thinwire.galerkin.near
instead; the difference of the two on those pairs, combined into the bases
that touch them, is one sparse correction of the structure, added to every
near block.  A near block then equals the whole matrix's entries up to
rounding."""

import dataclasses

import numpy as np
import scipy.sparse

import _accelerators as acc

from ..constants import C0, EPS0, MU0
from ..ground.images import image_tangents, mirror
from ..ground.reflection import fresnel_weights
from ..hmatrix.blocks import class_block
from ..quadrature import gauss_legendre_01
from .matrix import near_pairs
from .near import near_pair_moments

# Pairs per call of the Fresnel weights (a square of this side is formed).
FRESNEL_CHUNK = 512


@dataclasses.dataclass(frozen=True, eq=False)
class StructureProblem:
    """Segments, bases, rules and ground of a structure, for the H-matrix
    (a small picklable value).  segment_radius[s] is the radius of segment
    s, radius the one radius of them all (None where they differ); ground
    is None, "perfect" or a complex permittivity (reflection coefficients),
    with eps_t and perfect_ground its reading for the fused kernels;
    near_correction is the near pairs' sparse correction of the product
    rule (near_correction())."""

    seg_l: np.ndarray
    seg_r: np.ndarray
    tangent: np.ndarray
    segment_radius: np.ndarray
    radius: float | None
    support: np.ndarray
    polys: np.ndarray
    k: float
    omega: float
    D: int
    gl_t: np.ndarray
    gl_w: np.ndarray
    far_gl_t: np.ndarray
    far_gl_w: np.ndarray
    near_correction: scipy.sparse.csr_array
    ground: object = None

    @property
    def eps_t(self):
        return None if self.ground is None or isinstance(self.ground, str) else complex(self.ground)

    @property
    def perfect_ground(self):
        return isinstance(self.ground, str)

    @property
    def has_ground(self):
        return self.ground is not None

    @property
    def n_bases(self):
        return len(self.support)

    def near_block(self, rows, cols):
        """Z[rows, cols]: the fused kernels on the near rule plus the near pairs' correction."""
        Z = class_block(self, rows, cols, (self.gl_t, self.gl_w))
        correction = self.near_correction[rows][:, cols].tocoo()
        Z[correction.row, correction.col] += correction.data
        return Z


def product_rule_moments(obs_l, obs_r, src_l, src_r, m, n, radius, k, D, gl_t, gl_w):
    """(P, D+1, D+1) moments of the pairs (m[p], n[p]) by the product rule
    of the fused kernels (the module's moment kernel, observer by observer
    with its own radius)."""
    out = np.empty((len(m), D + 1, D + 1), complex)
    order = np.argsort(m, kind="stable")
    for group in np.split(order, np.flatnonzero(np.diff(m[order])) + 1):
        if len(group):
            s = m[group[0]]
            J = acc.seg_seg_full_moments_bspline(obs_l[s:s + 1], obs_r[s:s + 1], src_l[n[group]], src_r[n[group]],
                                                 radius[s] ** 2, k, D, gl_t, gl_w)
            out[group] = np.moveaxis(J[:, :, 0, :], -1, 0)
    return out


def pair_fresnel_weights(seg_l, seg_r, img_l, img_r, t_img, m, n, eps_t):
    """(w_A, rho_v) of the pairs (m[p], image n[p]) (thinwire.ground.reflection.fresnel_weights)."""
    w_A, rho_v = np.empty(len(m), complex), np.empty(len(m), complex)
    for c in range(0, len(m), FRESNEL_CHUNK):
        mc, nc = m[c:c + FRESNEL_CHUNK], n[c:c + FRESNEL_CHUNK]
        w, r = fresnel_weights(seg_l[mc], seg_r[mc], img_l[nc], img_r[nc], t_img[nc], eps_t)
        w_A[c:c + FRESNEL_CHUNK], rho_v[c:c + FRESNEL_CHUNK] = np.diagonal(w), np.diagonal(r)
    return w_A, rho_v


def near_correction(structure, basis, k, omega, ground, gl_t, gl_w):
    """The sparse (n_b, n_b) correction of the product rule on the near
    pairs: per pair, (near moments - product-rule moments) combined as the
    Galerkin entries are, j omega mu w_A <f_i, f_j> + w_Phi <f_i', f_j'>/(j omega eps),
    with w_A = t_m.t_n and w_Phi = 1 in free space; the ground's images
    likewise with their weights (perfect: t_m.t_img, -1; reflection
    coefficients: the Fresnel dyad, -rho_v)."""
    D = basis.degree
    seg_l, seg_r, t, radius = structure.start, structure.end, structure.tangent, structure.radius
    sources = [(seg_l, seg_r, t)]
    if ground is not None:
        sources.append((mirror(seg_l), mirror(seg_r), image_tangents(t)))
    slope = basis.polys[..., 1:] * np.arange(1, D + 1)  # d/du of the pieces
    rows, cols, values = [], [], []
    for image, (src_l, src_r, src_t) in enumerate(sources):
        m, n = near_pairs(seg_l, seg_r, src_l, src_r)
        dJ = (near_pair_moments(seg_l[m], seg_r[m], src_l[n], src_r[n], radius[m] ** 2, k, D)
              - product_rule_moments(seg_l, seg_r, src_l, src_r, m, n, radius, k, D, gl_t, gl_w))
        w_A = np.einsum("pc,pc->p", t[m], src_t[n]).astype(complex)
        w_Phi = np.full(len(m), -1.0 if image else 1.0, complex)
        if image and not isinstance(ground, str):
            w_A, rho_v = pair_fresnel_weights(seg_l, seg_r, src_l, src_r, src_t, m, n, ground)
            w_Phi = -rho_v
        p, i, a, j, b = basis.piece_pairs(m, n)
        vector = np.einsum("ex,exy,ey->e", basis.polys[i, a], dJ[p], basis.polys[j, b])
        scalar = np.einsum("ex,exy,ey->e", slope[i, a], dJ[p][:, :D, :D], slope[j, b])
        rows.append(i)
        cols.append(j)
        values.append(1j * omega * MU0 * w_A[p] * vector + w_Phi[p] * scalar / (1j * omega * EPS0))
    n_b = basis.n_basis
    return scipy.sparse.coo_array((np.concatenate(values), (np.concatenate(rows), np.concatenate(cols))),
                                  shape=(n_b, n_b)).tocsr()


def structure_problem(structure, basis, k, ground=None, n_qp=8, far_n_qp=3, omega=None):
    """The StructureProblem of a structure's bases at wavenumber k (angular
    frequency omega, by default k c) over ground (None, "perfect" or a
    complex permittivity; checked by the caller)."""
    omega = k * C0 if omega is None else float(omega)
    if isinstance(ground, tuple):
        raise ValueError("the H-matrix takes free space, a perfect or a reflection-coefficient ground; "
                         "a Sommerfeld ground goes by the dense path")
    gl_t, gl_w = gauss_legendre_01(n_qp)
    far_t, far_w = gauss_legendre_01(far_n_qp)
    radius = np.asarray(structure.radius, float)
    one = float(radius[0]) if len(radius) and np.all(radius == radius[0]) else None
    return StructureProblem(structure.start, structure.end, structure.tangent, radius, one, basis.support,
                            basis.polys, float(k), omega, basis.degree, gl_t, gl_w, far_t, far_w,
                            near_correction(structure, basis, k, omega, ground, gl_t, gl_w), ground)
