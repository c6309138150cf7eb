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


def recompress(U, V, tol):
    """Shorter factors of U @ V: with U = Q_U R_U and V^H = Q_V R_V,
    U V = Q_U (R_U R_V^H) Q_V^H, and the SVD of the small core drops the
    singular values whose tail holds at most tol of the Frobenius norm."""
    if U.shape[1] == 0:
        return U, V
    Q_u, R_u = np.linalg.qr(U)
    Q_v, R_v = np.linalg.qr(V.conj().T)
    W, s, Xh = np.linalg.svd(R_u @ R_v.conj().T)
    tail2 = np.cumsum((s**2)[::-1])[::-1]  # tail2[r] = sum of s_l^2 for l >= r
    keep = int(np.sum(tail2 > (tol**2) * tail2[0])) if tail2[0] > 0 else 0
    return Q_u @ (W[:, :keep] * s[:keep]), Xh[:keep] @ Q_v.conj().T
