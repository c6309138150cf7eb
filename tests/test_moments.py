"""Full-kernel segment moments (single and swept wavenumbers) and the
same-edge static moments, against NumPy and mpmath evaluations of the
defining integrals."""

import mpmath as mp
import numpy as np
import pytest

from conftest import acc, assert_close, gauss_legendre_01

FOUR_PI = 4.0 * np.pi


# ----------------------------------------------------------------------------
# References straight from the moment formula
#   J[p, q, i, j] = sum_a sum_b (h_i w_a)(h_j w_b) u_a^p u'_b^q exp(-jkR)/(4 pi R)


def reference_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, t, w):
    J = np.zeros((max_d + 1, max_d + 1, len(seg_l_i), len(seg_l_j)), complex)
    for i in range(len(seg_l_i)):
        for j in range(len(seg_l_j)):
            h_i = np.linalg.norm(seg_r_i[i] - seg_l_i[i])
            h_j = np.linalg.norm(seg_r_j[j] - seg_l_j[j])
            x = seg_l_i[i] + np.outer(t, seg_r_i[i] - seg_l_i[i])
            y = seg_l_j[j] + np.outer(t, seg_r_j[j] - seg_l_j[j])
            R = np.sqrt(((x[:, None, :] - y[None, :, :]) ** 2).sum(-1) + a_squared)
            G = np.exp(-1j * k * R) / (FOUR_PI * R)
            for p in range(max_d + 1):
                for q in range(max_d + 1):
                    wa = h_i * w * (h_i * t) ** p
                    wb = h_j * w * (h_j * t) ** q
                    J[p, q, i, j] = wa @ G @ wb
    return J


def random_sets(rng, n_i, n_j):
    seg_l_i = rng.normal(size=(n_i, 3))
    seg_r_i = seg_l_i + 0.4 * rng.normal(size=(n_i, 3))
    seg_l_j = rng.normal(size=(n_j, 3))
    seg_r_j = seg_l_j + 0.4 * rng.normal(size=(n_j, 3))
    return seg_l_i, seg_r_i, seg_l_j, seg_r_j


def straight_edge(n_seg, h):
    ends = np.zeros((n_seg + 1, 3))
    ends[:, 2] = h * np.arange(n_seg + 1)
    return ends[:-1].copy(), ends[1:].copy()


@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp, k", [(1, 3.0), (3, 0.5), (4, 12.0), (8, 40.0), (5, -2.0)])
def test_full_moments_match_the_product_rule(max_d, n_qp, k):
    rng = np.random.default_rng(n_qp)
    sets = random_sets(rng, 5, 4)
    t, w = gauss_legendre_01(n_qp)
    J = acc.seg_seg_full_moments_bspline(*sets, 1e-4, k, max_d, t, w)
    assert J.shape == (max_d + 1, max_d + 1, 5, 4) and J.dtype == np.complex128
    assert_close(J, reference_moments(*sets, 1e-4, k, max_d, t, w), 1e-13)


@pytest.mark.parametrize("n_qp", [2, 3, 8])
def test_long_rows_across_lane_groups_and_batches(n_qp):
    # 150 sources per row: whole groups of eight, a partial last group and,
    # for small rules, several groups per sine/cosine batch.
    rng = np.random.default_rng(30 + n_qp)
    sets = random_sets(rng, 2, 150)
    t, w = gauss_legendre_01(n_qp)
    J = acc.seg_seg_full_moments_bspline(*sets, 1e-4, 6.0, 2, t, w)
    assert_close(J, reference_moments(*sets, 1e-4, 6.0, 2, t, w), 1e-13)
    swept = acc.seg_seg_full_moments_bspline_swept(*sets, 1e-4, [2.0, 6.0], 2, t, w)
    np.testing.assert_array_equal(swept[1], J)


def test_one_node_rule_is_the_midpoint_product():
    rng = np.random.default_rng(3)
    seg_l_i, seg_r_i, seg_l_j, seg_r_j = random_sets(rng, 3, 4)
    a_squared, k = 2e-3, 5.0
    J = acc.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, 2, [0.5], [1.0])
    h_i = np.linalg.norm(seg_r_i - seg_l_i, axis=1)
    h_j = np.linalg.norm(seg_r_j - seg_l_j, axis=1)
    mid_i, mid_j = (seg_l_i + seg_r_i) / 2, (seg_l_j + seg_r_j) / 2
    R = np.sqrt(((mid_i[:, None] - mid_j[None]) ** 2).sum(-1) + a_squared)
    G = np.exp(-1j * k * R) / (FOUR_PI * R)
    for p in range(3):
        for q in range(3):
            expected = np.outer(h_i * (h_i / 2) ** p, h_j * (h_j / 2) ** q) * G
            np.testing.assert_allclose(J[p, q], expected, rtol=1e-14)


@pytest.mark.parametrize("max_d", [1, 2])
def test_swapped_sets_transpose_the_moments(max_d):
    rng = np.random.default_rng(11)
    seg_l_i, seg_r_i, seg_l_j, seg_r_j = random_sets(rng, 4, 6)
    t, w = gauss_legendre_01(6)
    J = acc.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, 1e-5, 7.0, max_d, t, w)
    J_swapped = acc.seg_seg_full_moments_bspline(seg_l_j, seg_r_j, seg_l_i, seg_r_i, 1e-5, 7.0, max_d, t, w)
    assert_close(J_swapped, J.transpose(1, 0, 3, 2), 1e-14)


def test_reversed_segment_keeps_only_the_zeroth_moment():
    rng = np.random.default_rng(5)
    seg_l_i, seg_r_i, seg_l_j, seg_r_j = random_sets(rng, 1, 3)
    t, w = gauss_legendre_01(5)
    args = (1e-4, 4.0, 2, t, w)
    J = acc.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, *args)
    J_rev = acc.seg_seg_full_moments_bspline(seg_r_i, seg_l_i, seg_l_j, seg_r_j, *args)
    assert_close(J_rev[0, 0], J[0, 0], 1e-14)
    assert np.max(np.abs(J_rev[1] - J[1])) > 1e-3 * np.max(np.abs(J[1]))
    # u -> h - u on the observer: J_rev[1] = h J[0] - J[1]
    h = np.linalg.norm(seg_r_i[0] - seg_l_i[0])
    assert_close(J_rev[1], h * J[0] - J[1], 1e-13)


def test_zero_wavenumber_has_zero_imaginary_part():
    rng = np.random.default_rng(8)
    sets = random_sets(rng, 3, 3)
    t, w = gauss_legendre_01(4)
    J = acc.seg_seg_full_moments_bspline(*sets, 1e-4, 0.0, 2, t, w)
    assert np.all(J.imag == 0.0)
    assert_close(J.real, reference_moments(*sets, 1e-4, 0.0, 2, t, w).real, 1e-13)
    Js = acc.seg_seg_full_moments_bspline_swept(*sets, 1e-4, [0.0], 1, t, w)
    assert np.all(Js.imag == 0.0)


@pytest.mark.parametrize("n_i, n_j, n_k", [(0, 3, 2), (3, 0, 2), (0, 0, 1), (2, 3, 0)])
@pytest.mark.parametrize("max_d", [1, 2])
def test_zero_extents(n_i, n_j, n_k, max_d):
    rng = np.random.default_rng(0)
    sets = random_sets(rng, n_i, n_j)
    t, w = gauss_legendre_01(3)
    J = acc.seg_seg_full_moments_bspline(*sets, 1e-4, 1.0, max_d, t, w)
    assert J.shape == (max_d + 1, max_d + 1, n_i, n_j)
    Js = acc.seg_seg_full_moments_bspline_swept(*sets, 1e-4, np.ones(n_k), max_d, t, w)
    assert Js.shape == (n_k, max_d + 1, max_d + 1, n_i, n_j)


def test_eight_nodes_are_accepted():
    rng = np.random.default_rng(1)
    sets = random_sets(rng, 2, 3)
    t, w = gauss_legendre_01(8)
    assert np.all(np.isfinite(acc.seg_seg_full_moments_bspline(*sets, 1e-4, 1.0, 2, t, w)))


def test_coincident_nodes_without_radius_give_non_finite_moments():
    seg_l, seg_r = straight_edge(2, 0.1)
    J = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, 0.0, 1.0, 1, [0.5], [1.0])
    assert not np.isfinite(J[0, 0, 0, 0]) and np.isfinite(J[0, 0, 0, 1])


@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 3, 7, 8])
def test_swept_slices_equal_single_wavenumber_calls(max_d, n_qp):
    rng = np.random.default_rng(21)
    sets = random_sets(rng, 4, 5)
    t, w = gauss_legendre_01(n_qp)
    # More wavenumbers than one internal batch; repeats land in other batch slots.
    k = np.concatenate([np.linspace(0.1, 60.0, 19), [7.5, 7.5, 0.0, -3.0, 7.5]])
    Js = acc.seg_seg_full_moments_bspline_swept(*sets, 1e-4, k, max_d, t, w)
    assert Js.shape == (len(k), max_d + 1, max_d + 1, 4, 5)
    for kk in range(len(k)):
        single = acc.seg_seg_full_moments_bspline(*sets, 1e-4, k[kk], max_d, t, w)
        np.testing.assert_array_equal(Js[kk], single)
    np.testing.assert_array_equal(Js[19], Js[20])
    np.testing.assert_array_equal(Js[19], Js[23])
    assert_close(Js[5], reference_moments(*sets, 1e-4, k[5], max_d, t, w), 1e-13)


@pytest.mark.parametrize("swept", [False, True])
def test_one_and_two_threads_agree_bit_for_bit(threads, swept):
    rng = np.random.default_rng(4)
    sets = random_sets(rng, 37, 29)
    t, w = gauss_legendre_01(5)

    def run():
        if swept:
            return acc.seg_seg_full_moments_bspline_swept(*sets, 1e-4, [1.0, 9.0, 30.0], 2, t, w)
        return acc.seg_seg_full_moments_bspline(*sets, 1e-4, 9.0, 2, t, w)

    threads(1)
    serial = run()
    threads(2)
    np.testing.assert_array_equal(serial, run())


def test_keyword_arguments():
    rng = np.random.default_rng(2)
    l_i, r_i, l_j, r_j = random_sets(rng, 2, 2)
    t, w = gauss_legendre_01(2)
    by_name = acc.seg_seg_full_moments_bspline(
        gl_w=w, gl_t=t, max_d=1, k=2.0, a_squared=1e-4, seg_r_j=r_j, seg_l_j=l_j, seg_r_i=r_i, seg_l_i=l_i)
    np.testing.assert_array_equal(by_name, acc.seg_seg_full_moments_bspline(l_i, r_i, l_j, r_j, 1e-4, 2.0, 1, t, w))
    swept = acc.seg_seg_full_moments_bspline_swept(
        seg_l_i=l_i, seg_r_i=r_i, seg_l_j=l_j, seg_r_j=r_j, a_squared=1e-4, k_array=[2.0], max_d=1, gl_t=t, gl_w=w)
    np.testing.assert_array_equal(swept[0], by_name)


# Bad inputs, in the order the checks run: (changes to good arguments, exception, message)
GOOD = dict(
    seg_l_i=np.zeros((2, 3)), seg_r_i=np.ones((2, 3)), seg_l_j=np.zeros((3, 3)), seg_r_j=np.ones((3, 3)),
    gl_t=[0.5], gl_w=[1.0],
)
DIMENSION = "array has incorrect number of dimensions: "
BAD_INPUTS = [
    (dict(max_d=3, seg_l_i=np.zeros(3)), RuntimeError, "max_d must be 1 or 2 \\(add an explicit template instantiation in _accelerators\\)"),
    (dict(max_d=0), RuntimeError, "max_d must be 1 or 2"),
    (dict(max_d=-1), RuntimeError, "max_d must be 1 or 2"),
    (dict(seg_l_i=np.zeros(3)), ValueError, DIMENSION + "1; expected 2"),
    (dict(seg_r_j=np.zeros((2, 3, 1)), seg_l_i=np.zeros((2, 2))), ValueError, DIMENSION + "3; expected 2"),
    (dict(gl_t=np.zeros((1, 1)), seg_l_i=np.zeros((2, 2))), ValueError, DIMENSION + "2; expected 1"),
    (dict(gl_w=0.5, seg_l_i=np.zeros((2, 2))), ValueError, DIMENSION + "0; expected 1"),
    (dict(seg_l_i=np.zeros((2, 2)), seg_r_i=np.zeros((3, 3))), RuntimeError, "segment endpoint arrays must have shape \\(N, 3\\)"),
    (dict(seg_r_j=np.zeros((3, 4))), RuntimeError, "segment endpoint arrays must have shape \\(N, 3\\)"),
    (dict(seg_r_i=np.zeros((3, 3)), gl_w=[1.0, 2.0]), RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(seg_l_j=np.zeros((4, 3))), RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(gl_w=[1.0, 2.0], gl_t=np.zeros(9)), RuntimeError, "gl_t and gl_w must have matching length"),
    (dict(gl_w=[0.5, 0.5]), RuntimeError, "gl_t and gl_w must have matching length"),
    (dict(gl_t=[], gl_w=[1.0]), RuntimeError, "gl_t and gl_w must have matching length"),
    (dict(gl_t=[], gl_w=[], seg_l_j=np.zeros((4, 3))), RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(gl_t=[], gl_w=[]), RuntimeError, "the quadrature rule must have at least one node$"),
    (dict(gl_t=[], gl_w=[], seg_l_i=np.zeros((0, 3)), seg_r_i=np.zeros((0, 3))), RuntimeError,
     "the quadrature rule must have at least one node$"),
    (dict(gl_t=np.full(9, 0.5), gl_w=np.full(9, 1 / 9)), RuntimeError, "n_qp > 8 not supported \\(scratch buffer size\\)"),
]


@pytest.mark.parametrize("swept", [False, True])
@pytest.mark.parametrize("changes, error, message", BAD_INPUTS)
def test_checks_and_messages(swept, changes, error, message):
    args = dict(GOOD, a_squared=1e-4, max_d=1) | changes
    if swept:
        args["k_array"] = [1.0]
        name = "seg_seg_full_moments_bspline_swept"
    else:
        args["k"] = 1.0
        name = "seg_seg_full_moments_bspline"
    if "max_d must" in message:
        message = name + ": " + message
    with pytest.raises(error, match="^" + message):
        getattr(acc, name)(**args)


def test_swept_checks_wavenumbers_after_the_segments():
    args = dict(GOOD, a_squared=1e-4, max_d=2)
    with pytest.raises(ValueError, match=DIMENSION + "2; expected 1"):
        acc.seg_seg_full_moments_bspline_swept(**args, k_array=np.ones((2, 2)))
    with pytest.raises(ValueError, match=DIMENSION + "1; expected 2"):
        acc.seg_seg_full_moments_bspline_swept(**(args | dict(seg_r_j=np.ones(3))), k_array=np.ones((2, 2)))
    with pytest.raises(ValueError, match=DIMENSION + "2; expected 1"):
        acc.seg_seg_full_moments_bspline_swept(**(args | dict(gl_t=np.ones((1, 1)))), k_array=np.ones((2, 2)))


@pytest.mark.parametrize("name", ["seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_swept"])
def test_degree_must_be_an_integer(name):
    second = dict(k=1.0) if name.endswith("bspline") else dict(k_array=[1.0])
    with pytest.raises(TypeError):
        getattr(acc, name)(**GOOD, a_squared=1e-4, max_d=1.0, **second)
    assert getattr(acc, name)(**GOOD, a_squared=1e-4, max_d=np.int64(2), **second).shape[-4:] == (3, 3, 2, 3)


# ----------------------------------------------------------------------------
# Static moments: (1/(4 pi)) F_pq(m), F_pq(m) = int_0^h int_0^h u^p u'^q
# / sqrt((m h + u' - u)^2 + a^2) du du', against mpmath.


def mp_static(p, q, m, h, a):
    """The double integral, reduced exactly to y = (u' - u)/h with the overlap
    weight W_pq(y) = int s^p (s + y)^q ds, by tanh-sinh quadrature."""
    with mp.workdps(20):
        alpha, m = mp.mpf(a) / h, mp.mpf(m)

        def overlap(y):
            if y >= 0:
                return mp.fsum(mp.binomial(q, k) * y ** (q - k) * (1 - y) ** (p + k + 1) / (p + k + 1) for k in range(q + 1))
            return mp.fsum(mp.binomial(p, k) * (-y) ** (p - k) * (1 + y) ** (q + k + 1) / (q + k + 1) for k in range(p + 1))

        points = {mp.mpf(-1), mp.mpf(0), mp.mpf(1)}
        points |= {y for y in (-m, -m - alpha, -m + alpha, -m - 30 * alpha, -m + 30 * alpha) if -1 < y < 1}
        value = mp.quad(lambda y: overlap(y) / mp.sqrt((m + y) ** 2 + alpha**2), sorted(points))
        return float(mp.mpf(h) ** (p + q + 1) * value / (4 * mp.pi))


@pytest.fixture(scope="module")
def static_tables():
    """(h, a) -> J_static of a 1001-segment edge, D = 2."""
    cache = {}

    def table(h, a):
        if (h, a) not in cache:
            cache[(h, a)] = acc.seg_seg_static_moments_bspline_uniform(h, a, 1001, 2)
        return cache[(h, a)]

    return table


# Near the diagonal (closed forms), at the switch to the offset rule, and far.
STATIC_POINTS = [(0, 1.0), (0, 1e4), (1, 100.0), (-1, 1e4), (2, 1.0), (-2, 1e4), (3, 10.0), (50, 100.0),
                 (-1000, 1.0), (1000, 1e4)]


@pytest.mark.parametrize("m, h_over_a", STATIC_POINTS)
def test_static_moments_against_mpmath(static_tables, m, h_over_a):
    h = 0.05
    J = static_tables(h, h / h_over_a)
    i, j = (0, m) if m >= 0 else (-m, 0)
    for p in range(3):
        for q in range(3):
            reference = mp_static(p, q, m, h, h / h_over_a)
            assert abs(J[p, q, i, j] - reference) <= 1e-13 * abs(reference), (p, q)


def test_static_self_term_closed_form_value():
    # D = 0, h = 1, a = 0.1: F_00(0) = 2 asinh(10) - 2 sqrt(1.01) + 0.2
    J = acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, 1, 0)
    assert J.shape == (1, 1, 1, 1) and J.dtype == np.float64
    expected = (2 * np.arcsinh(10.0) - 2 * np.sqrt(1.01) + 0.2) / FOUR_PI
    assert J[0, 0, 0, 0] == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("max_d", [0, 1, 2])
def test_static_symmetry_and_toeplitz(max_d):
    n = 40
    J = acc.seg_seg_static_moments_bspline_uniform(0.3, 1e-3, n, max_d)
    assert J.shape == (max_d + 1, max_d + 1, n, n)
    np.testing.assert_array_equal(J, J.transpose(1, 0, 3, 2))
    np.testing.assert_array_equal(J[0, 0], J[0, 0].T)
    np.testing.assert_array_equal(J[:, :, 1:, 1:], J[:, :, :-1, :-1])
    assert np.all(J[0, 0] > 0)
    # Far offsets: F_00(m) -> h^2 / (|m| h)
    assert J[0, 0, 0, n - 1] * FOUR_PI == pytest.approx(0.3 / (n - 1), rel=1e-3)


def test_static_degree_slices_agree():
    J2 = acc.seg_seg_static_moments_bspline_uniform(0.2, 1e-3, 7, 2)
    J1 = acc.seg_seg_static_moments_bspline_uniform(0.2, 1e-3, 7, 1)
    J0 = acc.seg_seg_static_moments_bspline_uniform(0.2, 1e-3, 7, 0)
    np.testing.assert_array_equal(J1, J2[:2, :2])
    np.testing.assert_array_equal(J0, J2[:1, :1])


def test_static_plus_regular_part_equals_full_kernel_moments():
    # One straight edge; the product rule is converged for pairs two segments
    # apart or more, so there the split moments must equal the full ones.
    n_seg, h, radius, n_qp = 12, 0.04, 1e-3, 8
    seg_l, seg_r = straight_edge(n_seg, h)
    t, w = gauss_legendre_01(n_qp)
    k = np.array([2.0, 15.0])
    J_full = acc.seg_seg_full_moments_bspline_swept(seg_l, seg_r, seg_l, seg_r, radius**2, k, 2, t, w)
    x = (h * (np.arange(n_seg)[:, None] + t[None, :])).ravel()
    R = np.sqrt((x[:, None] - x[None, :]) ** 2 + radius**2)
    wu_pow = np.stack([np.broadcast_to(h * w * (h * t) ** p, (n_seg, n_qp)) for p in range(3)])
    J_reg = acc.seg_seg_reg_moments_bspline_swept(R, np.ascontiguousarray(wu_pow), k)
    J_static = acc.seg_seg_static_moments_bspline_uniform(h, radius, n_seg, 2)
    far = np.abs(np.subtract.outer(np.arange(n_seg), np.arange(n_seg))) >= 3
    for kk in range(len(k)):
        split = J_static + J_reg[kk]
        scale = np.abs(J_full[kk]).max(axis=(2, 3), keepdims=True)
        error = np.abs(split - J_full[kk]) / scale
        assert error[:, :, far].max() < 1e-12
        # Near the diagonal the product rule misses the nearly singular kernel.
        assert error[0, 0, 0, 0] > 1e-4


@pytest.mark.parametrize(
    "N, max_d, error, message",
    [
        (3, 3, RuntimeError, r"^max_d out of range \[0, 2\]$"),
        (3, -1, RuntimeError, r"^max_d out of range \[0, 2\]$"),
        (0, 3, RuntimeError, r"^max_d out of range"),  # the degree is checked first
        (0, 1, ValueError, r"^vector too long$"),
        (2**62, 2, MemoryError, None),
        (2**64 - 1, 0, MemoryError, None),
        (2**40, 0, MemoryError, None),
    ],
)
def test_static_checks(N, max_d, error, message):
    with pytest.raises(error, match=message):
        acc.seg_seg_static_moments_bspline_uniform(0.1, 1e-3, N, max_d)


@pytest.mark.parametrize("N, max_d", [(-1, 1), (2**64, 1), (3, 1.0)])
def test_static_argument_conversion(N, max_d):
    with pytest.raises(TypeError):
        acc.seg_seg_static_moments_bspline_uniform(0.1, 1e-3, N, max_d)


def test_static_zero_radius_is_singular_only_near_the_diagonal():
    J = acc.seg_seg_static_moments_bspline_uniform(0.1, 0.0, 5, 1)
    assert not np.all(np.isfinite(J[:, :, 0, 0]))
    assert np.all(np.isfinite(J[:, :, 0, 2:]))
