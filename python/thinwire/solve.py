"""Solution of Z I = V: dense (LAPACK) for small structures, and on the
H-matrix by GMRES (scipy.sparse.linalg), preconditioned by the inverse of
Z's block diagonal: one block per wire for straight wires (the element's
own interaction, which dominates its row of blocks), the diagonal blocks of
the cluster tree for wire structures."""

import dataclasses

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg
from scipy.sparse.linalg import LinearOperator, gmres
from threadpoolctl import threadpool_limits

from .hmatrix import (BlockSpec, DenseBlock, assemble_blocks, assemble_hmatrix, block_partition,
                      build_cluster_tree, dense_matrix)
from .memory import require_memory
from .progress import Progress


@dataclasses.dataclass
class Solution:
    currents: np.ndarray
    iterations: int
    residuals: list
    converged: bool


def wire_block_preconditioner(problem, map_blocks=None):
    """M ~ Z^-1 by the LU factors of Z[wire, wire] for every wire.  The
    wire blocks go through the same block assembly (ground part included),
    so identical elements share one block and one factorisation."""
    wires = np.unique(problem.basis_wire)
    bases = [np.flatnonzero(problem.basis_wire == w) for w in wires]
    block_specs = [BlockSpec(b, b, False) for b in bases]
    blocks = assemble_blocks(problem, block_specs, 0.0, map_blocks)
    # Wires sharing one block are solved together, their bases as columns.
    groups = {}
    for b, block in zip(bases, blocks):
        groups.setdefault(id(block), (block, []))[1].append(b)
    solves = [(scipy.linalg.lu_factor(block.data), [np.stack([b for b in members if len(b) == size])
                                                      for size in {len(b) for b in members}])
              for block, members in groups.values()]

    def apply(x):
        # x (n,) or (n, n_rhs): a wire's rows of every right-hand side are
        # columns of one solve.
        y = np.empty(x.shape, dtype=complex)
        for lu, index_sets in solves:
            for index in index_sets:
                rows = x[index.T]
                y[index.T] = scipy.linalg.lu_solve(lu, rows.reshape(len(rows), -1)).reshape(rows.shape)
        return y

    n = problem.n_bases
    return LinearOperator((n, n), matvec=apply, matmat=apply, dtype=complex)


def diagonal_blocks_preconditioner(H, tree, extra=None, max_size=2048):
    """M ~ Z^-1 by the LU factors of Z's diagonal blocks on the largest
    clusters of at most max_size bases (the H-matrix's blocks inside each,
    expanded, plus the sparse `extra` part of Z, e.g. loads): for structures
    with no wire of their own to precondition by."""
    clusters, stack = [], [tree.root]
    while stack:
        node = stack.pop()
        if node.stop - node.start <= max_size or not node.children:
            clusters.append(node)
        else:
            stack.extend(node.children)
    require_memory(32 * sum((node.stop - node.start) ** 2 for node in clusters),
                   f"the diagonal blocks of {H.shape[0]} unknowns and their LU factors", "a smaller max_size")
    owner = np.empty(H.shape[0], np.int64)
    for c, node in enumerate(clusters):
        owner[node.start:node.stop] = c
    diagonal = [np.zeros((node.stop - node.start,) * 2, complex) for node in clusters]
    for block_spec, block in zip(H.block_specs, H.blocks):
        (r0, r1), (c0, c1) = block_spec.row_range, block_spec.col_range
        c = owner[r0]
        if owner[r1 - 1] == c and owner[c0] == c and owner[c1 - 1] == c:
            start = clusters[c].start
            data = block.data if isinstance(block, DenseBlock) else block.U @ block.V
            diagonal[c][r0 - start:r1 - start, c0 - start:c1 - start] += data
    index = [tree.perm[node.start:node.stop] for node in clusters]
    if extra is not None:
        extra = scipy.sparse.csr_array(extra)
        for block, idx in zip(diagonal, index):
            block += extra[idx][:, idx].toarray()
    solves = [(scipy.linalg.lu_factor(block), idx) for block, idx in zip(diagonal, index)]

    def apply(x):
        y = np.empty(x.shape, dtype=complex)
        for lu, idx in solves:
            y[idx] = scipy.linalg.lu_solve(lu, x[idx])
        return y

    return LinearOperator(H.shape, matvec=apply, matmat=apply, dtype=complex)


def solve_gmres(operator, rhs, preconditioner=None, rtol=1e-6, restart=200, maxiter=20, progress=False):
    """GMRES to relative residual rtol; the callback counts inner iterations
    and keeps the preconditioned residual norms."""
    residuals = []
    with Progress(restart * maxiter, "GMRES", enabled=progress) as bar:
        def record(norm):
            residuals.append(float(norm))
            bar.advance(note=f"residual {norm:.1e}")

        x, info = gmres(operator, rhs, rtol=rtol, atol=0.0, restart=restart, maxiter=maxiter,
                        M=preconditioner, callback=record, callback_type="pr_norm")
    return Solution(x, len(residuals), residuals, info == 0)


# Unknowns from which dense_solve factors in single precision: below, the
# double-precision LU takes a fraction of a second.
MIXED_PRECISION_MIN_UNKNOWNS = 2000


def dense_solve(system, rhs, max_steps=30):
    """system x = rhs for a large dense system by LU factors of the matrix
    in single precision and iterative refinement of the residual in double
    precision (the scheme of LAPACK's mixed-precision solvers): the
    factorisation, the cost of a large dense solve, takes about half the
    time, and x is as accurate as a double-precision LU's.  The refinement
    stops when the residual is within sqrt(n) eps |A| |x| (maximum norms);
    where it does not get there in max_steps (a condition number near 1e8
    and above), and below MIXED_PRECISION_MIN_UNKNOWNS, the double-precision
    LU solves, overwriting `system`; otherwise `system` is left as it is."""
    n = len(system)
    if n >= MIXED_PRECISION_MIN_UNKNOWNS:
        require_memory(8 * n * n, f"the single-precision LU factors of {n} unknowns")
        factors = scipy.linalg.lu_factor(system.astype(np.complex64), overwrite_a=True, check_finite=False)

        def correction(residual):
            return scipy.linalg.lu_solve(factors, residual.astype(np.complex64), check_finite=False).astype(complex)

        bound = np.sqrt(n) * np.finfo(float).eps * np.max(np.sum(np.abs(system), axis=1))
        x = correction(rhs)
        for _ in range(max_steps):
            residual = rhs - system @ x
            if np.max(np.abs(residual)) <= bound * np.max(np.abs(x)):
                return x
            x += correction(residual)
        del factors
    return scipy.linalg.lu_solve(scipy.linalg.lu_factor(system, overwrite_a=True, check_finite=False), rhs,
                                 check_finite=False)


def solve_dense(problem, rhs):
    """Z I = rhs by the whole matrix (near-block path) and LAPACK: for
    structures whose 16 N^2 bytes fit in memory."""
    n = problem.n_bases
    require_memory(32 * n * n, f"the dense matrix of {n} unknowns and its LU factors",
                   "the H-matrix path (solve_hmatrix)")
    currents = np.linalg.solve(dense_matrix(problem), rhs)
    return Solution(currents, 0, [], True)


def solve_hmatrix(problem, rhs, tol=1e-6, rtol=1e-6, map_blocks=None, reuse=True, progress=False):
    """Z I = rhs by GMRES on the H-matrix (far blocks by ACA to tol),
    preconditioned by the wires' own blocks."""
    tree = build_cluster_tree(problem)
    H = assemble_hmatrix(problem, block_partition(tree), tol, map_blocks, progress, tree, reuse)
    return solve_gmres(H.as_linear_operator(), rhs, wire_block_preconditioner(problem, map_blocks), rtol=rtol,
                       progress=progress)


def solve_structure_hmatrix(problem, rhs, extra=None, tol=1e-6, rtol=1e-8, map_blocks=None, progress=False):
    """(Z + extra) I = rhs for a structure's problem (thinwire.galerkin.blocks):
    GMRES on its H-matrix (no translation reuse: a structure's blocks are not
    assumed to repeat) plus the sparse `extra` (loads), preconditioned by
    the diagonal blocks of the cluster tree.  One BLAS thread: the
    H-matrix's products are many small ones, and a team of threads costs
    more than such a product (5x the product's time on 6,000 unknowns)."""
    with threadpool_limits(1, user_api="blas"):
        tree = build_cluster_tree(problem)
        H = assemble_hmatrix(problem, block_partition(tree), tol, map_blocks, progress, tree, reuse=False)
        operator = H.as_linear_operator()
        if extra is not None and extra.nnz:
            operator = operator + scipy.sparse.linalg.aslinearoperator(extra)
        return solve_gmres(operator, rhs, diagonal_blocks_preconditioner(H, tree, extra), rtol=rtol,
                           progress=progress)


# Above this many unknowns `solve_currents` takes the H-matrix: the dense matrix and
# its LU then take 16 N^2 bytes each and O(N^3) time.
DENSE_MAX_UNKNOWNS = 4000


def solve_currents(problem, rhs, tol=1e-6, progress=False):
    """Z I = rhs by the dense path up to DENSE_MAX_UNKNOWNS unknowns, by the H-matrix beyond."""
    if problem.n_bases <= DENSE_MAX_UNKNOWNS:
        return solve_dense(problem, rhs)
    return solve_hmatrix(problem, rhs, tol, progress=progress)

