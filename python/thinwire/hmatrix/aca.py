"""Adaptive cross approximation (ACA) with partial pivoting, and the
recompression of its factors by QR + SVD.

A block B (n_rows x n_cols) of the impedance matrix whose row and column
clusters are well separated is numerically of low rank.  ACA builds
B ~ U @ V from a few of its rows and columns only, each sampled on demand,
so that the block is never formed: the cost is O(rank (n_rows + n_cols))
samples instead of n_rows n_cols."""

import numpy as np


def aca_partial_pivoting(sample_row, sample_col, n_rows, n_cols, tol, max_rank=None):
    """Low-rank factors U (n_rows, r), V (r, n_cols) with block ~ U @ V.

    sample_row(i) returns row i of the block (n_cols complex values),
    sample_col(j) column j (n_rows values).  Step k takes the residual of
    row i_k, its largest entry as pivot column j_k, the residual of that
    column, and appends the rank-one cross u_k v_k; the next row is the
    largest entry of u_k among the rows not taken yet.  The iteration stops
    when |u_k| |v_k| <= tol |U V|_F, the usual estimate of the relative
    Frobenius error (the norm of U V updated with its cross terms), or at
    max_rank crosses (default min(n_rows, n_cols)).  A residual row that
    vanishes is skipped for the next untaken row; the block is taken as
    exhausted when every row has been tried."""
    limit = min(n_rows, n_cols) if max_rank is None else min(max_rank, n_rows, n_cols)
    # Crosses as rows of Ut (rank, n_rows) and V (rank, n_cols), in buffers
    # grown by doubling: a block of thousands of rows keeps a few dozen.
    Ut = np.zeros((min(limit, 16), n_rows), complex)
    V = np.zeros((min(limit, 16), n_cols), complex)
    used_rows = np.zeros(n_rows, bool)
    norm2 = 0.0
    rank, i = 0, 0
    while rank < limit:
        used_rows[i] = True
        row = np.asarray(sample_row(i), complex) - Ut[:rank, i] @ V[:rank]
        j = int(np.argmax(np.abs(row)))
        if row[j] == 0:
            if used_rows.all():
                break
            i = int(np.argmin(used_rows))
            continue
        v = row / row[j]
        u = np.asarray(sample_col(j), complex) - V[:rank, j] @ Ut[:rank]
        # |S_k|_F^2 = |S_{k-1}|_F^2 + 2 Re sum_l (u_l^H u)(conj(v_l) . v) + |u|^2 |v|^2,
        # the sums taken as their conjugates (the same real part) so that
        # the factors are not copied conjugated at every step.
        cross = (Ut[:rank] @ u.conj()) @ (V[:rank] @ v.conj())
        step2 = np.vdot(u, u).real * np.vdot(v, v).real
        norm2 += 2.0 * cross.real + step2
        if rank == len(Ut):
            grow = min(limit, 2 * rank) - rank
            Ut = np.vstack([Ut, np.zeros((grow, n_rows), complex)])
            V = np.vstack([V, np.zeros((grow, n_cols), complex)])
        Ut[rank], V[rank] = u, v
        rank += 1
        if step2 <= tol * tol * norm2:
            break
        candidates = np.abs(u)
        candidates[used_rows] = -1.0
        if candidates.max() < 0:
            break
        i = int(np.argmax(candidates))
    return Ut[:rank].T.copy(), V[:rank].copy()


def aca_batched(sample_rows, sample_cols, n_rows, n_cols, tol, batch=8):
    """Low-rank factors U (n_rows, r), V (r, n_cols) with block ~ U @ V, by
    cross approximation on batches of rows and columns: each step samples
    up to `batch` rows at once, takes their residual R_I, picks pivots in it
    by Gaussian elimination with complete pivoting (at most one per row),
    samples the pivots' columns at once (residual C), and appends the cross
    C W^-1 R_P, W = R_I[P, J] the pivots' rows and columns.  The next batch
    takes the untaken rows of largest residual in C; the first spreads over
    the cluster (the rows follow the tree's order, so indices far apart are
    bases far apart).  It stops when the update's Frobenius norm is at most
    tol times that of U V (kept up to date with its cross terms, as in
    aca_partial_pivoting), when a batch's residual has no pivot above
    1e-13 of the largest pivot so far, or when every row has been taken.

    Batches cut the number of sampling calls by about the batch size, but
    sample more entries (whole batches, and a rank above the needed one by
    up to a batch): the fused kernel's cost goes with the entries, not the
    calls, so the far blocks take more kernel time this way than row by row
    (bench/bench_station.py), and the H-matrix takes aca_partial_pivoting."""
    used_rows = np.zeros(n_rows, bool)
    U_parts, V_parts = [], []
    U = np.zeros((n_rows, 0), complex)
    V = np.zeros((0, n_cols), complex)
    norm2, largest = 0.0, 0.0
    rows = np.unique(np.linspace(0, n_rows - 1, min(batch, n_rows)).round().astype(np.int64))
    while len(rows):
        used_rows[rows] = True
        R_I = np.asarray(sample_rows(rows), complex) - U[rows] @ V
        # Complete pivoting on the sampled residual rows.
        work = R_I.copy()
        pivot_rows, pivot_cols = [], []
        for _ in range(len(rows)):
            flat = int(np.argmax(np.abs(work)))
            i, j = divmod(flat, n_cols)
            size = abs(work[i, j])
            largest = max(largest, size)
            if size == 0 or size <= 1e-13 * largest:
                break
            pivot_rows.append(i)
            pivot_cols.append(j)
            work -= np.outer(work[:, j] / work[i, j], work[i])
        if not pivot_rows:
            break
        C = np.asarray(sample_cols(np.array(pivot_cols)), complex) - U @ V[:, pivot_cols]
        R_P = R_I[pivot_rows]
        new_V = np.linalg.solve(R_P[:, pivot_cols], R_P)
        # |S + C W|^2 = |S|^2 + 2 Re tr((U^H C)(W V^H)) + tr((C^H C)(W W^H)), W = new_V.
        step2 = np.real(np.sum((C.conj().T @ C) * (new_V @ new_V.conj().T).T))
        cross = np.real(np.sum((U.conj().T @ C) * (new_V @ V.conj().T).T))
        norm2 += 2.0 * cross + step2
        U_parts.append(C)
        V_parts.append(new_V)
        U, V = np.hstack(U_parts), np.vstack(V_parts)
        if step2 <= tol * tol * norm2:
            break
        score = np.linalg.norm(C, axis=1)
        score[used_rows] = -1.0
        order = np.argsort(score)[::-1][:batch]
        rows = np.sort(order[score[order] >= 0])
    return U, V


def recompress(U, V, tol):
    """Shorter factors of U @ V: with U = Q R, U V = Q (R V), and the SVD of
    the short matrix R V = W s X^H (r x n_cols, r the rank) drops the
    singular values whose tail holds at most tol of the Frobenius norm.
    One QR and one SVD: the SVD of R V costs O(r^2 n_cols), as a second QR
    of V^H would."""
    if U.shape[1] == 0:
        return U, V
    Q_u, R_u = np.linalg.qr(U)
    W, s, Xh = np.linalg.svd(R_u @ V, full_matrices=False)
    tail2 = np.cumsum((s**2)[::-1])[::-1]  # tail2[r] = sum of s_l^2 for l >= r
    keep = int(np.sum(tail2 > (tol**2) * tail2[0])) if tail2[0] > 0 else 0
    return Q_u @ (W[:, :keep] * s[:keep]), Xh[:keep]
