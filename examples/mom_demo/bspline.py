"""Driver-side tables of a B-spline Galerkin model of a straight wire, built in
NumPy the way the solver's Python driver builds them: the segments, the basis
tables (support_seg, polys, td_all) and the reference evaluation of the
Galerkin combine straight from its defining formula."""

import numpy as np
from scipy.interpolate import BSpline

from .timing import timed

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


def tangent_dots(seg_l, seg_r):
    t = seg_r - seg_l
    t = t / np.linalg.norm(t, axis=1)[:, None]
    return t @ t.T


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


# ------------------------------------------------------------------ moments
# J[p, q, m, n] = int int u^p v^q exp(-jkR)/(4 pi R) du dv over segments m, n,
# R = sqrt(|x - x'|^2 + a^2): the full kernel by a product Gauss rule off the
# diagonal; on the near pairs of the straight edge the static part 1/(4 pi R)
# by adaptive quadrature of its inner integral in closed form, plus the
# regular part (exp(-jkR) - 1)/(4 pi R) by the product rule.


def gauss_legendre_01(n):
    t, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (t + 1.0), 0.5 * w


def node_tables(seg_l, seg_r, gl_t, gl_w, D):
    """Node points (N, n_qp, 3) and weight-folded powers wu_pow[p, n, a] = (h_n w_a) u_a^p."""
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    points = seg_l[:, None, :] + gl_t[None, :, None] * (seg_r - seg_l)[:, None, :]
    u = h[:, None] * gl_t[None, :]
    wu_pow = np.stack([h[:, None] * gl_w[None, :] * u**p for p in range(D + 1)])
    return points, wu_pow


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
    from math import asinh, comb, sqrt

    from scipy.integrate import quad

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


def poll_cancel(cancel_flag):
    """Raise AcceleratorAborted when the caller's 32-bit cell at address
    cancel_flag (0: none) is set: the poll of the module's own kernels, for
    the driver steps between calls that cannot be cancelled."""
    import ctypes

    import _accelerators as acc

    if cancel_flag and ctypes.c_int32.from_address(cancel_flag).value:
        raise acc.AcceleratorAborted("accelerator solve aborted")


def near_edge_moments(h, radius, k_array, D, n_qp=8, n_near=2, source="module"):
    """{offset: (n_k, D+1, D+1) same-edge moments} for the offsets -n_near..n_near
    of a straight edge of equal segments of length h: the static part in
    closed form plus the regular part by the product rule.  The moments of a
    uniform edge depend only on the offset, so a window of n_near + 1
    segments carries every near pair of the edge."""
    import _accelerators as acc

    window = n_near + 1
    seg_l, seg_r = straight_wire(window, window * h)
    gl_t, gl_w = gauss_legendre_01(n_qp)
    points, wu_pow = node_tables(seg_l, seg_r, gl_t, gl_w, D)
    flat = points.reshape(-1, 3)
    R = np.sqrt(radius**2 + np.sum((flat[:, None, :] - flat[None, :, :]) ** 2, axis=-1))
    J_reg = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k_array)
    if source == "module":
        J_static = acc.seg_seg_static_moments_bspline_uniform(h, radius, window, D)
        static = {m: J_static[:, :, max(0, -m), max(0, -m) + m] for m in range(-n_near, n_near + 1)}
    else:
        static = static_near_moments_numpy(h, radius, D, n_near)
    return {m: static[m][None] + J_reg[..., max(0, -m), max(0, -m) + m] for m in range(-n_near, n_near + 1)}


def straight_edge_moments(n_seg, length, radius, k, D, n_qp=8, n_near=2, source="module", timer=None,
                          cancel_flag=0):
    """The moment tensor of a straight uniform wire as the driver forms it
    (n_near < 0: the product rule on every pair, near ones included).  With an
    array of wavenumbers k the swept kernels give a leading wavenumber axis.
    With a cancellation cell (cancel_flag, its address) the swept moments run
    in short bands of rows, the cell polled between them, since that kernel
    takes no cell of its own."""
    import _accelerators as acc

    swept = np.ndim(k) == 1
    k_array = np.atleast_1d(np.asarray(k, dtype=float))
    seg_l, seg_r = straight_wire(n_seg, length)
    gl_t, gl_w = gauss_legendre_01(n_qp)
    h = length / n_seg
    if source == "module" and swept:
        with timed(timer, "seg_seg_full_moments_bspline_swept"):
            J = np.empty((len(k_array), D + 1, D + 1, n_seg, n_seg), complex)
            band = n_seg
            if cancel_flag:
                # The first write into fresh pages costs as much as computing
                # a band, and a band touches every page of the tensor: the
                # pages are touched first, 2 MB per poll.
                flat = J.reshape(-1)
                for start in range(0, flat.size, 1 << 17):
                    poll_cancel(cancel_flag)
                    flat[start:start + (1 << 17)] = 0
                # About 8e3 segment pairs x wavenumbers per band: a few ms on one core.
                band = max(1, 8000 // max(1, n_seg * len(k_array)))
            for row in range(0, n_seg, band):
                poll_cancel(cancel_flag)
                rows = slice(row, row + band)
                J[..., rows, :] = acc.seg_seg_full_moments_bspline_swept(seg_l[rows], seg_r[rows], seg_l, seg_r,
                                                                         radius**2, k_array, D, gl_t, gl_w)
    elif source == "module":
        with timed(timer, "seg_seg_full_moments_bspline"):
            J = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, radius**2, k, D, gl_t, gl_w)[None]
    else:
        J = np.stack([full_moments_numpy(seg_l, seg_r, radius**2, kk, D, gl_t, gl_w) for kk in k_array])
    if n_near >= 0:
        # Pairs beyond the edge's last segment do not exist.
        n_near = min(n_near, n_seg - 1)
        with timed(timer, "near-pair moments (static + regular part)"):
            near = near_edge_moments(h, radius, k_array, D, n_qp, n_near, source)
        poll_cancel(cancel_flag)
        for offset, F in near.items():
            rows = np.arange(max(0, -offset), min(n_seg, n_seg - offset))
            J[..., rows, rows + offset] = F[..., None]
    return (J if swept else J[0]), seg_l, seg_r


def dipole_input_impedance(n_seg, length=0.5, radius=1e-3, wavelength=1.0, D=2, feed_knot=None,
                           n_qp=8, n_near=2, source="module", timer=None):
    """Input impedance of a centre-fed straight dipole with a delta-gap source on
    a knot: V_i = B_i(feed), Z I = V, Z_in = 1 / sum_i I_i B_i(feed)."""
    import _accelerators as acc

    k = 2 * np.pi / wavelength
    omega = k * C0
    J, seg_l, seg_r = straight_edge_moments(n_seg, length, radius, k, D, n_qp, n_near, source, timer)
    support, polys_unit, spline = bspline_wire_basis(n_seg, D)
    polys = to_arc_length(polys_unit, length / n_seg)
    with timed(timer, "assemble_Z_bspline"):
        Z = acc.assemble_Z_bspline(J, support, polys, tangent_dots(seg_l, seg_r), omega, EPS0, MU0, D)
    feed = n_seg // 2 if feed_knot is None else feed_knot
    V = spline(float(feed))[0]
    with timed(timer, f"np.linalg.solve ({len(V)}x{len(V)})"):
        current = np.linalg.solve(Z, V.astype(complex))
    return 1.0 / (V @ current)


# -------------------------------------------------------------------- nec2c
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


def nec2c_dipole_impedance(n_seg, length=0.5, radius=1e-3, wavelength=1.0):
    """Run nec2c on a straight dipole of n_seg segments fed at its centre
    segment; None where nec2c is not installed."""
    import shutil
    import subprocess
    import tempfile
    from pathlib import Path

    if shutil.which("nec2c") is None:
        return None
    deck = "\n".join([
        "CM dipole", "CE",
        f"GW 1 {n_seg} 0 0 {-0.5 * length} 0 0 {0.5 * length} {radius}",
        "GE 0",
        f"EX 0 1 {(n_seg + 1) // 2} 0 1 0",
        f"FR 0 1 0 0 {C0 / wavelength / 1e6} 0",
        "XQ", "EN", "",
    ])
    with tempfile.TemporaryDirectory() as tmp:
        deck_path, out_path = Path(tmp, "dipole.nec"), Path(tmp, "dipole.out")
        deck_path.write_text(deck)
        subprocess.run(["nec2c", "-i", str(deck_path), "-o", str(out_path)], check=True,
                       capture_output=True, timeout=60)
        lines = out_path.read_text().splitlines()
    row = lines[next(i for i, line in enumerate(lines) if "ANTENNA INPUT PARAMETERS" in line) + 3]
    fields = row.split()
    return complex(float(fields[6]), float(fields[7]))
