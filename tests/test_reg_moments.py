"""Swept moments of the regular part (exp(-jkR) - 1)/(4 pi R) of the Green's
function, against a NumPy evaluation of the defining sum."""

import numpy as np
import pytest

from conftest import acc, assert_close, gauss_legendre_01

FOUR_PI = 4.0 * np.pi


def straight_edge(n_seg, n_qp, n_d, length=0.5, radius=1e-3):
    """R table and weight-folded powers of a straight uniform edge."""
    h = length / n_seg
    t, w = gauss_legendre_01(n_qp)
    u = h * t
    x = (np.arange(n_seg)[:, None] * h + u[None, :]).ravel()
    R = np.sqrt((x[:, None] - x[None, :]) ** 2 + radius**2)
    wu_pow = np.stack([np.broadcast_to(h * w * u**p, (n_seg, n_qp)) for p in range(n_d)])
    return R, np.ascontiguousarray(wu_pow)


def reference(R, wu_pow, k_array):
    n_d, n_seg, n_qp = wu_pow.shape
    G = (np.exp(-1j * np.multiply.outer(k_array, R)) - 1.0) / (FOUR_PI * R)
    G = G.reshape(len(k_array), n_seg, n_qp, n_seg, n_qp)
    return np.einsum("piq,kiqjr,Pjr->kpPij", wu_pow, G, wu_pow)


@pytest.mark.parametrize("n_seg, n_qp, n_d", [(7, 4, 3), (5, 1, 1), (4, 8, 8), (9, 3, 2)])
def test_matches_the_defining_sum(n_seg, n_qp, n_d):
    R, wu_pow = straight_edge(n_seg, n_qp, n_d)
    k = np.array([0.3, 2 * np.pi, 40.0, -5.0])
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    assert J.shape == (len(k), n_d, n_d, n_seg, n_seg)
    for kk in range(len(k)):
        assert_close(J[kk], reference(R, wu_pow, k[kk : kk + 1])[0], 1e-13)


def test_general_geometry_and_weights():
    rng = np.random.default_rng(7)
    n_seg, n_qp, n_d = 6, 3, 3
    R = rng.uniform(0.01, 3.0, (n_seg * n_qp, n_seg * n_qp))
    wu_pow = rng.normal(size=(n_d, n_seg, n_qp))
    k = rng.uniform(0, 30, 37)  # more wavenumbers than one internal batch
    assert_close(acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k), reference(R, wu_pow, k), 1e-13)


def test_zero_wavenumber_gives_exact_zeros():
    R, wu_pow = straight_edge(5, 4, 3)
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, [0.0])
    assert np.all(J.real == 0.0) and np.all(J.imag == 0.0)


def test_small_kr_limit():
    # Re G_reg -> -k^2 R/(8 pi), Im G_reg -> -k/(4 pi) as kR -> 0.
    R, wu_pow = straight_edge(3, 2, 1)
    k = 1e-6
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, [k])[0, 0, 0]
    total_weight = np.outer(wu_pow[0].sum(axis=1), wu_pow[0].sum(axis=1))
    np.testing.assert_allclose(J.imag, -k / FOUR_PI * total_weight, rtol=1e-9)
    assert np.all(np.abs(J.real) < 1e-6 * np.abs(J.imag))


def test_one_and_two_threads_agree_bit_for_bit(threads):
    R, wu_pow = straight_edge(33, 4, 3)
    k = np.linspace(1.0, 20.0, 5)
    threads(1)
    serial = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    threads(2)
    parallel = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    np.testing.assert_array_equal(serial, parallel)


@pytest.mark.parametrize(
    "shape_R, shape_w, n_k, expected",
    [
        ((0, 0), (3, 0, 4), 2, (2, 3, 3, 0, 0)),
        ((8, 8), (2, 4, 2), 0, (0, 2, 2, 4, 4)),
        ((10, 10), (0, 5, 2), 1, (1, 0, 0, 5, 5)),
    ],
)
def test_zero_extents(shape_R, shape_w, n_k, expected):
    J = acc.seg_seg_reg_moments_bspline_swept(np.ones(shape_R), np.ones(shape_w), np.ones(n_k))
    assert J.shape == expected
    if J.size:
        assert np.all(J == 0)


def test_zero_distance_gives_nan_without_error():
    R, wu_pow = straight_edge(2, 2, 1)
    R[0, 0] = 0.0
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, [1.0])
    assert np.isnan(J[0, 0, 0, 0, 0])
    assert np.all(np.isfinite(J[0, 0, 0, 1, :]))


@pytest.mark.parametrize(
    "shape_R, shape_w, message",
    [
        ((8, 9), (1, 4, 2), r"R must be \(N\*n_qp, N\*n_qp\) consistent with wu_pow \(n_d, N, n_qp\)"),
        ((9, 8), (1, 4, 2), r"R must be \(N\*n_qp, N\*n_qp\)"),
        ((8, 8), (9, 4, 2), r"n_d too large \(max_d must be <= 7\)"),
        ((18, 18), (1, 2, 9), r"n_qp too large \(n_qp\^2 must be <= 64\)"),
        ((18, 18), (9, 2, 9), r"n_d too large"),  # n_d is checked before n_qp
        ((0, 0), (1, 0, 2**40), r"n_qp too large"),  # no overflow in the checks
        # n_qp = 0, an empty rule, with and without segments
        ((0, 0), (2, 4, 0), r"the quadrature rule must have at least one node$"),
        ((0, 0), (2, 0, 0), r"the quadrature rule must have at least one node$"),
        ((8, 8), (2, 4, 0), r"R must be \(N\*n_qp, N\*n_qp\)"),  # R is checked first
        ((0, 0), (9, 4, 0), r"n_d too large"),
    ],
)
def test_checks_and_messages(shape_R, shape_w, message):
    with pytest.raises(RuntimeError, match=message):
        acc.seg_seg_reg_moments_bspline_swept(np.ones(shape_R), np.ones(shape_w), [1.0])


def test_limits_are_inclusive():
    R, wu_pow = straight_edge(2, 8, 8)
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, [1.0])
    assert J.shape == (1, 8, 8, 2, 2) and np.all(np.isfinite(J))
