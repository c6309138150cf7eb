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


def inner_static_integrals(points, src_start, src_tangent, src_length, a_squared, D):
    """I_q(x) = int_0^h v^q / sqrt(|x - y(v)|^2 + a^2) dv for q = 0..D at
    observer points x (n, 3), y(v) = src_start + v src_tangent.

    With c = (x - y0).t and b^2 = |x - y0|^2 - c^2 + a^2, w = v - c:
    v^q = sum_r C(q, r) c^(q - r) w^r, and the primitives of w^r / sqrt(w^2 + b^2)
    are asinh(w/b), sqrt(w^2 + b^2), (w sqrt(w^2 + b^2) - b^2 asinh(w/b))/2."""
    rel = points - src_start
    c = rel @ src_tangent
    b2 = np.maximum(np.einsum("ij,ij->i", rel, rel) - c * c, 0.0) + a_squared
    b = np.sqrt(b2)
    lo, hi = -c, src_length - c

    def primitive(r, w):
        root = np.sqrt(w * w + b2)
        if r == 0:
            return np.arcsinh(w / b)
        if r == 1:
            return root
        return 0.5 * (w * root - b2 * np.arcsinh(w / b))

    K = [primitive(r, hi) - primitive(r, lo) for r in range(D + 1)]
    binom = [[1], [1, 1], [1, 2, 1]]
    return np.stack([sum(binom[q][r] * c ** (q - r) * K[r] for r in range(q + 1)) for q in range(D + 1)])


def graded_rule(centres, scale, n_levels, n_gauss=8):
    """A composite Gauss rule on [0, 1] with break points graded
    geometrically (ratio 2) towards each of `centres` down to `scale`."""
    breaks = {0.0, 1.0}
    for centre in centres:
        for level in range(n_levels + 1):
            step = scale * 2.0**level
            if step >= 1.0:
                break
            breaks.update(x for x in (centre - step, centre + step) if 0.0 < x < 1.0)
        if 0.0 < centre < 1.0:
            breaks.add(centre)
    breaks = np.array(sorted(breaks))
    t, w = gauss_legendre_01(n_gauss)
    width = np.diff(breaks)
    return (breaks[:-1, None] + width[:, None] * t).ravel(), (width[:, None] * w).ravel()


def static_pair_moments(obs_start, obs_end, src_start, src_end, a_squared, D, closest=None):
    """(D+1, D+1) moments of 1/(4 pi R) between two straight segments;
    `closest`, the observer's parameter nearest the source, if known."""
    h_obs, h_src = np.linalg.norm(obs_end - obs_start), np.linalg.norm(src_end - src_start)
    tangent = (src_end - src_start) / h_src
    if closest is None:
        _, closest, _ = segment_distance(obs_start[None], obs_end[None], src_start[None], src_end[None])
        closest = closest[0]
    centres = (0.0, 1.0, float(closest))
    scale = 0.25 * np.sqrt(a_squared) / h_obs
    n_levels = int(np.ceil(np.log2(1.0 / scale))) + 1
    t, w = graded_rule(centres, scale, n_levels)
    points = obs_start + t[:, None] * (obs_end - obs_start)
    inner = inner_static_integrals(points, src_start, tangent, h_src, a_squared, D)
    u = h_obs * t
    outer = np.stack([h_obs * w * u**p for p in range(D + 1)])
    return outer @ inner.T / (4 * np.pi)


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
    obs_start, obs_end, src_start, src_end = (np.asarray(v, dtype=float)
                                              for v in (obs_start, obs_end, src_start, src_end))
    _, closest, _ = segment_distance(obs_start, obs_end, src_start, src_end)
    static = np.stack([static_pair_moments(*ends, a2, D, s) for *ends, a2, s
                       in zip(obs_start, obs_end, src_start, src_end, a_squared, closest)])
    return static + regular_pair_moments(obs_start, obs_end, src_start, src_end, a_squared, k, D)
