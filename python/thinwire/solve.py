"""Solution of Z I = V: dense (LAPACK) for small structures, and on the
H-matrix by GMRES (scipy.sparse.linalg) preconditioned by the inverse of Z's
block diagonal, one block per wire (the element's own interaction, which
dominates its row of blocks)."""

import dataclasses

import numpy as np
import scipy.linalg
from scipy.sparse.linalg import LinearOperator, gmres

from .hmatrix import (BlockSpec, assemble_blocks, assemble_hmatrix, block_partition, build_cluster_tree,
                      dense_matrix)
from .memory import require_memory
from .progress import Progress


@dataclasses.dataclass
class Solution:
    currents: np.ndarray
    iterations: int
    residuals: list
    converged: bool


def wire_block_preconditioner(problem, map_blocks=map):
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


def solve_dense(problem, rhs):
    """Z I = rhs by the whole matrix (near-block path) and LAPACK: for
    structures whose 16 N^2 bytes fit in memory."""
    n = problem.n_bases
    require_memory(32 * n * n, f"the dense matrix of {n} unknowns and its LU factors",
                   "the H-matrix path (solve_hmatrix)")
    currents = np.linalg.solve(dense_matrix(problem), rhs)
    return Solution(currents, 0, [], True)


def solve_hmatrix(problem, rhs, tol=1e-6, rtol=1e-6, map_blocks=map, reuse=True, progress=False):
    """Z I = rhs by GMRES on the H-matrix (far blocks by ACA to tol),
    preconditioned by the wires' own blocks."""
    tree = build_cluster_tree(problem)
    H = assemble_hmatrix(problem, block_partition(tree), tol, map_blocks, progress, tree, reuse)
    return solve_gmres(H.as_linear_operator(), rhs, wire_block_preconditioner(problem, map_blocks), rtol=rtol,
                       progress=progress)


# Above this many unknowns `solve_currents` takes the H-matrix: the dense matrix and
# its LU then take 16 N^2 bytes each and O(N^3) time.
DENSE_MAX_UNKNOWNS = 4000


def solve_currents(problem, rhs, tol=1e-6, progress=False):
    """Z I = rhs by the dense path up to DENSE_MAX_UNKNOWNS unknowns, by the H-matrix beyond."""
    if problem.n_bases <= DENSE_MAX_UNKNOWNS:
        return solve_dense(problem, rhs)
    return solve_hmatrix(problem, rhs, tol, progress=progress)

