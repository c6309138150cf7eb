"""Moments of near segment pairs on arbitrary straight segments: a segment
with itself, neighbours meeting at a bend or a junction at any angle, a wire
touching its image, close parallel wires.

J[p, q] = int int u^p v^q exp(-jkR)/(4 pi R) du dv, R = sqrt(|x(u) - y(v)|^2 + a^2),
u on the observer, v on the source.  The kernel splits into the static part
1/(4 pi R), whose inner integral over the straight source segment has a
closed form, and the regular part (exp(-jkR) - 1)/(4 pi R), bounded and
smooth, by a product Gauss rule.  The outer integral of the static part
varies on the scale of the radius where the observer comes close to the
source; the composite rule there is graded geometrically towards those
points."""

import numpy as np

from ..geometry.structure import segment_distance
from ..quadrature import gauss_legendre_01


# Observer points of the static rule evaluated at once: the inner integrals'
# twenty-odd temporaries of this many doubles (128 KiB each) stay in cache,
# five times faster than 2^18 points on a whip's 1800 near pairs.
STATIC_POINTS = 1 << 14
# Pairs of the regular part's product rule at once, 256 distances each, for
# the same reason (1.7 times faster than 4096 pairs).
REGULAR_PAIRS = 256


def inner_static_integrals(points, src_start, src_tangent, src_length, a_squared, D):
    """I_q(x) = int_0^h v^q / sqrt(|x - y(v)|^2 + a^2) dv for q = 0..D at
    observer points x (..., 3), y(v) = src_start + v src_tangent; the source's
    data (start and tangent (..., 3), length and a^2 (...)) broadcast against
    the points, one source for all or one per point.  Shape (D+1, ...).

    With c = (x - y0).t and b^2 = |x - y0|^2 - c^2 + a^2, w = v - c:
    v^q = sum_r C(q, r) c^(q - r) w^r, and the primitives of w^r / sqrt(w^2 + b^2)
    are asinh(w/b), sqrt(w^2 + b^2), (w sqrt(w^2 + b^2) - b^2 asinh(w/b))/2."""
    rel = points - src_start
    c = np.einsum("...i,...i->...", rel, src_tangent)
    # b from the part of x - y0 across the source's line: |x - y0|^2 - c^2
    # would cancel to the rounding of |x - y0|^2 near the line, where b ~ a.
    across = rel - c[..., None] * src_tangent
    b2 = np.einsum("...i,...i->...", across, across) + a_squared
    b = np.sqrt(b2)
    lo, hi = -c, src_length - c
    root_lo, root_hi = np.sqrt(lo * lo + b2), np.sqrt(hi * hi + b2)
    K = [np.arcsinh(hi / b) - np.arcsinh(lo / b), root_hi - root_lo]
    if D == 2:
        K.append(0.5 * (hi * root_hi - lo * root_lo - b2 * K[0]))
    binom = [[1], [1, 1], [1, 2, 1]]
    return np.stack([sum(binom[q][r] * c ** (q - r) * K[r] for r in range(q + 1)) for q in range(D + 1)])


def graded_intervals(closest, scale):
    """The intervals of P composite rules on [0, 1], each with break points
    at 0, 1 and its `closest` parameter, graded geometrically (ratio 2)
    towards them from its `scale` up: left ends and widths (P, n), a row's
    intervals first and zero widths after them, and each row's count."""
    # One level to spare against the rounding of log2; NaN fails both bounds
    # below, so levels of a step of 1 or more are left out.
    step = scale[:, None] * 2.0 ** np.arange(max(int(np.ceil(-np.log2(scale.min()))) + 1, 0))
    step = np.where(step < 1.0, step, np.nan)
    s = closest[:, None]
    inside = np.concatenate([step, 1.0 - step, s - step, s + step, s], axis=1)
    inside = np.where((inside > 0.0) & (inside < 1.0), inside, 1.0)
    breaks = np.sort(np.concatenate([np.zeros_like(s), inside, np.ones_like(s)], axis=1), axis=1)
    left, width = breaks[:, :-1], np.diff(breaks, axis=1)
    # A break point shared by two centres, or left out, leaves an interval of
    # zero width behind.
    order = np.argsort(width == 0.0, axis=1, kind="stable")
    return (np.take_along_axis(left, order, axis=1), np.take_along_axis(width, order, axis=1),
            np.count_nonzero(width, axis=1))


def static_pair_moments(obs_start, obs_end, src_start, src_end, a_squared, D, closest=None):
    """(P, D+1, D+1) moments of 1/(4 pi R) between P pairs of straight
    segments (stacked end points (P, 3) and a_squared); `closest`, each
    observer's parameter nearest its source, if known.

    The inner integral over the source in closed form; the outer one by 8
    Gauss points on each interval of a rule graded down to a/4 towards the
    observer's ends and its point closest to the source, where the inner
    integral varies on the scale of the radius."""
    obs_start, obs_end, src_start, src_end = (np.asarray(v, dtype=float)
                                              for v in (obs_start, obs_end, src_start, src_end))
    P = len(obs_start)
    a_squared = np.broadcast_to(np.asarray(a_squared, dtype=float), (P,))
    moments = np.empty((P, D + 1, D + 1))
    if P == 0:
        return moments
    if closest is None:
        _, closest, _ = segment_distance(obs_start, obs_end, src_start, src_end)
    obs_span = obs_end - obs_start
    h_obs, h_src = np.linalg.norm(obs_span, axis=1), np.linalg.norm(src_end - src_start, axis=1)
    tangent = (src_end - src_start) / h_src[:, None]
    left, width, n_intervals = graded_intervals(np.asarray(closest, dtype=float), 0.25 * np.sqrt(a_squared) / h_obs)
    gl_t, gl_w = gauss_legendre_01(8)
    # Pairs of as many intervals together, in chunks of at most STATIC_POINTS
    # points: no point is padding.
    for n in np.unique(n_intervals):
        same = np.flatnonzero(n_intervals == n)
        chunk = max(1, STATIC_POINTS // (8 * n))
        for first in range(0, len(same), chunk):
            pairs = same[first:first + chunk]
            t = (left[pairs, :n, None] + width[pairs, :n, None] * gl_t).reshape(len(pairs), -1)
            w = (width[pairs, :n, None] * gl_w).reshape(len(pairs), -1)
            points = obs_start[pairs, None] + t[..., None] * obs_span[pairs, None]
            inner = inner_static_integrals(points, src_start[pairs, None], tangent[pairs, None], h_src[pairs, None],
                                           a_squared[pairs, None], D)
            u = h_obs[pairs, None] * t
            outer = np.stack([h_obs[pairs, None] * w * u**p for p in range(D + 1)])
            moments[pairs] = np.einsum("pkn,qkn->kpq", outer, inner) / (4 * np.pi)
    return moments


def regular_pair_moments(obs_start, obs_end, src_start, src_end, a_squared, k, D, n_gauss=16):
    """(D+1, D+1) moments of (exp(-jkR) - 1)/(4 pi R) by the product Gauss
    rule, for one pair or for stacks of pairs (leading axis of the end
    points and a_squared).  Its real part ~ -k^2 R/2 has a kink of width a
    along x = y: 16 points per side bring the moments to about 1e-8 (8
    points: 1e-6)."""
    t, w = gauss_legendre_01(n_gauss)
    obs_start, obs_end, src_start, src_end = (np.asarray(v, dtype=float)[..., None, :]
                                              for v in (obs_start, obs_end, src_start, src_end))
    h_obs = np.linalg.norm(obs_end - obs_start, axis=-1)
    h_src = np.linalg.norm(src_end - src_start, axis=-1)
    x = obs_start + t[:, None] * (obs_end - obs_start)
    y = src_start + t[:, None] * (src_end - src_start)
    R = np.sqrt(np.sum((x[..., :, None, :] - y[..., None, :, :]) ** 2, axis=-1)
                + np.asarray(a_squared, dtype=float)[..., None, None])
    # expm1 keeps the difference accurate where kR is small.
    kernel = np.expm1(-1j * k * R) / (4 * np.pi * R)
    wu_obs = np.stack([h_obs * w * (h_obs * t) ** p for p in range(D + 1)], axis=-2)
    wu_src = np.stack([h_src * w * (h_src * t) ** q for q in range(D + 1)], axis=-2)
    return wu_obs @ kernel @ np.swapaxes(wu_src, -1, -2)


def near_pair_moments(obs_start, obs_end, src_start, src_end, a_squared, k, D):
    """(P, D+1, D+1) full-kernel moments of P near pairs (stacked end points
    and a_squared): static plus regular part."""
    ends = [np.asarray(v, dtype=float) for v in (obs_start, obs_end, src_start, src_end)]
    a_squared = np.broadcast_to(np.asarray(a_squared, dtype=float), (len(ends[0]),))
    moments = static_pair_moments(*ends, a_squared, D).astype(complex)
    for first in range(0, len(moments), REGULAR_PAIRS):
        pairs = slice(first, first + REGULAR_PAIRS)
        moments[pairs] += regular_pair_moments(*(end[pairs] for end in ends), a_squared[pairs], k, D)
    return moments
