"""Impedance blocks of the t log t junction enrichments, against a NumPy
evaluation of the same node sums."""

import numpy as np
import pytest

from conftest import acc, assert_close, gauss_legendre_01

OMEGA, EPS, MU = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)


def junction(n_nodes=6, degree=2, seed=3):
    """Three wires meeting at the origin, two segments each, a polynomial basis
    of random pieces and one enrichment next to the junction on every wire."""
    rng = np.random.default_rng(seed)
    directions = np.array([[1.0, 0, 0], [-0.5, 0.8, 0.1], [-0.4, -0.7, 0.3]])
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    h = 0.05
    seg_l, seg_r = [], []
    for d in directions:  # segments run away from the junction
        for s in range(2):
            seg_l.append(d * s * h)
            seg_r.append(d * (s + 1) * h)
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    tangents = (seg_r - seg_l) / h
    n_seg = len(seg_l)
    S = degree + 1
    n_p = 4
    supp = rng.integers(0, n_seg, (n_p, S))
    polys = rng.normal(size=(n_p, S, degree + 1)) * (1 / h) ** np.arange(degree + 1)
    polys[1, -1] = 0.0  # a piece that contributes nothing
    t, w = gauss_legendre_01(n_nodes)
    return dict(
        spec_seg=np.array([0, 2, 4, 1]),
        spec_origin=np.array([0, 0, 0, 1]),
        seg_l=seg_l,
        seg_r=seg_r,
        h_per_seg=np.full(n_seg, h),
        td_all=tangents @ tangents.T,
        supp_seg_poly=supp,
        polys_poly=polys,
        a_squared=(1e-3) ** 2,
        k=K,
        omega=OMEGA,
        eps=EPS,
        mu=MU,
        gl_t01=t,
        gl_w01=w,
        proj_coeffs=np.array([0.1, -0.6, 0.25])[: degree + 1],
    )


def node_tables(args):
    """(value, d/du, weight, points) of every enrichment and every basis piece."""
    t, w, c = args["gl_t01"], args["gl_w01"], args["proj_coeffs"]
    seg_l, seg_r, hs = args["seg_l"], args["seg_r"], args["h_per_seg"]

    def points(s):
        return (1 - t)[:, None] * seg_l[s] + t[:, None] * seg_r[s]

    enrich = []
    for s, origin in zip(args["spec_seg"], args["spec_origin"]):
        tau = t if origin == 0 else 1 - t
        L = np.log(np.maximum(tau, 1e-300))
        P = np.polynomial.polynomial.polyval(tau, c)
        dP = np.polynomial.polynomial.polyval(tau, np.polynomial.polynomial.polyder(c))
        slope = (L + 1 - dP) / hs[s] if origin == 0 else (dP - (L + 1)) / hs[s]
        enrich.append((tau * L - P, slope, w * hs[s], points(s), s))
    pieces = []
    for i in range(len(args["supp_seg_poly"])):
        row = []
        for a, s in enumerate(args["supp_seg_poly"][i]):
            coeff = args["polys_poly"][i, a]
            u = t * hs[s]
            row.append((np.polynomial.polynomial.polyval(u, coeff),
                        np.polynomial.polynomial.polyval(u, np.polynomial.polynomial.polyder(coeff)),
                        w * hs[s], points(s), s, np.any(coeff != 0)))
        pieces.append(row)
    return enrich, pieces


def entry(args, f, g):
    R = np.sqrt(np.sum((f[3][:, None, :] - g[3][None, :, :]) ** 2, axis=-1) + args["a_squared"])
    G = np.exp(-1j * args["k"] * R) / (4 * np.pi * R)
    A = np.einsum("a,b,ab->", f[2] * f[0], g[2] * g[0], G)
    Phi = np.einsum("a,b,ab->", f[2] * f[1], g[2] * g[1], G)
    td = args["td_all"][f[4], g[4]]
    return 1j * args["omega"] * args["mu"] * td * A + Phi / (1j * args["omega"] * args["eps"])


def reference(args):
    enrich, pieces = node_tables(args)
    n_e, n_p = len(enrich), len(pieces)
    Z_pe = np.zeros((n_p, n_e), complex)
    Z_ep = np.zeros((n_e, n_p), complex)
    Z_ee = np.array([[entry(args, f, g) for g in enrich] for f in enrich])
    for i, row in enumerate(pieces):
        for piece in row:
            if not piece[5]:
                continue
            for e, en in enumerate(enrich):
                Z_pe[i, e] += entry(args, piece, en)
                Z_ep[e, i] += entry(args, en, piece)
    return Z_pe, Z_ep, Z_ee


@pytest.mark.parametrize("degree, n_nodes", [(2, 6), (1, 3), (2, 11)])
def test_blocks_match_the_node_sums(degree, n_nodes):
    args = junction(n_nodes, degree)
    for got, want in zip(acc.assemble_Z_enrich(**args), reference(args)):
        assert got.dtype == np.complex128
        assert_close(got, want, 1e-12)


def test_enrichment_block_is_exactly_symmetric_and_pe_ep_are_independent():
    args = junction()
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**args)
    np.testing.assert_array_equal(Z_ee, Z_ee.T)
    assert_close(Z_ep, Z_pe.T, 1e-13)  # td_all is symmetric: equal up to rounding


def test_node_at_the_singular_end_stays_finite():
    args = junction(4)
    args["gl_t01"] = np.array([0.0, 0.3, 0.7, 1.0])
    args["gl_w01"] = np.array([0.1, 0.4, 0.4, 0.1])
    blocks = acc.assemble_Z_enrich(**args)
    assert all(np.all(np.isfinite(b)) for b in blocks)
    for got, want in zip(blocks, reference(args)):
        assert_close(got, want, 1e-12)


def test_swapping_the_origin_mirrors_the_enrichment():
    # Enrichment 3 sits on segment 1 with its singular end at seg_r.  Reversing
    # the segment (swapping its end points, negating its tangent dots) and
    # setting origin 0 describes the same function with the opposite current
    # direction: every coupling of enrichment 3 changes sign, its self term
    # does not.  No polynomial piece may live on segment 1 for this.
    args = junction()
    args["supp_seg_poly"] = np.where(args["supp_seg_poly"] == 1, 3, args["supp_seg_poly"])
    flipped = {key: (value.copy() if isinstance(value, np.ndarray) else value) for key, value in args.items()}
    flipped["seg_l"][1], flipped["seg_r"][1] = args["seg_r"][1], args["seg_l"][1]
    flipped["spec_origin"] = np.array([0, 0, 0, 0])
    flipped["td_all"][1, :] *= -1
    flipped["td_all"][:, 1] *= -1
    sign = np.array([1.0, 1.0, 1.0, -1.0])
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**args)
    M_pe, M_ep, M_ee = acc.assemble_Z_enrich(**flipped)
    assert_close(M_pe, Z_pe * sign[None, :], 1e-13)
    assert_close(M_ep, sign[:, None] * Z_ep, 1e-13)
    assert_close(M_ee, sign[:, None] * Z_ee * sign[None, :], 1e-13)


def test_zero_enrichments_and_zero_pieces():
    args = junction()
    args["spec_seg"] = args["spec_origin"] = np.zeros(0, np.int64)
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**args)
    assert (Z_pe.shape, Z_ep.shape, Z_ee.shape) == ((4, 0), (0, 4), (0, 0))
    args = junction()
    args["polys_poly"][0] = 0.0
    args["supp_seg_poly"][0] = -7  # never read: every piece of basis 0 is zero
    Z_pe, Z_ep, _ = acc.assemble_Z_enrich(**args)
    assert np.all(Z_pe[0] == 0) and np.all(Z_ep[:, 0] == 0)


def test_one_and_two_threads_agree_bit_for_bit(threads):
    args = junction(8)
    threads(1)
    serial = acc.assemble_Z_enrich(**args)
    threads(2)
    parallel = acc.assemble_Z_enrich(**args)
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a, b)


def _with(**changes):
    args = junction()
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "args, error, message",
    [
        (_with(spec_seg=np.zeros((2, 2), np.int64)), ValueError, "incorrect number of dimensions: 2; expected 1"),
        (_with(seg_r=np.zeros(3)), ValueError, "incorrect number of dimensions: 1; expected 2"),
        (_with(polys_poly=np.zeros((4, 3))), ValueError, "incorrect number of dimensions: 2; expected 3"),
        (_with(proj_coeffs=np.zeros((3, 1))), ValueError, "incorrect number of dimensions: 2; expected 1"),
        (_with(spec_origin=np.zeros(3, np.int64)), RuntimeError, "spec_origin must match spec_seg length"),
        (_with(polys_poly=np.zeros((3, 3, 3))), RuntimeError, "polys_poly first two dims must match supp_seg_poly"),
        (_with(gl_w01=np.ones(5)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
        (_with(gl_w01=np.ones(7)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
        (_with(gl_t01=np.zeros(0)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
        (_with(gl_t01=np.zeros(0), gl_w01=np.zeros(0), seg_l=np.zeros((6, 2))), RuntimeError,
         "^the quadrature rule must have at least one node$"),
        # refused even when there is no enrichment to integrate
        (_with(spec_seg=np.zeros(0, np.int64), spec_origin=np.zeros(0, np.int64), gl_t01=np.zeros(0),
               gl_w01=np.zeros(0)), RuntimeError, "^the quadrature rule must have at least one node$"),
        (_with(seg_l=np.zeros((6, 2))), RuntimeError, r"seg_l/seg_r must have shape \(N_seg, 3\)"),
        (_with(seg_r=np.zeros((5, 3))), RuntimeError, r"seg_l/seg_r must have shape \(N_seg, 3\)"),
        (_with(proj_coeffs=np.ones(2)), RuntimeError, r"proj_coeffs length must equal d\+1 \(degree \+ 1\)"),
        (_with(h_per_seg=np.ones(5)), ValueError, r"h_per_seg must have one length per segment"),
        (_with(td_all=np.ones((6, 5))), ValueError, r"td_all must cover the segments"),
        (_with(spec_seg=np.array([0, 2, 6, 1])), ValueError, r"spec_seg entries must lie in 0..N_seg-1"),
        (_with(spec_seg=np.array([0, -1, 4, 1])), ValueError, r"spec_seg entries must lie in 0..N_seg-1"),
        (_with(supp_seg_poly=np.full((4, 3), 6)), ValueError, r"supp_seg_poly entries must lie in 0..N_seg-1"),
        # order: the dimension of a later argument is checked before any extent
        (_with(spec_origin=np.zeros(3, np.int64), gl_w01=np.ones((2, 2))), ValueError, "incorrect number"),
    ],
)
def test_checks_and_messages(args, error, message):
    with pytest.raises(error, match=message):
        acc.assemble_Z_enrich(**args)
