"""Driver-side tables of a B-spline Galerkin model of a straight wire, built in
NumPy the way the solver's Python driver builds them: the segments, the basis
tables (support_seg, polys, td_all) and the reference evaluation of the
Galerkin combine straight from its defining formula."""

import numpy as np
from scipy.interpolate import BSpline

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0**2)


def straight_wire(n_seg, length, axis=2):
    """Segment end points of a wire of n_seg equal segments centred on the origin."""
    z = np.linspace(-0.5 * length, 0.5 * length, n_seg + 1)
    ends = np.zeros((n_seg + 1, 3))
    ends[:, axis] = z
    return ends[:-1].copy(), ends[1:].copy()


def bspline_wire_basis(n_seg, degree):
    """Open-knot B-splines of `degree` on n_seg unit knot spans (one per segment),
    without the two end functions, so that every basis vanishes at both wire ends.

    Returns (support_seg, polys_unit, spline): polys_unit[b, s, p] is the
    coefficient of t^p (t in [0, 1] on the segment) of basis b's piece on slot s.
    Pieces of bases carried by fewer than degree+1 segments are padded with a
    valid segment and zero coefficients.  spline(x) evaluates all retained
    basis functions at the knot-span coordinate x in [0, n_seg].
    """
    D = degree
    knots = np.concatenate([np.zeros(D), np.arange(n_seg + 1.0), np.full(D, float(n_seg))])
    n_all = len(knots) - D - 1
    keep = range(1, n_all - 1)
    n_basis = len(keep)
    support = np.zeros((n_basis, D + 1), dtype=np.int64)
    polys = np.zeros((n_basis, D + 1, D + 1))
    t_fit = (np.arange(D + 1) + 0.5) / (D + 1)
    vander = np.vander(t_fit, D + 1, increasing=True)
    for b, k in enumerate(keep):
        coeff = np.zeros(n_all)
        coeff[k] = 1.0
        spl = BSpline(knots, coeff, D, extrapolate=False)
        segments = [s for s in range(n_seg) if knots[k] <= s and s + 1 <= knots[k + D + 1]]
        for slot in range(D + 1):
            if slot < len(segments):
                s = segments[slot]
                support[b, slot] = s
                polys[b, slot] = np.linalg.solve(vander, np.nan_to_num(spl(s + t_fit)))
            else:
                support[b, slot] = segments[0]

    def spline(x):
        x = np.atleast_1d(np.asarray(x, dtype=float))
        values = BSpline(knots, np.eye(n_all), D, extrapolate=False)(x)
        return np.nan_to_num(values)[:, 1:-1]

    return support, polys, spline


def to_arc_length(polys_unit, h):
    """Coefficients of u^p (u = h t, arc length on the segment) from those of t^p."""
    D = polys_unit.shape[-1] - 1
    return polys_unit / h ** np.arange(D + 1)


def tangent_dots(seg_l, seg_r):
    t = seg_r - seg_l
    t = t / np.linalg.norm(t, axis=1)[:, None]
    return t @ t.T


def combine_reference(J, support_seg, polys, wA, wPhi, omega, eps, mu):
    """Z[i, j] = j omega mu A + Phi/(j omega eps), summed over the support slots:
    A over td/wA-weighted products of the pieces, Phi over wPhi-weighted
    products of their derivatives d/du sum_p c_p u^p = sum_p p c_p u^(p-1)."""
    n_basis, n_slots = support_seg.shape
    D = n_slots - 1
    dpolys = polys[:, :, 1:] * np.arange(1, D + 1)
    A = np.zeros((n_basis, n_basis), complex)
    Phi = np.zeros((n_basis, n_basis), complex)
    for a in range(n_slots):
        m = support_seg[:, a][:, None]
        for b in range(n_slots):
            n = support_seg[:, b][None, :]
            Jab = J[:, :, m, n]  # (D+1, D+1, n_basis, n_basis)
            S_A = np.einsum("ip,jq,pqij->ij", polys[:, a], polys[:, b], Jab)
            S_Phi = np.einsum("ip,jq,pqij->ij", dpolys[:, a], dpolys[:, b], Jab[:D, :D])
            A += wA[m, n] * S_A
            Phi += wPhi[m, n] * S_Phi
    return 1j * omega * mu * A + Phi / (1j * omega * eps)
