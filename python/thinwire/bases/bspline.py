"""Open B-spline bases of a straight uniform wire: the support segments and
piece coefficients the module's Galerkin kernels take."""

import numpy as np
from scipy.interpolate import BSpline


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
        segments = range(int(knots[k]), int(knots[k + D + 1]))  # the knot spans under basis k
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


def knot_feed(n_seg, degree, knot):
    """A 1 V delta gap at a knot of one wire: V_i = B_i(knot) over the wire's
    bases (the Galerkin test of the gap's field).  The end knots carry no
    current, so a gap there cannot be fed."""
    if not 0 < knot < n_seg:
        raise ValueError(f"a feed at knot {knot} of a wire of {n_seg} segments: the feed must lie strictly "
                         "inside the wire (its ends carry no current)")
    return bspline_wire_basis(n_seg, degree)[2](float(knot))[0]


def wires_basis(wires, degree):
    """The B-spline bases of a StraightWires structure: (support, polys,
    basis_wire, basis_local), support[b] the global segments of basis b,
    polys[b] its piece coefficients in arc length, and basis b the
    basis_local[b]-th basis of wire basis_wire[b]."""
    support_unit, polys_unit, _ = bspline_wire_basis(wires.n_seg, degree)
    n_b = len(support_unit)
    support = (support_unit[None] + wires.n_seg * np.arange(wires.n_wires)[:, None, None]).reshape(-1, degree + 1)
    polys = np.concatenate([to_arc_length(polys_unit, L / wires.n_seg) for L in wires.lengths])
    return (support, polys, np.repeat(np.arange(wires.n_wires), n_b), np.tile(np.arange(n_b), wires.n_wires))
