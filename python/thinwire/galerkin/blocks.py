"""A structure's B-spline Galerkin matrix by blocks, as the H-matrix takes it.

Far blocks come from the fused block kernels (thinwire.hmatrix.blocks), one
radius class of observer segments at a time.  A near block Z[rows, cols] is
the dense path's own entries: the moment tensor of the segments the block's
bases touch (product rule, near pairs by thinwire.galerkin.near), the ground's
images likewise, combined by the module's Galerkin kernel.  Every entry of a
near block equals the whole matrix's (thinwire.galerkin.matrix) up to
rounding: an entry depends only on its two bases' segments."""

import dataclasses
import typing

import numpy as np

from ..constants import C0
from ..quadrature import gauss_legendre_01
from .basis import StructureBasis
from .matrix import free_space_matrix, ground_matrix


class SegmentSet(typing.NamedTuple):
    """Some segments of a structure, with what the moment tensors read."""

    start: np.ndarray
    end: np.ndarray
    radius: np.ndarray
    tangent: np.ndarray

    @property
    def n_segments(self):
        return len(self.start)


@dataclasses.dataclass(frozen=True, eq=False)
class StructureProblem:
    """Segments, bases, rules and ground of a structure, for the H-matrix
    (a small picklable value).  segment_radius[s] is the radius of segment
    s; ground is None, "perfect" or a complex permittivity (reflection
    coefficients), with eps_t and perfect_ground its reading for the fused
    kernels."""

    seg_l: np.ndarray
    seg_r: np.ndarray
    tangent: np.ndarray
    segment_radius: np.ndarray
    support: np.ndarray
    polys: np.ndarray
    k: float
    D: int
    gl_t: np.ndarray
    gl_w: np.ndarray
    far_gl_t: np.ndarray
    far_gl_w: np.ndarray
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

    @property
    def omega(self):
        return self.k * C0

    def near_block(self, rows, cols):
        """Z[rows, cols] from the moment tensor of the segments both sides
        touch (the union of the two sides' bases, then the block's entries)."""
        bases = np.union1d(rows, cols)
        segs, local = np.unique(self.support[bases], return_inverse=True)
        part = SegmentSet(self.seg_l[segs], self.seg_r[segs], self.segment_radius[segs], self.tangent[segs])
        basis = StructureBasis(self.D, local.reshape(len(bases), -1), self.polys[bases], ())
        n_qp = len(self.gl_t)
        Z = free_space_matrix(part, basis, self.k, self.omega, n_qp)
        if self.has_ground:
            Z += ground_matrix(part, basis, self.k, self.omega, self.ground, n_qp)
        return Z[np.ix_(np.searchsorted(bases, rows), np.searchsorted(bases, cols))]


def structure_problem(structure, basis, k, ground=None, n_qp=8, far_n_qp=3):
    """The StructureProblem of a structure's bases at wavenumber k over
    ground (None, "perfect" or a complex permittivity; checked by the caller)."""
    if isinstance(ground, tuple):
        raise ValueError("the H-matrix takes free space, a perfect or a reflection-coefficient ground; "
                         "a Sommerfeld ground goes by the dense path")
    gl_t, gl_w = gauss_legendre_01(n_qp)
    far_t, far_w = gauss_legendre_01(far_n_qp)
    return StructureProblem(structure.start, structure.end, structure.tangent, np.asarray(structure.radius, float),
                            basis.support, basis.polys, float(k), basis.degree, gl_t, gl_w, far_t, far_w, ground)
