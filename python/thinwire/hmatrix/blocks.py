"""Blocks of the H-matrix on the module's fused block kernels.

A pair of clusters whose boxes are far apart compared with their size
(admissible) interacts through a smooth kernel, and its block is of low
rank: it is built by the module's adaptive cross approximation
(`bspline_aca_offedge_block`), which samples its rows and columns from the
fused block kernel's own tables.  The other (near) pairs are
leaves of the tree and are assembled dense: the fused block for pairs on
different wires, and for bases on the same wire the wire's own Galerkin block
with the static closed form on the near diagonals (the singular treatment of
the dense path).  Over a reflection-coefficient ground every block adds the
field of the mirrored column bases by `bspline_assemble_offedge_block_refl`,
and over a perfect ground the field of their perfect images.

`assemble_block(problem, block_spec, tol)` is a pure function of small
picklable arguments: the unit of parallel or distributed work."""

import dataclasses
import functools
import typing

import numpy as np

import _accelerators as acc

from ..constants import EPS0, MU0
from ..ground.images import image_tangents, mirror
from .aca import recompress


@dataclasses.dataclass(frozen=True, eq=False)
class DenseBlock:
    data: np.ndarray

    def apply(self, x):
        return self.data @ x

    @property
    def nbytes(self):
        return self.data.nbytes


@dataclasses.dataclass(frozen=True, eq=False)
class LowRankBlock:
    U: np.ndarray
    V: np.ndarray

    def apply(self, x):
        return self.U @ (self.V @ x)

    @property
    def nbytes(self):
        return self.U.nbytes + self.V.nbytes


class BlockSide(typing.NamedTuple):
    """One side of a block as the fused kernels take it: the bases' support
    segments, their piece coefficients, and the segment table those indices
    refer to (end points and unit tangents)."""

    local: np.ndarray
    polys: np.ndarray
    seg_l: np.ndarray
    seg_r: np.ndarray
    tangent: np.ndarray


def block_side(problem, bases):
    """The BlockSide of some bases of the problem, on the problem's whole
    segment table: the kernels number the segments a block uses themselves."""
    return BlockSide(problem.support[bases], problem.polys[bases], problem.seg_l, problem.seg_r, problem.tangent)


@functools.lru_cache(maxsize=4)
def image_segments(problem, perfect):
    """The problem's segment table mirrored in the ground plane z = 0, with
    mirrored tangents (perfect: the perfect image, see perfect_image) or the
    image tangents of the reflection-coefficient ground; built once per
    problem, its blocks sharing it."""
    tangent = mirror(problem.tangent) if perfect else image_tangents(problem.tangent)
    return mirror(problem.seg_l), mirror(problem.seg_r), tangent


def mirrored(problem, side):
    """The side's image in the ground plane z = 0: mirrored end points, image tangents."""
    seg_l, seg_r, tangent = image_segments(problem, False)
    return side._replace(seg_l=seg_l, seg_r=seg_r, tangent=tangent)


def free_block(problem, row_side, col_side, rule, a_squared):
    """Free-space Z[I, J] by plain quadrature of the kernel regularised by
    the observers' radius, a_squared = a^2."""
    return acc.bspline_assemble_offedge_block(*row_side, *col_side, a_squared, problem.k, problem.omega,
                                              EPS0, MU0, problem.D, *rule)


def image_block(problem, row_side, col_side, rule, a_squared):
    """The ground's part of Z[I, J]: the field of the mirrored columns,
    charge weight -rho_v (phi_c0 = 0, phi_c1 = -1)."""
    return acc.bspline_assemble_offedge_block_refl(*row_side, *mirrored(problem, col_side), a_squared, problem.k,
                                                   problem.omega, EPS0, MU0, problem.D, *rule, problem.eps_t,
                                                   0j, -1 + 0j)


def perfect_image(problem, side):
    """The side on its mirrored segments, tangents mirrored too: the perfect
    ground's part of a block is minus the free block of this side.  The image
    of a current f along t is f along (-t_x, -t_y, t_z) = -M t with the
    opposite charge; on the mirrored segment (direction M t, the same local
    coordinate) the current -f along M t is that image, its charge
    -(1/j omega) d(-f)/du included."""
    seg_l, seg_r, tangent = image_segments(problem, True)
    return side._replace(seg_l=seg_l, seg_r=seg_r, tangent=tangent)


def perfect_image_block(problem, row_side, col_side, rule, a_squared):
    """The perfect ground's part of Z[I, J]: minus the free block of the
    perfect image of the columns."""
    return -free_block(problem, row_side, perfect_image(problem, col_side), rule, a_squared)


def ground_block(problem, row_side, col_side, rule, a_squared):
    """The ground's part of Z[I, J]: perfect images or reflection coefficients."""
    if problem.perfect_ground:
        return perfect_image_block(problem, row_side, col_side, rule, a_squared)
    return image_block(problem, row_side, col_side, rule, a_squared)


def fused_block(problem, row_side, col_side, rule, a_squared):
    """Z[I, J] of the structure: free space, plus the ground's part over a ground."""
    Z = free_block(problem, row_side, col_side, rule, a_squared)
    if problem.has_ground:
        Z += ground_block(problem, row_side, col_side, rule, a_squared)
    return Z


def sub_side(side, picks):
    """Some bases of a side, on the same segment union."""
    return side._replace(local=side.local[picks], polys=side.polys[picks])


# Rows of the fused kernel per call: bounds its result and scratch to about
# 64 MiB however large the near block.
MAX_BLOCK_ENTRIES = 1 << 22


def banded(kernel, problem, row_side, col_side, rule, a_squared):
    """kernel over bands of rows of at most MAX_BLOCK_ENTRIES entries each."""
    n_rows, n_cols = len(row_side.local), len(col_side.local)
    band = max(1, MAX_BLOCK_ENTRIES // max(1, n_cols))
    if n_rows <= band:
        return kernel(problem, row_side, col_side, rule, a_squared)
    return np.vstack([kernel(problem, sub_side(row_side, slice(r, r + band)), col_side, rule, a_squared)
                      for r in range(0, n_rows, band)])


def dense_block(problem, rows, cols):
    """Near block: the fused block, whose same-wire entries take the wire's
    self block instead, plus the ground's part (images are never singular)."""
    row_side, col_side = block_side(problem, rows), block_side(problem, cols)
    rule = (problem.gl_t, problem.gl_w)
    a_squared = problem.radius**2
    Z = banded(free_block, problem, row_side, col_side, rule, a_squared)
    i, j = np.nonzero(problem.basis_wire[rows][:, None] == problem.basis_wire[cols][None, :])
    if len(i):
        shape = problem.wire_shape[problem.basis_wire[rows[i]]]
        Z[i, j] = problem.self_blocks[shape, problem.basis_local[rows[i]], problem.basis_local[cols[j]]]
    if problem.has_ground:
        Z += banded(ground_block, problem, row_side, col_side, rule, a_squared)
    return Z


def observer_classes(problem, row_side):
    """(a^2, side) per radius of the row side's segments: the side with the
    pieces on segments of other radii set to zero, so that the block is the
    sum of the classes' blocks, each with its observers' own radius.  A
    problem of one radius (problem.radius not None) has one class."""
    if problem.radius is not None:
        return [(problem.radius**2, row_side)]
    radii = problem.segment_radius[row_side.local]  # (bases, slots)
    values = np.unique(radii)
    if len(values) == 1:
        return [(values[0] ** 2, row_side)]
    on = radii[..., None] == values  # (bases, slots, classes)
    return [(a * a, row_side._replace(polys=row_side.polys * on[..., c, None]))
            for c, a in enumerate(values)]


def class_block(problem, rows, cols, rule):
    """Z[rows, cols] by the fused kernels with `rule`, ground included, each
    radius class of the observers with its own radius, in bands of rows."""
    row_side, col_side = block_side(problem, rows), block_side(problem, cols)
    (a_squared, side), *others = observer_classes(problem, row_side)
    Z = banded(fused_block, problem, side, col_side, rule, a_squared)
    for a_squared, side in others:
        Z += banded(fused_block, problem, side, col_side, rule, a_squared)
    return Z


def image_columns(problem, col_side):
    """The ground keywords of bspline_aca_offedge_block: the columns' image
    segments (perfect images, or mirrored segments and image tangents with
    the ground's permittivity), none in free space."""
    if not problem.has_ground:
        return {}
    if problem.perfect_ground:
        image = perfect_image(problem, col_side)
        return dict(image_segl=image.seg_l, image_segr=image.seg_r, image_tan=image.tangent)
    image = mirrored(problem, col_side)
    return dict(image_segl=image.seg_l, image_segr=image.seg_r, image_tan=image.tangent, eps_t=problem.eps_t)


def low_rank_block(problem, rows, cols, tol):
    """Far block by the module's ACA on rows and columns of fused_block
    (aca_partial_pivoting's iteration), recompressed: one ACA per radius
    class of the observers, the classes' crosses recompressed together."""
    row_side, col_side = block_side(problem, rows), block_side(problem, cols)
    ground = image_columns(problem, col_side)
    classes = observer_classes(problem, row_side)
    parts = [acc.bspline_aca_offedge_block(*side, *col_side, a_squared, problem.k, problem.omega, EPS0, MU0,
                                           problem.D, problem.far_gl_t, problem.far_gl_w, tol,
                                           recompress=len(classes) == 1, **ground)
             for a_squared, side in classes]
    if len(parts) == 1:
        return parts[0]
    return recompress(np.hstack([U for U, _ in parts]), np.vstack([V for _, V in parts]), tol)


def whole_block(problem, block_spec):
    """The block of one block_spec whole: the near-block path for a near
    pair, the fused kernels on the far rule (the rule the ACA samples) for
    an admissible one."""
    if not block_spec.admissible:
        return problem.near_block(block_spec.rows, block_spec.cols)
    return class_block(problem, block_spec.rows, block_spec.cols, (problem.far_gl_t, problem.far_gl_w))


def assemble_block(problem, block_spec, tol):
    """The block of one block_spec: DenseBlock for a near pair, LowRankBlock for an
    admissible one (or dense when the factors would not be smaller)."""
    if not block_spec.admissible:
        return DenseBlock(problem.near_block(block_spec.rows, block_spec.cols))
    U, V = low_rank_block(problem, block_spec.rows, block_spec.cols, tol)
    if U.shape[1] * (len(block_spec.rows) + len(block_spec.cols)) >= len(block_spec.rows) * len(block_spec.cols):
        return DenseBlock(U @ V)
    return LowRankBlock(U, V)
