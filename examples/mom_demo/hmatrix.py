"""Hierarchical matrix (H-matrix) of the B-spline Galerkin impedance matrix of
many straight wires, on the module's fused block kernels.

The bases are ordered by a cluster tree (recursive bisection of their
bounding boxes).  A pair of clusters whose boxes are far apart compared with
their size (admissible) interacts through a smooth kernel, and its block is
of low rank: it is built by adaptive cross approximation from rows and
columns sampled by `bspline_assemble_offedge_block`.  The other (near) pairs
are leaves of the tree and are assembled dense: the fused block for pairs on
different wires, and for bases on the same wire the wire's own Galerkin block
with the static closed form on the near diagonals (the singular treatment of
the dense driver).  Over a reflection-coefficient ground every block adds the
field of the mirrored column bases by `bspline_assemble_offedge_block_refl`.

`assemble_block(problem, block_spec, tol)` is a pure function of small picklable
arguments: it is the unit of parallel or distributed work, and
`assemble_hmatrix` takes the map that runs it.  Blocks whose row and column
geometry is a translate of another block's (identical elements of an array
at the same relative position) are equal: only one of each such class is
assembled, and the H-matrix holds it once."""

import dataclasses
import functools
import hashlib
import math

import numpy as np

import _accelerators as acc

from . import ground
from .aca import aca_partial_pivoting, recompress
from .bspline import C0, EPS0, MU0, bspline_wire_basis, gauss_legendre_01, to_arc_length
from .progress import Progress


@dataclasses.dataclass(frozen=True, eq=False)
class Problem:
    """Geometry, bases and physics of a structure of straight uniform wires.

    support[b] holds the global segments of basis b (one per slot), polys[b]
    its piece coefficients in the arc length of each segment.  Basis b lies on
    wire basis_wire[b] as its basis_local[b]-th basis; self_blocks[wire_shape[w]]
    is the free-space Galerkin block of wire w with itself.  eps_t is the
    ground's complex relative permittivity, or None in free space.  Near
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

    @property
    def n_bases(self):
        return len(self.support)

    @property
    def omega(self):
        return self.k * C0


def wires_problem(starts, ends, n_seg, radius, wavelength=1.0, D=2, n_qp=8, far_n_qp=3, eps_t=None):
    """The problem of straight wires from starts[w] to ends[w], n_seg equal
    segments each and open B-splines of degree D vanishing at both ends (the
    bases of the dense driver).  Wires of equal length share one self block:
    the same-wire block of a straight uniform wire does not depend on where
    it lies or points."""
    starts, ends = np.atleast_2d(starts).astype(float), np.atleast_2d(ends).astype(float)
    n_wires = len(starts)
    support_unit, polys_unit, _ = bspline_wire_basis(n_seg, D)
    n_b = len(support_unit)
    t = np.linspace(0.0, 1.0, n_seg + 1)
    points = starts[:, None, :] + t[None, :, None] * (ends - starts)[:, None, :]
    seg_l = points[:, :-1].reshape(-1, 3).copy()
    seg_r = points[:, 1:].reshape(-1, 3).copy()
    tangent = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    lengths = np.linalg.norm(ends - starts, axis=1)
    shapes, wire_shape = np.unique(np.round(lengths / wavelength, 12), return_inverse=True)
    self_blocks = np.stack([ground.free_space_matrix(n_seg, L * wavelength, radius, wavelength, D, n_qp, None)
                            for L in shapes])
    support = (support_unit[None] + n_seg * np.arange(n_wires)[:, None, None]).reshape(-1, D + 1)
    polys = np.concatenate([to_arc_length(polys_unit, L / n_seg) for L in lengths])
    gl_t, gl_w = gauss_legendre_01(n_qp)
    far_t, far_w = gauss_legendre_01(far_n_qp)
    return Problem(seg_l, seg_r, tangent, support, polys, np.repeat(np.arange(n_wires), n_b),
                   np.tile(np.arange(n_b), n_wires), wire_shape.astype(np.int64), self_blocks,
                   float(radius), 2 * np.pi / wavelength, D, gl_t, gl_w, far_t, far_w,
                   None if eps_t is None else complex(eps_t))


# ------------------------------------------------------------ cluster tree


@dataclasses.dataclass(eq=False)
class Cluster:
    """Bases perm[start:stop] of the tree's ordering, their bounding box
    (corners as tuples: the partition compares hundreds of thousands of
    pairs, in plain floats)."""

    start: int
    stop: int
    lo: tuple
    hi: tuple
    children: tuple = ()

    @property
    def diameter(self):
        return math.dist(self.lo, self.hi)


@dataclasses.dataclass(eq=False)
class ClusterTree:
    perm: np.ndarray
    root: Cluster


def basis_boxes(problem):
    """Bounding box of every basis: the end points of its support segments."""
    ends = np.concatenate([problem.seg_l[problem.support], problem.seg_r[problem.support]], axis=1)
    return ends.min(axis=1), ends.max(axis=1)


def build_cluster_tree(problem, leaf_size=48):
    """Recursive bisection of the bases at the median of their box centres
    along the longest side of the cluster's box, down to leaf_size bases."""
    lo, hi = basis_boxes(problem)
    centre = 0.5 * (lo + hi)
    perm = np.arange(problem.n_bases)

    def split(start, stop):
        idx = perm[start:stop]
        box_lo, box_hi = lo[idx].min(axis=0), hi[idx].max(axis=0)
        node = Cluster(start, stop, tuple(box_lo.tolist()), tuple(box_hi.tolist()))
        if stop - start > leaf_size:
            axis = int(np.argmax(box_hi - box_lo))
            order = np.argsort(centre[idx, axis], kind="stable")
            perm[start:stop] = idx[order]
            mid = start + (stop - start) // 2
            node.children = (split(start, mid), split(mid, stop))
        return node

    return ClusterTree(perm, split(0, problem.n_bases))


def box_distance(a, b):
    gaps = (max(0.0, a_lo - b_hi, b_lo - a_hi) for a_lo, a_hi, b_lo, b_hi in zip(a.lo, a.hi, b.lo, b.hi))
    return math.hypot(*gaps)


@dataclasses.dataclass(frozen=True, eq=False)
class BlockSpec:
    """Block Z[rows, cols] (global basis indices), contiguous ranges
    row_range and col_range of the tree's ordering; admissible blocks are
    approximated at low rank."""

    rows: np.ndarray
    cols: np.ndarray
    admissible: bool
    row_range: tuple = (0, 0)
    col_range: tuple = (0, 0)


def block_partition(tree, eta=1.0):
    """Blocks of the cluster pairs: admissible when
    min(diam t, diam s) <= eta dist(t, s), the pair then kept whole; otherwise
    split into the children's pairs, and a pair of leaves is a dense block."""
    block_specs = []
    perm = tree.perm

    def visit(t, s):
        if min(t.diameter, s.diameter) <= eta * box_distance(t, s):
            admissible = True
        elif not t.children and not s.children:
            admissible = False
        else:
            for tc in t.children or (t,):
                for sc in s.children or (s,):
                    visit(tc, sc)
            return
        block_specs.append(BlockSpec(perm[t.start:t.stop], perm[s.start:s.stop], admissible,
                               (t.start, t.stop), (s.start, s.stop)))

    visit(tree.root, tree.root)
    return block_specs


# ---------------------------------------------------------- block assembly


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


def block_side(problem, bases):
    """The fused kernel's arguments of one side: local support map over the
    union of the segments the bases touch, coefficients, union geometry."""
    segs, local = np.unique(problem.support[bases], return_inverse=True)
    return (local.reshape(len(bases), -1), problem.polys[bases], problem.seg_l[segs], problem.seg_r[segs],
            problem.tangent[segs])


def mirrored(side):
    """The side's image in the ground plane z = 0: mirrored end points, image tangents."""
    local, polys, seg_l, seg_r, _ = side
    return local, polys, ground.mirror(seg_l), ground.mirror(seg_r), ground.image_tangents(seg_l, seg_r)


def free_block(problem, row_side, col_side, rule):
    """Free-space Z[I, J] by plain quadrature of the regularised kernel."""
    return acc.bspline_assemble_offedge_block(*row_side, *col_side, problem.radius**2, problem.k, problem.omega,
                                              EPS0, MU0, problem.D, *rule)


def image_block(problem, row_side, col_side, rule):
    """The ground's part of Z[I, J]: the field of the mirrored columns,
    charge weight -rho_v (phi_c0 = 0, phi_c1 = -1)."""
    return acc.bspline_assemble_offedge_block_refl(*row_side, *mirrored(col_side), problem.radius**2, problem.k,
                                                   problem.omega, EPS0, MU0, problem.D, *rule, problem.eps_t,
                                                   0j, -1 + 0j)


def fused_block(problem, row_side, col_side, rule):
    """Z[I, J] of the structure: free space, plus the ground's part over a ground."""
    Z = free_block(problem, row_side, col_side, rule)
    if problem.eps_t is not None:
        Z += image_block(problem, row_side, col_side, rule)
    return Z


def sub_side(side, picks):
    """Some bases of a side, on the same segment union."""
    local, polys, seg_l, seg_r, tangent = side
    return local[picks], polys[picks], seg_l, seg_r, tangent


# Rows of the fused kernel per call: bounds its result and scratch to about
# 64 MiB however large the near block.
MAX_BLOCK_ENTRIES = 1 << 22


def banded(kernel, problem, row_side, col_side, rule):
    """kernel over bands of rows of at most MAX_BLOCK_ENTRIES entries each."""
    n_rows, n_cols = len(row_side[0]), len(col_side[0])
    band = max(1, MAX_BLOCK_ENTRIES // max(1, n_cols))
    if n_rows <= band:
        return kernel(problem, row_side, col_side, rule)
    return np.vstack([kernel(problem, sub_side(row_side, slice(r, r + band)), col_side, rule)
                      for r in range(0, n_rows, band)])


def dense_block(problem, rows, cols):
    """Near block: the fused block, whose same-wire entries take the wire's
    self block instead, plus the ground's part (images are never singular)."""
    row_side, col_side = block_side(problem, rows), block_side(problem, cols)
    rule = (problem.gl_t, problem.gl_w)
    Z = banded(free_block, problem, row_side, col_side, rule)
    i, j = np.nonzero(problem.basis_wire[rows][:, None] == problem.basis_wire[cols][None, :])
    if len(i):
        shape = problem.wire_shape[problem.basis_wire[rows[i]]]
        Z[i, j] = problem.self_blocks[shape, problem.basis_local[rows[i]], problem.basis_local[cols[j]]]
    if problem.eps_t is not None:
        Z += banded(image_block, problem, row_side, col_side, rule)
    return Z


def low_rank_block(problem, rows, cols, tol):
    """Far block by ACA on rows and columns of the fused kernel, recompressed."""
    row_side, col_side = block_side(problem, rows), block_side(problem, cols)
    rule = (problem.far_gl_t, problem.far_gl_w)
    U, V = aca_partial_pivoting(
        lambda i: fused_block(problem, sub_side(row_side, slice(i, i + 1)), col_side, rule)[0],
        lambda j: fused_block(problem, row_side, sub_side(col_side, slice(j, j + 1)), rule)[:, 0],
        len(rows), len(cols), tol)
    return recompress(U, V, tol)


def assemble_block(problem, block_spec, tol):
    """The block of one block_spec: DenseBlock for a near pair, LowRankBlock for an
    admissible one (or dense when the factors would not be smaller)."""
    if not block_spec.admissible:
        return DenseBlock(dense_block(problem, block_spec.rows, block_spec.cols))
    U, V = low_rank_block(problem, block_spec.rows, block_spec.cols, tol)
    if U.shape[1] * (len(block_spec.rows) + len(block_spec.cols)) >= len(block_spec.rows) * len(block_spec.cols):
        return DenseBlock(U @ V)
    return LowRankBlock(U, V)


def translation_keys(problem, block_specs):
    """Equal keys for blocks whose rows and columns are the same bases moved
    by one common translation (horizontal only over a ground, whose images
    depend on the height).  Positions are compared on a grid of 1e-9
    wavelengths; same-wire pairs must fall on the same entries.

    A key is made of the shapes of the block's two clusters (the bases of a
    cluster relative to its first basis, with its wires in order of first
    appearance: worked out once per cluster), the offset of the columns'
    first basis from the rows' (and the rows' height over a ground), and
    which wires the two clusters share."""
    anchor = problem.seg_l[problem.support[:, 0]]
    shape_rows = np.concatenate([
        (problem.seg_l[problem.support] - anchor[:, None]).reshape(problem.n_bases, -1),
        (problem.seg_r[problem.support] - anchor[:, None]).reshape(problem.n_bases, -1),
        problem.polys.reshape(problem.n_bases, -1)], axis=1)
    scale = 2 * np.pi / problem.k * 1e-9
    # A label per distinct shape on the grid, in order of first appearance,
    # each row's bytes the dictionary key (+ 0.0 turns -0 into 0).
    grid_rows = np.ascontiguousarray(np.round(shape_rows / scale) + 0.0)
    row_bytes = grid_rows.view(np.dtype((np.void, grid_rows.strides[0]))).ravel().tolist()
    labels = {}
    basis_shape = np.array([labels.setdefault(row, len(labels)) for row in row_bytes])

    clusters = {}

    def cluster(bases):
        """(shape digest, {wire: order of first appearance}, wires in that order) of a cluster."""
        known = bases.tobytes()
        if known not in clusters:
            wires = problem.basis_wire[bases]
            _, first, label = np.unique(wires, return_index=True, return_inverse=True)
            digest = hashlib.blake2b(digest_size=16)
            for part in (basis_shape[bases], np.round((anchor[bases] - anchor[bases[0]]) / scale),
                         np.argsort(np.argsort(first))[label]):
                digest.update(np.ascontiguousarray(part, dtype=np.float64).tobytes())
            in_order = wires[np.sort(first)].tolist()
            clusters[known] = (digest.digest(), {wire: i for i, wire in enumerate(in_order)}, in_order)
        return clusters[known]

    rows_first = anchor[[block_spec.rows[0] for block_spec in block_specs]]
    cols_first = anchor[[block_spec.cols[0] for block_spec in block_specs]]
    # Over a ground heights count: vertical positions from the ground plane.
    ref = rows_first.copy()
    height = np.zeros(len(block_specs))
    if problem.eps_t is not None:
        ref[:, 2] = 0.0
        height = np.round(rows_first[:, 2] / scale)
    offsets = np.round((cols_first - ref) / scale)
    keys = []
    for block_spec, h, offset in zip(block_specs, height.tolist(), offsets.tolist()):
        row_shape, row_wires, _ = cluster(block_spec.rows)
        col_shape, _, col_wires = cluster(block_spec.cols)
        shared_wires = tuple(row_wires.get(wire, -1) for wire in col_wires)
        keys.append((block_spec.admissible, row_shape, col_shape, h, tuple(offset), shared_wires))
    return keys


# ------------------------------------------------------------------ H-matrix


class HMatrix:
    """The assembled H-matrix: block_specs[b] and blocks[b] side by side (blocks of
    translated geometry are the same object).  compressed_bytes counts the
    stored arrays once each; unshared_bytes counts them per block, the storage
    without the reuse of translated blocks; dense_bytes is 16 N^2."""

    def __init__(self, n, block_specs, blocks, perm):
        self.shape = (n, n)
        self.block_specs, self.blocks, self.perm = block_specs, blocks, perm
        # The uses of one stored block act together: their column slices
        # gathered side by side as the columns of one matrix, one product,
        # the rows scattered back (distinct uses of a block have disjoint row
        # ranges: equal-sized clusters of one tree are equal or disjoint).
        # The index arrays hold a use per row, so that gathers and scatters
        # run along contiguous ranges of the vector.
        groups = {}
        for block_spec, block in zip(block_specs, blocks):
            groups.setdefault(id(block), (block, [], []))
            groups[id(block)][1].append(block_spec.row_range[0])
            groups[id(block)][2].append(block_spec.col_range[0])
        self._groups = []
        for block, r0, c0 in groups.values():
            m, n_cols = (block.data.shape if isinstance(block, DenseBlock) else (len(block.U), block.V.shape[1]))
            self._groups.append((block, np.add.outer(r0, np.arange(m)), np.add.outer(c0, np.arange(n_cols))))

    @property
    def compressed_bytes(self):
        return sum(group[0].nbytes for group in self._groups)

    @property
    def unshared_bytes(self):
        return sum(b.nbytes for b in self.blocks)

    @property
    def dense_bytes(self):
        return 16 * self.shape[0] ** 2

    def matvec(self, x):
        """Z x on the tree's ordering, one product per stored block and vector."""
        x = np.asarray(x)
        flat = x.ndim == 1
        xt = np.ascontiguousarray(x.reshape(self.shape[0], -1)[self.perm].T, dtype=complex)
        yt = np.zeros_like(xt)
        for x1, y1 in zip(xt, yt):
            for block, rows, cols in self._groups:
                y1[rows] += block.apply(x1[cols].T).T
        y = np.empty_like(yt.T)
        y[self.perm] = yt.T
        return y[:, 0] if flat else y

    def to_dense(self):
        return self.matvec(np.eye(self.shape[0]))

    def as_linear_operator(self):
        from scipy.sparse.linalg import LinearOperator

        return LinearOperator(self.shape, matvec=self.matvec, matmat=self.matvec, dtype=complex)


def assemble_blocks(problem, block_specs, tol, map_blocks=map, progress=False, label="assembly", reuse=True):
    """The blocks of block_specs in order, each class of translated blocks
    assembled once (every block when reuse is false): map_blocks(fn,
    unique_specs) runs fn = assemble_block bound to problem and tol (builtin
    map: serially in this process)."""
    keys = translation_keys(problem, block_specs) if reuse else list(range(len(block_specs)))
    first = {}
    for i, key in enumerate(keys):
        first.setdefault(key, i)
    unique = list(first.values())
    fn = functools.partial(assemble_block, problem, tol=tol)
    assembled = {}
    with Progress(len(unique), label, enabled=progress) as bar:
        for i, block in zip(unique, map_blocks(fn, (block_specs[i] for i in unique))):
            assembled[keys[i]] = block
            bar.advance()
    return [assembled[key] for key in keys]


def assemble_hmatrix(problem, block_specs, tol, map_blocks=map, progress=False, tree=None, reuse=True):
    """The H-matrix of the partition block_specs (of tree, whose ordering its
    ranges refer to) with far blocks to relative tolerance tol; reuse=False
    assembles every block, translated or not."""
    blocks = assemble_blocks(problem, block_specs, tol, map_blocks, progress, "H-matrix assembly", reuse)
    if tree is not None:
        perm = tree.perm
    else:
        perm = np.empty(problem.n_bases, np.int64)
        for block_spec in block_specs:
            perm[block_spec.row_range[0]:block_spec.row_range[1]] = block_spec.rows
    return HMatrix(problem.n_bases, block_specs, blocks, perm)


def dense_matrix(problem, progress=False):
    """The whole matrix by the near-block path (fused block, same-wire self
    blocks, ground images), in bands of rows: the dense comparison."""
    n = problem.n_bases
    band = max(1, MAX_BLOCK_ENTRIES // max(1, n))
    everything = np.arange(n)
    Z = np.empty((n, n), complex)
    with Progress(-(-n // band), "dense assembly", enabled=progress) as bar:
        for r in range(0, n, band):
            Z[r:r + band] = dense_block(problem, everything[r:r + band], everything)
            bar.advance()
    return Z
