"""The B-spline Galerkin problem of a structure of straight wires: its
segments, bases, rules and ground, as the H-matrix and dense block paths
take it (a small picklable value, sent once to every worker)."""

import dataclasses

import numpy as np

from .assembly import wire_self_matrix
from .bases.bspline import wires_basis
from .constants import C0
from .geometry.straight import unit_tangents
from .hmatrix.blocks import dense_block
from .quadrature import gauss_legendre_01


@dataclasses.dataclass(frozen=True, eq=False)
class Problem:
    """Geometry, bases and physics of a structure of straight uniform wires.

    support[b] holds the global segments of basis b (one per slot), polys[b]
    its piece coefficients in the arc length of each segment.  Basis b lies on
    wire basis_wire[b] as its basis_local[b]-th basis; self_blocks[wire_shape[w]]
    is the free-space Galerkin block of wire w with itself.  eps_t is the
    ground's complex relative permittivity, or None; perfect_ground puts a
    perfectly conducting plane at z = 0 instead (rho_v = 1, rho_h = -1).  Near
    blocks take the rule (gl_t, gl_w), far blocks the shorter far rule: at a
    distance of a cluster diameter or more, a few nodes per segment resolve
    the kernel far below the ACA tolerance."""

    seg_l: np.ndarray
    seg_r: np.ndarray
    tangent: np.ndarray
    support: np.ndarray
    polys: np.ndarray
    basis_wire: np.ndarray
    basis_local: np.ndarray
    wire_shape: np.ndarray
    self_blocks: np.ndarray
    radius: float
    k: float
    D: int
    gl_t: np.ndarray
    gl_w: np.ndarray
    far_gl_t: np.ndarray
    far_gl_w: np.ndarray
    eps_t: complex | None = None
    perfect_ground: bool = False

    @property
    def has_ground(self):
        return self.perfect_ground or self.eps_t is not None

    @property
    def n_bases(self):
        return len(self.support)

    @property
    def omega(self):
        return self.k * C0

    @property
    def segment_radius(self):
        """The radius of every segment (one for all: a read-only view)."""
        return np.broadcast_to(self.radius, (len(self.seg_l),))

    def near_block(self, rows, cols):
        """Z[rows, cols] of a near pair of clusters (thinwire.hmatrix.blocks.dense_block)."""
        return dense_block(self, rows, cols)


def wires_problem(wires, wavelength=1.0, D=2, n_qp=8, far_n_qp=3, eps_t=None, perfect_ground=False):
    """The problem of a StraightWires structure with open B-splines of degree
    D vanishing at both ends of every wire, over a reflection-coefficient
    ground of relative permittivity eps_t (None: free space) or over a
    perfect ground.  Wires of equal length share one self block: the
    same-wire block of a straight uniform wire does not depend on where it
    lies or points."""
    if perfect_ground and eps_t is not None:
        raise ValueError("choose one ground: a permittivity eps_t or perfect_ground, not both")
    if (perfect_ground or eps_t is not None) and min(wires.starts[:, 2].min(), wires.ends[:, 2].min()) <= 0:
        raise ValueError("over a ground every wire must lie above the plane z = 0")
    seg_l, seg_r = wires.segments()
    support, polys, basis_wire, basis_local = wires_basis(wires, D)
    shapes, wire_shape = np.unique(np.round(wires.lengths / wavelength, 12), return_inverse=True)
    self_blocks = np.stack([wire_self_matrix(wires.n_seg, L * wavelength, wires.radius, wavelength, D, n_qp)
                            for L in shapes])
    gl_t, gl_w = gauss_legendre_01(n_qp)
    far_t, far_w = gauss_legendre_01(far_n_qp)
    return Problem(seg_l, seg_r, unit_tangents(seg_l, seg_r), support, polys, basis_wire, basis_local,
                   wire_shape.astype(np.int64), self_blocks, wires.radius, 2 * np.pi / wavelength, D,
                   gl_t, gl_w, far_t, far_w, None if eps_t is None else complex(eps_t), bool(perfect_ground))
