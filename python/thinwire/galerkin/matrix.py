"""The Galerkin impedance matrix of B-spline bases on a structure: the
moment tensor of every segment pair (product Gauss rule, near pairs from
`near`), assembled by the module's kernels, plus the ground's part.

A pair of segments of different radii takes the observer's radius: the
observer's testing function lies on its own wire's surface while the
source current runs on the source's axis, the reduced-kernel distance
sqrt(rho^2 + a_m^2) the sinusoidal path also uses (it agrees with NEC-2 on
radius steps, where the source's radius does not).  Z is then not exactly
symmetric across a radius step."""

import numpy as np
from scipy.spatial import cKDTree

import _accelerators as acc

from ..constants import EPS0, MU0
from ..geometry.structure import segment_distance
from ..ground.images import image_tangents, mirror
from ..ground.reflection import fresnel_weights
from ..ground.sommerfeld import wire_grid
from ..quadrature import gauss_legendre_01, node_tables
from .near import near_pair_moments

# Pairs closer than this fraction of the shorter segment take the near-pair
# moments: the product rule's error grows as the distance falls below the
# node spacing.
NEAR_FRACTION = 0.5


def radius_classes(radius):
    """Groups of segment indices sharing one radius."""
    values, inverse = np.unique(radius, return_inverse=True)
    return [(value, np.flatnonzero(inverse == i)) for i, value in enumerate(values)]


NEAR_BATCH = 4096


def near_pairs(obs_l, obs_r, src_l, src_r):
    """(m, n) of the observer/source segment pairs that need the near-pair moments."""
    h_obs = np.linalg.norm(obs_r - obs_l, axis=1)
    h_src = np.linalg.norm(src_r - src_l, axis=1)
    # Candidates by their centres (a near pair's centres lie within half of
    # both lengths plus the near distance), then the exact segment distance.
    reach = 0.5 * (h_obs.max() + h_src.max()) + NEAR_FRACTION * min(h_obs.max(), h_src.max())
    candidates = cKDTree(0.5 * (obs_l + obs_r)).sparse_distance_matrix(
        cKDTree(0.5 * (src_l + src_r)), reach, output_type="ndarray")
    # Coincident centres (a segment and itself) have distance zero, which a
    # sparse matrix may leave out: every m = n pair is added, duplicates merged.
    pair = np.unique(np.concatenate([candidates["i"] * len(src_l) + candidates["j"],
                                     np.arange(min(len(obs_l), len(src_l))) * (len(src_l) + 1)]))
    m, n = pair // len(src_l), pair % len(src_l)
    dist, _, _ = segment_distance(obs_l[m], obs_r[m], src_l[n], src_r[n])
    close = dist <= NEAR_FRACTION * np.minimum(h_obs[m], h_src[n])
    return m[close], n[close]


def moment_tensor(structure, k, D, sources=None, n_qp=8):
    """J[p, q, m, n] between the structure's segments m (observers, their
    own radius) and source segments n (`sources` = (seg_l, seg_r), the
    structure's own by default, or its images)."""
    obs_l, obs_r = structure.start, structure.end
    src_l, src_r = (obs_l, obs_r) if sources is None else sources
    gl_t, gl_w = gauss_legendre_01(n_qp)
    J = np.empty((D + 1, D + 1, len(obs_l), len(src_l)), complex)
    for radius, rows in radius_classes(structure.radius):
        J[:, :, rows] = acc.seg_seg_full_moments_bspline(obs_l[rows], obs_r[rows], src_l, src_r, radius**2, k,
                                                         D, gl_t, gl_w)
    m, n = near_pairs(obs_l, obs_r, src_l, src_r)
    # In batches: the product rule of a pair holds 16 x 16 complex distances.
    for batch in range(0, len(m), NEAR_BATCH):
        mb, nb = m[batch:batch + NEAR_BATCH], n[batch:batch + NEAR_BATCH]
        J[:, :, mb, nb] = np.moveaxis(near_pair_moments(obs_l[mb], obs_r[mb], src_l[nb], src_r[nb],
                                                        structure.radius[mb]**2, k, D), 0, -1)
    return J


def free_space_matrix(structure, basis, k, omega, n_qp=8):
    """Z_mn = j omega mu <f_m t_m, G f_n t_n> + <f_m', G f_n'>/(j omega eps)."""
    D = basis.degree
    J = moment_tensor(structure, k, D, n_qp=n_qp)
    td = structure.tangent @ structure.tangent.T
    return acc.assemble_Z_bspline(J, basis.support, basis.polys, td, omega, EPS0, MU0, D)


def image_matrix(structure, basis, k, omega, weights, n_qp=8):
    """The interaction of every basis with the images of all bases, the
    image current weighted by w_A and its charge by w_Phi."""
    D = basis.degree
    images = (mirror(structure.start), mirror(structure.end))
    J = moment_tensor(structure, k, D, sources=images, n_qp=n_qp)
    w_A, w_Phi = weights
    return acc.assemble_Z_bspline_weighted(J, basis.support, basis.polys, np.ascontiguousarray(w_A),
                                           np.ascontiguousarray(w_Phi), omega, EPS0, MU0, D)


def ground_matrix(structure, basis, k, omega, ground, n_qp=8):
    """The ground's part of Z: "perfect" (images of the opposite charge),
    a complex permittivity (reflection coefficients), or a
    ("sommerfeld", eps_t) pair (kappa times the perfect image plus the
    Sommerfeld remainder)."""
    t = structure.tangent
    t_img = image_tangents(t)
    n = structure.n_segments
    if isinstance(ground, str) and ground == "perfect":
        return image_matrix(structure, basis, k, omega, (t @ t_img.T, np.full((n, n), -1.0)), n_qp)
    if isinstance(ground, tuple):
        _, eps_t = ground
        kappa = (eps_t - 1) / (eps_t + 1)
        Z_img = image_matrix(structure, basis, k, omega,
                             (kappa * (t @ t_img.T), np.full((n, n), -kappa, complex)), n_qp)
        return Z_img + sommerfeld_remainder(structure, basis, k, omega, eps_t, n_qp)
    w_A, rho_v = fresnel_weights(structure.start, structure.end, mirror(structure.start), mirror(structure.end),
                                 t_img, ground)
    return image_matrix(structure, basis, k, omega, (w_A, -rho_v), n_qp)


def sommerfeld_remainder(structure, basis, k, omega, eps_t, n_qp=8):
    """-C' Q = j Q/(4 pi omega eps0): the remainder block on the
    structure's segment tables (thinwire.ground.sommerfeld's split)."""
    D = basis.degree
    grid = wire_grid(structure.start, structure.end, eps_t, 2 * np.pi / k)
    gl_t, gl_w = gauss_legendre_01(n_qp)
    points, wu_pow = node_tables(structure.start, structure.end, gl_t, gl_w, D)
    Q = acc.sommerfeld_remainder_bspline_Q(points, structure.tangent, wu_pow, points, structure.tangent, wu_pow,
                                           basis.support, basis.polys, basis.support, basis.polys, 0.0,
                                           *grid.arguments())
    return 1j * Q / (4 * np.pi * omega * EPS0)
