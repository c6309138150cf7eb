"""NumPy references of the module's formulas, written straight from their
definitions, and recorded nec2c answers for machines without nec2c."""

from math import asinh, comb, sqrt

import numpy as np
from scipy.integrate import quad

from thinwire.io import nec2c
from thinwire.quadrature import node_tables


def combine_reference(J, support_seg, polys, wA, wPhi, omega, eps, mu, source=None):
    """Z[i, j] = j omega mu A + Phi/(j omega eps), summed over the support slots:
    A over td/wA-weighted products of the pieces, Phi over wPhi-weighted
    products of their derivatives d/du sum_p c_p u^p = sum_p p c_p u^(p-1).

    source: (support_seg, polys) of the source bases of an off-diagonal block,
    whose moments J pair test segments with source segments; by default the
    sources are the test bases.  A weight may be a scalar (every pair alike)."""
    source_seg, source_polys = source if source is not None else (support_seg, polys)
    D = support_seg.shape[1] - 1

    def derivative(coefficients):
        return coefficients[:, :, 1:] * np.arange(1, D + 1)

    def pair_weight(w, m, n):
        return w[m, n] if np.ndim(w) else w

    test_d, source_d = derivative(polys), derivative(source_polys)
    A = np.zeros((len(support_seg), len(source_seg)), complex)
    Phi = np.zeros_like(A)
    for a in range(D + 1):
        m = support_seg[:, a][:, None]
        for b in range(D + 1):
            n = source_seg[:, b][None, :]
            Jab = J[:, :, m, n]  # (D+1, D+1, n_test, n_source)
            # Contracted one side at a time: the same sums as one three-operand
            # einsum, at a fraction of its cost on large blocks.
            S_A = np.einsum("jq,qij->ij", source_polys[:, b], np.einsum("ip,pqij->qij", polys[:, a], Jab))
            S_Phi = np.einsum("jq,qij->ij", source_d[:, b], np.einsum("ip,pqij->qij", test_d[:, a], Jab[:D, :D]))
            A += pair_weight(wA, m, n) * S_A
            Phi += pair_weight(wPhi, m, n) * S_Phi
    return 1j * omega * mu * A + Phi / (1j * omega * eps)


# J[p, q, m, n] = int int u^p v^q exp(-jkR)/(4 pi R) du dv over segments m, n,
# R = sqrt(|x - x'|^2 + a^2), by the product Gauss rule on every pair.
def full_moments_numpy(seg_l, seg_r, a_squared, k, D, gl_t, gl_w):
    points, wu_pow = node_tables(seg_l, seg_r, gl_t, gl_w, D)
    diff = points[:, :, None, None, :] - points[None, None, :, :, :]
    R = np.sqrt(a_squared + np.sum(diff**2, axis=-1))
    G = np.exp(-1j * k * R) / (4 * np.pi * R)
    return np.einsum("pma,manb,qnb->pqmn", wu_pow, G, wu_pow)


def static_moment_quad(p, q, offset, h, a):
    """F_pq(offset)/(4 pi) = int_0^h int_0^h u^p v^q / sqrt((offset h + v - u)^2 + a^2) dv du / (4 pi).

    The inner integral in closed form with w = c + v, c = offset h - u:
    int (w - c)^q / sqrt(w^2 + a^2) dw from the primitives of w^r/sqrt(w^2 + a^2)."""
    def primitive(r, w):
        s = sqrt(w * w + a * a)
        if r == 0:
            return asinh(w / a)
        if r == 1:
            return s
        return 0.5 * (w * s - a * a * asinh(w / a))

    def inner(u):
        c = offset * h - u
        return u**p * sum(comb(q, r) * (-c) ** (q - r) * (primitive(r, c + h) - primitive(r, c))
                          for r in range(q + 1))

    breaks = [x for x in (offset * h, (offset + 1) * h) if 0.0 < x < h]
    value, _ = quad(inner, 0.0, h, points=breaks or None, epsabs=0.0, epsrel=1e-13, limit=400)
    return value / (4 * np.pi)


def static_near_moments_numpy(h, a, D, n_near):
    """{offset: (D+1, D+1) static moments} for offsets -n_near..n_near of a uniform edge."""
    return {m: np.array([[static_moment_quad(p, q, m, h, a) for q in range(D + 1)] for p in range(D + 1)])
            for m in range(-n_near, n_near + 1)}


# nec2c's input impedance of the same dipoles (thin-wire kernel, 0.5 lambda,
# centre segment fed, lambda = 1 m) as recorded here, keyed by (segments,
# radius), for machines without nec2c.
NEC2C_RECORDED = {
    (21, 1e-3): 84.816 + 48.009j,
    (41, 1e-3): 85.719 + 48.700j,
    (81, 1e-3): 86.413 + 49.122j,
    (161, 1e-3): 86.998 + 49.252j,
    (21, 1e-5): 77.696 + 44.181j,
}


def nec2c_dipole_impedance(n_seg, radius=1e-3):
    """nec2c's input impedance of the half-wave dipole of n_seg segments at
    lambda = 1 m, centre segment fed; the recorded value without nec2c."""
    if nec2c.NEC2C is None:
        return NEC2C_RECORDED[(n_seg, radius)]
    deck = nec2c.nec2c_deck(0.5, n_seg, radius, frequency_mhz=299.792458, exact=False)
    return nec2c.input_impedances(nec2c.nec2c_output(deck))[0]
