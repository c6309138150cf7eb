"""Gauss-Legendre rules and the node tables of segments."""

import functools

import numpy as np


@functools.cache
def gauss_legendre_01(n):
    """The n-point Gauss-Legendre rule on [0, 1]: nodes and weights (read-only
    arrays, computed once per n: near-pair quadrature asks for the same rules
    thousands of times)."""
    t, w = np.polynomial.legendre.leggauss(n)
    t, w = 0.5 * (t + 1.0), 0.5 * w
    t.flags.writeable = w.flags.writeable = False
    return t, w


def node_tables(seg_l, seg_r, gl_t, gl_w, D):
    """Node points (N, n_qp, 3) and weight-folded powers wu_pow[p, n, a] = (h_n w_a) u_a^p."""
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    points = seg_l[:, None, :] + gl_t[None, :, None] * (seg_r - seg_l)[:, None, :]
    u = h[:, None] * gl_t[None, :]
    wu_pow = np.stack([h[:, None] * gl_w[None, :] * u**p for p in range(D + 1)])
    return points, wu_pow
