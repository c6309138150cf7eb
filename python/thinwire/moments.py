"""Moment tensors of straight uniform wires:
J[p, q, m, n] = int int u^p v^q exp(-jkR)/(4 pi R) du dv over segments m, n,
R = sqrt(|x - x'|^2 + a^2).  The full kernel by a product Gauss rule off the
diagonal; on the near pairs of one straight wire the static part 1/(4 pi R)
in closed form, plus the regular part (exp(-jkR) - 1)/(4 pi R) by the
product rule."""

import numpy as np

import _accelerators as acc

from .cancel import poll_cancel
from .memory import require_memory
from .geometry.straight import straight_wire
from .quadrature import gauss_legendre_01, node_tables
from .timing import timed


def near_edge_moments(h, radius, k_array, D, n_qp=8, n_near=2):
    """{offset: (n_k, D+1, D+1) same-edge moments} for the offsets -n_near..n_near
    of a straight edge of equal segments of length h: the static part in
    closed form plus the regular part by the product rule.  The moments of a
    uniform edge depend only on the offset, so a window of n_near + 1
    segments carries every near pair of the edge."""
    window = n_near + 1
    seg_l, seg_r = straight_wire(window, window * h)
    gl_t, gl_w = gauss_legendre_01(n_qp)
    points, wu_pow = node_tables(seg_l, seg_r, gl_t, gl_w, D)
    flat = points.reshape(-1, 3)
    R = np.sqrt(radius**2 + np.sum((flat[:, None, :] - flat[None, :, :]) ** 2, axis=-1))
    J_reg = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k_array)
    J_static = acc.seg_seg_static_moments_bspline_uniform(h, radius, window, D)
    return {m: J_static[:, :, max(0, -m), max(0, -m) + m][None] + J_reg[..., max(0, -m), max(0, -m) + m]
            for m in range(-n_near, n_near + 1)}


def full_moments(seg_l, seg_r, radius, k, D, n_qp=8, timer=None, cancel_flag=0):
    """The product-rule moments of every segment pair; with an array of
    wavenumbers k the swept kernel gives a leading wavenumber axis.  With a
    cancellation cell (cancel_flag, its address) the swept moments run in
    short bands of rows, the cell polled between them, since that kernel
    takes no cell of its own."""
    n_k = 1 if np.ndim(k) == 0 else len(k)
    require_memory(16 * n_k * (D + 1) ** 2 * len(seg_l) ** 2,
                   f"the moment tensor of {len(seg_l)} segments at {n_k} wavenumber(s)",
                   "fewer segments, fewer frequencies per slice, or the H-matrix path")
    gl_t, gl_w = gauss_legendre_01(n_qp)
    if np.ndim(k) == 0:
        with timed(timer, "seg_seg_full_moments_bspline"):
            return acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, radius**2, k, D, gl_t, gl_w)
    k_array = np.asarray(k, dtype=float)
    n = len(seg_l)
    with timed(timer, "seg_seg_full_moments_bspline_swept"):
        J = np.empty((len(k_array), D + 1, D + 1, n, n), complex)
        band = n
        if cancel_flag:
            # The first write into fresh pages costs as much as computing
            # a band, and a band touches every page of the tensor: the
            # pages are touched first, 2 MB per poll.
            flat = J.reshape(-1)
            for start in range(0, flat.size, 1 << 17):
                poll_cancel(cancel_flag)
                flat[start:start + (1 << 17)] = 0
            # About 8e3 segment pairs x wavenumbers per band: a few ms on one core.
            band = max(1, 8000 // max(1, n * len(k_array)))
        for row in range(0, n, band):
            poll_cancel(cancel_flag)
            rows = slice(row, row + band)
            J[..., rows, :] = acc.seg_seg_full_moments_bspline_swept(seg_l[rows], seg_r[rows], seg_l, seg_r,
                                                                     radius**2, k_array, D, gl_t, gl_w)
    return J


def wire_moments(wires, k, D, n_qp=8, n_near=2, timer=None, cancel_flag=0):
    """The moment tensor of a StraightWires structure as the driver forms it
    (n_near < 0: the product rule on every pair, near ones included): the
    full moments of all segment pairs, then on each wire its near pairs
    from the closed form.  Returns (J, seg_l, seg_r)."""
    k_array = np.atleast_1d(np.asarray(k, dtype=float))
    seg_l, seg_r = wires.segments()
    J = full_moments(seg_l, seg_r, wires.radius, k_array if np.ndim(k) == 1 else k, D, n_qp, timer,
                     cancel_flag)
    if np.ndim(k) == 0:
        J = J[None]
    n_seg = wires.n_seg
    if n_near >= 0:
        # Pairs beyond a wire's last segment do not exist.
        n_near = min(n_near, n_seg - 1)
        near = {}
        for w, length in enumerate(wires.lengths):
            h = length / n_seg
            if h not in near:
                with timed(timer, "near-pair moments (static + regular part)"):
                    near[h] = near_edge_moments(h, wires.radius, k_array, D, n_qp, n_near)
            poll_cancel(cancel_flag)
            for offset, F in near[h].items():
                rows = w * n_seg + np.arange(max(0, -offset), min(n_seg, n_seg - offset))
                J[..., rows, rows + offset] = F[..., None]
    return (J if np.ndim(k) == 1 else J[0]), seg_l, seg_r
