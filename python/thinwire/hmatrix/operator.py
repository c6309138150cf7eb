"""The assembled H-matrix as an operator, and the assembly of its blocks."""

import functools

import numpy as np
from scipy.sparse.linalg import LinearOperator

from ..memory import require_memory
from ..progress import Progress
from ..threads import local_map
from .blocks import MAX_BLOCK_ENTRIES, DenseBlock, assemble_block, whole_block
from .reuse import translation_keys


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
        # A block used once acts on slices of the vectors, without copies.
        self._groups = []
        for block, r0, c0 in groups.values():
            m, n_cols = (block.data.shape if isinstance(block, DenseBlock) else (len(block.U), block.V.shape[1]))
            if len(r0) == 1:
                self._groups.append((block, slice(r0[0], r0[0] + m), slice(c0[0], c0[0] + n_cols)))
            else:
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
        """Z x on the tree's ordering, one product per stored block for all
        the columns of x at once (a matrix of right-hand sides costs one pass
        over the stored blocks, their products matrix-matrix)."""
        x = np.asarray(x)
        flat = x.ndim == 1
        x2 = np.asarray(x.reshape(self.shape[0], -1)[self.perm], dtype=complex)
        n_rhs = x2.shape[1]
        y2 = np.zeros_like(x2)
        for block, rows, cols in self._groups:
            if isinstance(rows, slice):
                y2[rows] += block.apply(x2[cols])
                continue
            uses, m = rows.shape
            # (uses, n_cols, n_rhs) -> (n_cols, uses n_rhs): every use and
            # right-hand side a column of one product.
            xs = x2[cols].transpose(1, 0, 2).reshape(cols.shape[1], uses * n_rhs)
            y2[rows] += block.apply(xs).reshape(m, uses, n_rhs).transpose(1, 0, 2)
        y = np.empty_like(y2)
        y[self.perm] = y2
        return y[:, 0] if flat else y

    def to_dense(self):
        return self.matvec(np.eye(self.shape[0]))

    def as_linear_operator(self):
        return LinearOperator(self.shape, matvec=self.matvec, matmat=self.matvec, dtype=complex)


def assemble_blocks(problem, block_specs, tol, map_blocks=None, progress=False, label="assembly", reuse=True):
    """The blocks of block_specs in order, each class of translated blocks
    assembled once (every block when reuse is false): map_blocks(fn,
    one_of_each_class) runs fn = assemble_block bound to problem and tol (None:
    on this process's cores, threads.local_map; builtin map: serially)."""
    if map_blocks is None:
        map_blocks = local_map()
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


def assemble_hmatrix(problem, block_specs, tol, map_blocks=None, progress=False, tree=None, reuse=True):
    """The H-matrix of the partition block_specs (of tree, whose ordering its
    ranges refer to) with far blocks to relative tolerance tol; reuse=False
    assembles every block, translated or not."""
    # The near blocks are stored dense: their entries are known before any
    # work (the far blocks' ranks are not; they take a fraction of this at
    # the sizes measured), counted without translation reuse.
    near = sum(len(block.rows) * len(block.cols) for block in block_specs if not block.admissible)
    require_memory(16 * near, f"the near blocks of the H-matrix of {problem.n_bases} unknowns",
                   "fewer unknowns, or a cluster with more memory")
    blocks = assemble_blocks(problem, block_specs, tol, map_blocks, progress, "H-matrix assembly", reuse)
    if tree is not None:
        perm = tree.perm
    else:
        perm = np.empty(problem.n_bases, np.int64)
        for block_spec in block_specs:
            perm[block_spec.row_range[0]:block_spec.row_range[1]] = block_spec.rows
    return HMatrix(problem.n_bases, block_specs, blocks, perm)


def dense_matrix(problem, progress=False):
    """The whole matrix by the problem's near-block path, in bands of rows:
    the dense comparison."""
    n = problem.n_bases
    require_memory(16 * n * n + 16 * MAX_BLOCK_ENTRIES, f"the dense matrix of {n} unknowns",
                   "the H-matrix path (solve_hmatrix)")
    band = max(1, MAX_BLOCK_ENTRIES // max(1, n))
    everything = np.arange(n)
    Z = np.empty((n, n), complex)
    with Progress(-(-n // band), "dense assembly", enabled=progress) as bar:
        for r in range(0, n, band):
            Z[r:r + band] = problem.near_block(everything[r:r + band], everything)
            bar.advance()
    return Z


def partitioned_matrix(problem, block_specs, map_blocks=None, progress=False):
    """The whole matrix over the blocks of a partition, each whole
    (whole_block): the H-matrix's matrix with its far blocks exact on the far
    rule, at the cost of the far entries' thinner rule.  map_blocks as for
    assemble_blocks."""
    n = problem.n_bases
    require_memory(16 * n * n, f"the dense matrix of {n} unknowns", "the H-matrix path")
    Z = np.empty((n, n), complex)
    with Progress(len(block_specs), "dense assembly", enabled=progress) as bar:
        blocks = (local_map() if map_blocks is None else map_blocks)(functools.partial(whole_block, problem),
                                                                      block_specs)
        for block_spec, block in zip(block_specs, blocks):
            Z[np.ix_(block_spec.rows, block_spec.cols)] = block
            bar.advance()
    return Z
