"""Field tables of the three-term sinusoidal basis and the reflection ground.

The references integrate the field of a current I(s') on a thin straight
segment directly: E = -j omega A - grad Phi with the line charge -I'/(j omega)
and the point charges +-I(+-h)/(j omega) at the ends, on the reduced distance
R = sqrt(|r - r'|^2 + a^2), so that grad exp(-jkR)/R = -G (r - r') with
G = (1 + jkR) exp(-jkR)/R^3."""

import re
import warnings

import mpmath
import numpy as np
import pytest
from scipy import integrate

from conftest import CancelCell, acc, assert_close

ETA = 376.730313668
K = 2.0 * np.pi


def gauss_legendre(n):
    return np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))


def current_terms(k, h):
    """(I, dI/ds') of the constant, sine and cosine terms."""
    return [
        (lambda s: 1.0, lambda s: 0.0),
        (lambda s: np.sin(k * s), lambda s: k * np.cos(k * s)),
        (lambda s: np.cos(k * s), lambda s: -k * np.sin(k * s)),
    ]


def reference_field(obs, t_obs, src, t_src, half, a, k, eta):
    """t_obs . E of the three unit terms by adaptive quadrature."""
    obs, t_obs, src, t_src = map(np.asarray, (obs, t_obs, src, t_src))
    d = obs - src
    z = d @ t_src

    def kernels(s):
        r_vec = d - s * t_src
        R = np.sqrt(r_vec @ r_vec + a * a)
        e = np.exp(-1j * k * R)
        return e / R, (1 + 1j * k * R) * e / R**3, t_obs @ r_vec

    # Break points around the foot of the observer, where the kernels peak.
    points = [p for p in (z - 20 * a, z - a, z, z + a, z + 20 * a) if -half < p < half]

    def cquad(f):
        # A part that vanishes by symmetry cannot reach a relative tolerance;
        # the comparison with the kernel judges the accuracy instead.
        opts = dict(points=points or None, limit=400, epsabs=0.0, epsrel=1e-12)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", integrate.IntegrationWarning)
            re = integrate.quad(lambda s: f(s).real, -half, half, **opts)[0]
            im = integrate.quad(lambda s: f(s).imag, -half, half, **opts)[0]
        return re + 1j * im

    c = -1j * eta / (4 * np.pi * k)
    out = []
    for current, slope in current_terms(k, half):
        vector = k * k * (t_obs @ t_src) * cquad(lambda s: current(s) * kernels(s)[0])
        charge = -cquad(lambda s: slope(s) * kernels(s)[1] * kernels(s)[2])
        _, G_plus, proj_plus = kernels(half)
        _, G_minus, proj_minus = kernels(-half)
        ends = current(half) * G_plus * proj_plus - current(-half) * G_minus * proj_minus
        out.append(c * (vector + charge + ends))
    return np.array(out)


def one_pair(obs, t_obs, src, t_src, seg, a, n_nodes, k=K):
    t, w = gauss_legendre(n_nodes)
    tables = acc.sinusoidal_field_tensor(
        [obs], [t_obs], [src], [t_src], [seg], a, k, ETA, t, w)
    return np.array([table[0, 0] for table in tables])


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


# (observer centre, observer tangent, source centre, source tangent, length, radius)
PAIRS = {
    "self": ([0, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 1], 0.1, 1e-3),
    "neighbour": ([0, 0, 0.1], [0, 0, 1], [0, 0, 0], [0, 0, 1], 0.1, 1e-3),
    "near-skew": ([0.03, -0.02, 0.07], unit([1, 2, 2]), [0, 0, 0], unit([0, 1, 3]), 0.1, 1e-3),
    "bent-junction": ([0.025, 0, 0.05], unit([1, 0, 1]), [0, 0, 0], [0, 0, 1], 0.1, 1e-3),
    "far": ([1.7, 0.9, -2.3], unit([3, -1, 1]), [0.1, 0, 0], unit([1, 1, 0]), 0.1, 1e-3),
    "long-segment": ([0.3, 0.2, 0.1], unit([0, 1, 1]), [0, 0, 0], [0, 0, 1], 0.6, 5e-3),
}


@pytest.mark.parametrize("name", PAIRS)
def test_three_terms_match_the_integrated_field(name):
    obs, t_obs, src, t_src, seg, a = PAIRS[name]
    got = one_pair(obs, t_obs, src, t_src, seg, a, n_nodes=48)
    ref = reference_field(obs, t_obs, src, t_src, 0.5 * seg, a, K, ETA)
    scale = np.max(np.abs(ref))
    # The sine and cosine terms are closed forms; the constant term's remainder
    # (exp(-jkR) - 1)/R has a kink of width a under the self pair, so its rule
    # converges there only as 1/Q^2.
    const_tol = 1e-6 if name == "self" else 1e-12
    assert abs(got[0] - ref[0]) <= const_tol * scale, (got, ref)
    assert abs(got[1] - ref[1]) <= 1e-12 * scale, (got, ref)
    assert abs(got[2] - ref[2]) <= 1e-12 * scale, (got, ref)


@pytest.mark.parametrize("n_nodes, tol", [(4, 2e-4), (8, 5e-5), (16, 1e-5)])
def test_short_rule_suffices_for_the_self_term(n_nodes, tol):
    # Only the smooth remainder is left to the quadrature; the 1/R part is exact.
    obs, t_obs, src, t_src, seg, a = PAIRS["self"]
    ref = reference_field(obs, t_obs, src, t_src, 0.5 * seg, a, K, ETA)
    got = one_pair(obs, t_obs, src, t_src, seg, a, n_nodes)
    assert abs(got[0] - ref[0]) <= tol * abs(ref[0])


@pytest.mark.parametrize("n_nodes", [1, 3])
def test_self_pair_is_the_axial_field_at_the_wire_surface(n_nodes):
    h, a = 0.05, 1e-3
    got = one_pair([0, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 1], 2 * h, a, n_nodes)
    # The line integral of exp(-jkR)/R over s' in [-h, h]: the static part
    # 2 asinh(h/a) in closed form, the remainder (exp(-jkR) - 1)/R by the rule.
    t, w = gauss_legendre(n_nodes)
    R_nodes = np.hypot(a, h * t)
    line = 2 * np.arcsinh(h / a) + h * np.sum(w * np.expm1(-1j * K * R_nodes) / R_nodes)
    R = np.hypot(a, h)
    G = (1 + 1j * K * R) * np.exp(-1j * K * R) / R**3
    expected = -1j * ETA / (4 * np.pi * K) * (K**2 * line - 2 * h * G)
    assert abs(got[0] - expected) <= 1e-13 * abs(expected)


def test_perpendicular_bisector_symmetries():
    src, t_src, seg, a = [0, 0, 0], [0, 0, 1], 0.2, 1e-3
    obs = [0.3, 0.0, 0.0]
    axial = one_pair(obs, [0, 0, 1], src, t_src, seg, a, 8)
    radial = one_pair(obs, [1, 0, 0], src, t_src, seg, a, 8)
    scale = np.max(np.abs(np.concatenate([axial, radial])))
    # Odd current: no axial field; even currents: no radial field.
    assert abs(axial[1]) <= 1e-14 * scale
    assert abs(radial[0]) <= 1e-14 * scale and abs(radial[2]) <= 1e-14 * scale
    assert abs(radial[1]) > 1e-3 * scale
    assert abs(axial[0]) > 1e-3 * scale and abs(axial[2]) > 1e-3 * scale


def random_segments(rng, n, spread=1.0):
    centers = rng.uniform(-spread, spread, (n, 3))
    tangents = rng.normal(size=(n, 3))
    tangents /= np.linalg.norm(tangents, axis=1)[:, None]
    return centers, tangents, rng.uniform(0.05, 0.15, n)


def test_reversed_source_tangent_flips_the_even_terms():
    rng = np.random.default_rng(3)
    centers, tangents, seg = random_segments(rng, 7)
    t, w = gauss_legendre(8)
    forward = acc.sinusoidal_field_tensor(centers, tangents, centers, tangents, seg, 1e-3, K, ETA, t, w)
    backward = acc.sinusoidal_field_tensor(centers, tangents, centers, -tangents, seg, 1e-3, K, ETA, t, w)
    for table, sign in zip(range(3), (-1, 1, -1)):
        assert_close(backward[table], sign * forward[table], rtol=1e-12)


@pytest.mark.parametrize("theta", [0.0, 0.4, np.pi / 2, 2.5])
def test_far_field_of_the_constant_term_is_a_short_dipole(theta):
    h, r = 0.001, 1.3
    obs = r * np.array([np.sin(theta), 0.0, np.cos(theta)])
    r_hat = unit(obs)
    theta_hat = np.array([np.cos(theta), 0.0, -np.sin(theta)])
    got_r = one_pair(obs, r_hat, [0, 0, 0], [0, 0, 1], 2 * h, 1e-5, 8)[0]
    got_theta = one_pair(obs, theta_hat, [0, 0, 0], [0, 0, 1], 2 * h, 1e-5, 8)[0]
    # Hertzian dipole of moment I l = 2h (e.g. Balanis, Antenna Theory, 4-10);
    # the finite length shows up as O((kh)^2).
    kr, il = K * r, 2 * h
    e = np.exp(-1j * kr)
    E_r = ETA * il * np.cos(theta) / (2 * np.pi * r**2) * (1 + 1 / (1j * kr)) * e
    E_theta = 1j * ETA * K * il * np.sin(theta) / (4 * np.pi * r) * (
        1 + 1 / (1j * kr) - 1 / kr**2) * e
    scale = max(abs(E_r), abs(E_theta))
    assert abs(got_r - E_r) <= 2e-5 * scale
    assert abs(got_theta - E_theta) <= 2e-5 * scale


# ---------------------------------------------------------------------------
# Reflection coefficients and the reflection-ground tables
# ---------------------------------------------------------------------------


def mp_fresnel(eps_t, c):
    """The coefficients in 50-digit arithmetic (principal square root)."""
    with mpmath.workdps(50):
        eps = mpmath.mpc(eps_t.real, eps_t.imag)
        c = mpmath.mpf(c)
        s = mpmath.sqrt(eps - (1 - c * c))
        return complex((c * eps - s) / (c * eps + s)), complex((c - s) / (c + s))


def coefficient_probe(eps_t, cos_th):
    """(rho_v, rho_h) per entry of cos_th, read back from the reflection tables.

    Horizontal observer tangents t and p_hat = t make E_p = E_t when
    tn_p = t . s_n, so tm_p = 0 gives rho_v E_t and tm_p = 1 gives -rho_h E_t."""
    cos_th = np.atleast_1d(np.asarray(cos_th, float))
    n = cos_th.size
    obs = np.array([[0.2 * i, 0.3, 0.4] for i in range(n)])
    t_obs = np.tile(unit([1.0, 2.0, 0.0]), (n, 1))
    src = np.array([[0.1, -0.2, -0.5]])
    t_src = np.array([unit([0.3, 0.5, 1.0])])
    t, w = gauss_legendre(6)
    args = (obs, t_obs, src, t_src, [0.1], 1e-3, K, ETA, t, w)
    free = acc.sinusoidal_field_tensor(*args)[0][:, 0]
    px = np.full((n, 1), t_obs[0, 0])
    py = np.full((n, 1), t_obs[0, 1])
    tn_p = (t_obs @ t_src[0])[:, None]
    cos_tab = cos_th[:, None]
    v = acc.sinusoidal_field_tensor_refl(*args, cos_tab, px, py, np.zeros((n, 1)), tn_p, eps_t)
    h = acc.sinusoidal_field_tensor_refl(*args, cos_tab, px, py, np.ones((n, 1)), tn_p, eps_t)
    return v[0][:, 0] / free, -h[0][:, 0] / free


REFERENCE_TABLE = [
    # (eps_t, c, rho_v, rho_h)
    pytest.param(4.0, 1.0, 1 / 3, -1 / 3, id="normal-incidence-4"),
    pytest.param(9 - 3j, 1.0, (np.sqrt(9 - 3j) - 1) / (np.sqrt(9 - 3j) + 1),
                 -(np.sqrt(9 - 3j) - 1) / (np.sqrt(9 - 3j) + 1), id="normal-incidence-lossy"),
    pytest.param(4.0, 0.0, -1.0, -1.0, id="grazing"),
    pytest.param(15 - 80j, 0.0, -1.0, -1.0, id="grazing-lossy"),
    pytest.param(1.0, 0.5, 0.0, 0.0, id="no-contrast"),
    pytest.param(1e9, 0.7, 1.0, -1.0, id="near-perfect-conductor"),
]


@pytest.mark.parametrize("eps_t, c, rho_v, rho_h", REFERENCE_TABLE)
def test_reflection_coefficients_reference_table(eps_t, c, rho_v, rho_h):
    got_v, got_h = coefficient_probe(eps_t, c)
    tol = 1e-4 if abs(eps_t) > 1e6 else 1e-14  # the conductor limit is approached as 1/sqrt(eps_t)
    assert abs(got_v[0] - rho_v) <= tol and abs(got_h[0] - rho_h) <= tol


@pytest.mark.parametrize("eps_t", [4.0, 15 - 0.8j, 3 + 40j, 0.2 - 0.01j, 81 - 6000j, 1e-3 + 0j,
                                   1e305 + 1e305j, -1e305 - 1e300j])
def test_reflection_coefficients_match_the_formula_in_high_precision(eps_t):
    cos_th = np.array([0.0, 0.05, 0.3, 0.5, 0.8, 0.999, 1.0])
    got_v, got_h = coefficient_probe(eps_t, cos_th)
    for c, v, h in zip(cos_th, got_v, got_h):
        ref_v, ref_h = mp_fresnel(complex(eps_t), c)
        assert abs(v - ref_v) <= 1e-13 * max(1.0, abs(ref_v)), (c, v, ref_v)
        assert abs(h - ref_h) <= 1e-13 * max(1.0, abs(ref_h)), (c, h, ref_h)


@pytest.mark.parametrize("eps_t, c", [(1.0, 0.0), (0.0, 1.0)])
def test_vanishing_divisor_gives_non_finite_entries_without_error(eps_t, c):
    rho_v, _ = coefficient_probe(eps_t, c)
    assert not np.isfinite(rho_v[0])


def test_lossy_ground_keeps_the_principal_branch():
    # Im(eps_t) < 0: the refracted root has Im s < 0 and Re s > 0, |rho_h| < 1.
    _, rho_h = coefficient_probe(10 - 5j, 0.3)
    assert abs(rho_h[0]) < 1.0
    c = 0.3
    s = (c - rho_h[0] * c) / (1 + rho_h[0])  # invert rho_h = (c - s)/(c + s)
    assert s.real > 0 and s.imag < 0


@pytest.mark.parametrize("imag_sign", [1.0, -1.0])
def test_signed_zero_selects_the_side_of_the_branch_cut(imag_sign):
    # eps_t - sin^2 is negative real: s = +j sqrt|q| for Im = +0, -j sqrt|q| for -0.
    eps_t, c = complex(0.1, imag_sign * 0.0), 0.5
    q = 0.1 - 0.75
    s = 1j * imag_sign * np.sqrt(-q)
    rho_v, rho_h = coefficient_probe(eps_t, c)
    assert abs(rho_h[0] - (c - s) / (c + s)) <= 1e-14
    assert abs(rho_v[0] - (c * eps_t - s) / (c * eps_t + s)) <= 1e-14
    assert np.sign(rho_h[0].imag) == -imag_sign


def ground_geometry(rng, n_obs, n_src):
    """Observers above z = 0, mirrored sources, and consistent incidence tables."""
    obs, t_obs, _ = random_segments(rng, n_obs)
    src, t_src, seg = random_segments(rng, n_src)
    obs[:, 2] += 1.5
    src[:, 2] += 1.5
    image = src * [1, 1, -1]
    t_image = t_src * [-1, -1, 1]  # the image current of a horizontal element reverses
    d = obs[:, None, :] - image[None, :, :]
    cos_th = d[..., 2] / np.linalg.norm(d, axis=2)
    horizontal = np.hypot(d[..., 0], d[..., 1])
    px, py = -d[..., 1] / horizontal, d[..., 0] / horizontal
    tm_p = t_obs[:, None, 0] * px + t_obs[:, None, 1] * py
    tn_p = t_image[None, :, 0] * px + t_image[None, :, 1] * py
    return (obs, t_obs, image, t_image, seg), (cos_th, px, py, tm_p, tn_p)


def test_very_good_conductor_approaches_the_perfect_image():
    rng = np.random.default_rng(11)
    segs, tables = ground_geometry(rng, 5, 6)
    t, w = gauss_legendre(8)
    image = acc.sinusoidal_field_tensor(*segs, 1e-3, K, ETA, t, w)
    refl = acc.sinusoidal_field_tensor_refl(*segs, 1e-3, K, ETA, t, w, *tables, 1e12)
    for got, ref in zip(refl, image):
        assert_close(got, ref, rtol=1e-5)


def test_dyad_against_the_free_field_tables():
    # With a constant p_hat = x: E_p is the free table seen by x-directed observers.
    rng = np.random.default_rng(12)
    (obs, t_obs, src, t_src, seg), (cos_th, *_) = ground_geometry(rng, 4, 5)
    t, w = gauss_legendre(6)
    args = (src, t_src, seg, 1e-3, K, ETA, t, w)
    free_t = acc.sinusoidal_field_tensor(obs, t_obs, *args)
    free_p = acc.sinusoidal_field_tensor(obs, np.tile([1.0, 0, 0], (4, 1)), *args)
    px, py = np.ones((4, 5)), np.zeros((4, 5))
    tm_p = np.tile(t_obs[:, :1], (1, 5))
    tn_p = np.tile(t_src[:, 0], (4, 1))
    for eps_t, cos_tab in [(4.0, np.zeros((4, 5))), (12 - 7j, cos_th)]:
        refl = acc.sinusoidal_field_tensor_refl(obs, t_obs, *args, cos_tab, px, py, tm_p, tn_p, eps_t)
        coeffs = np.array([[mp_fresnel(complex(eps_t), c) for c in row] for row in cos_tab])
        rho_v, rho_h = coeffs[..., 0], coeffs[..., 1]
        for got, e_t, e_p in zip(refl, free_t, free_p):
            assert_close(got, rho_v * e_t - (rho_v + rho_h) * tm_p * e_p, rtol=1e-13)


def test_no_contrast_reflects_nothing():
    rng = np.random.default_rng(13)
    segs, tables = ground_geometry(rng, 4, 4)
    t, w = gauss_legendre(6)
    image = acc.sinusoidal_field_tensor(*segs, 1e-3, K, ETA, t, w)
    refl = acc.sinusoidal_field_tensor_refl(*segs, 1e-3, K, ETA, t, w, *tables, 1.0)
    for got, ref in zip(refl, image):
        assert np.max(np.abs(got)) <= 1e-14 * np.max(np.abs(ref))


# ---------------------------------------------------------------------------
# Messages, conversion, cancellation, threads
# ---------------------------------------------------------------------------


def free_args(m=3, n=4, q=3):
    rng = np.random.default_rng(21)
    obs, t_obs, _ = random_segments(rng, m)
    src, t_src, seg = random_segments(rng, n)
    t, w = gauss_legendre(q)
    return dict(obs_centers=obs, obs_tangents=t_obs, src_centers=src, src_tangents=t_src,
                seg_h=seg, a=1e-3, k=K, eta=ETA, gl_t=t, gl_w=w)


def refl_args(m=3, n=4, q=3):
    args = free_args(m, n, q)
    tables = {name: np.full((m, n), 0.5) for name in ("cos_th", "px", "py", "tm_p", "tn_p")}
    return args | tables | dict(eps_t=4 - 1j)


SHAPE_MESSAGE = "center/tangent arrays must have shape (N, 3)"
OBS_MESSAGE = "obs_centers and obs_tangents must have matching N"
SRC_MESSAGE = "src arrays must all have matching N"
RULE_MESSAGE = "gl_t and gl_w must have matching length"
EMPTY_RULE_MESSAGE = "the quadrature rule must have at least one node"
TABLE_MESSAGE = "refl tables must all have shape (M_obs, N_src)"

BAD_INPUTS = [
    pytest.param(dict(obs_tangents=np.zeros((3, 2))), RuntimeError, SHAPE_MESSAGE, id="obs-tangents-2-cols"),
    pytest.param(dict(src_centers=np.zeros((4, 4))), RuntimeError, SHAPE_MESSAGE, id="src-centers-4-cols"),
    pytest.param(dict(obs_tangents=np.zeros((2, 3))), RuntimeError, OBS_MESSAGE, id="obs-rows"),
    pytest.param(dict(seg_h=np.ones(5)), RuntimeError, SRC_MESSAGE, id="seg-h-n-plus-1"),
    pytest.param(dict(src_tangents=np.zeros((3, 3))), RuntimeError, SRC_MESSAGE, id="src-tangent-rows"),
    pytest.param(dict(gl_t=np.zeros(3), gl_w=np.zeros(2)), RuntimeError, RULE_MESSAGE, id="rule-lengths"),
    pytest.param(dict(gl_t=np.zeros(3), gl_w=np.zeros(4)), RuntimeError, RULE_MESSAGE, id="rule-extra-weight"),
    pytest.param(dict(gl_t=np.zeros(0)), RuntimeError, RULE_MESSAGE, id="rule-weights-only"),
    pytest.param(dict(gl_t=np.zeros(0), gl_w=np.zeros(0)), RuntimeError, EMPTY_RULE_MESSAGE, id="rule-empty"),
    pytest.param(dict(src_centers=np.zeros((0, 3)), src_tangents=np.zeros((0, 3)), seg_h=np.zeros(0),
                      gl_t=np.zeros(0), gl_w=np.zeros(0)), RuntimeError, EMPTY_RULE_MESSAGE,
                 id="rule-empty-no-sources"),
    pytest.param(dict(seg_h=np.ones(5), gl_t=np.zeros(0), gl_w=np.zeros(0)), RuntimeError, SRC_MESSAGE,
                 id="segments-before-rule"),
    pytest.param(dict(obs_centers=np.zeros(3)), ValueError,
                 "array has incorrect number of dimensions: 1; expected 2", id="obs-rank"),
    pytest.param(dict(seg_h=np.zeros((4, 1))), ValueError,
                 "array has incorrect number of dimensions: 2; expected 1", id="seg-h-rank"),
    # Shape checks run in order: the column check wins over the row check.
    pytest.param(dict(obs_tangents=np.zeros((2, 2))), RuntimeError, SHAPE_MESSAGE, id="check-order"),
]


@pytest.mark.parametrize("bad, error, message", BAD_INPUTS)
@pytest.mark.parametrize("function", ["free", "refl"])
def test_bad_inputs_are_refused(function, bad, error, message):
    kernel, args = ((acc.sinusoidal_field_tensor, free_args()) if function == "free"
                    else (acc.sinusoidal_field_tensor_refl, refl_args()))
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        kernel(**(args | bad))


@pytest.mark.parametrize("table", ["cos_th", "px", "py", "tm_p", "tn_p"])
@pytest.mark.parametrize("shape", [(3, 5), (4, 4), (12,), (3, 4, 1)])
def test_ground_tables_must_match_the_pair_shape(table, shape):
    with pytest.raises(RuntimeError, match=f"^{re.escape(TABLE_MESSAGE)}$"):
        acc.sinusoidal_field_tensor_refl(**(refl_args() | {table: np.zeros(shape)}))


def test_rule_is_checked_before_the_ground_tables():
    with pytest.raises(RuntimeError, match=f"^{re.escape(EMPTY_RULE_MESSAGE)}$"):
        acc.sinusoidal_field_tensor_refl(**(refl_args() | dict(gl_t=[], gl_w=[], cos_th=np.zeros((1, 1)))))


def test_keyword_and_positional_calls_agree():
    args = refl_args()
    positional = acc.sinusoidal_field_tensor_refl(*args.values())
    keywords = acc.sinusoidal_field_tensor_refl(**dict(reversed(args.items())))
    for p, q in zip(positional, keywords):
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize("m, n", [(0, 4), (0, 0)])
@pytest.mark.parametrize("function", ["free", "refl"])
def test_empty_results_return_normally_even_with_a_set_cell(function, m, n):
    cell = CancelCell(1)
    if function == "free":
        result = acc.sinusoidal_field_tensor(**free_args(m, n), cancel_flag=cell.address)
    else:
        result = acc.sinusoidal_field_tensor_refl(**refl_args(m, n), cancel_flag=cell.address)
    assert isinstance(result, tuple) and len(result) == 3
    assert all(table.shape == (m, n) and table.dtype == np.complex128 for table in result)


@pytest.mark.parametrize("function", ["free", "refl"])
def test_rows_without_sources_are_still_polled(function):
    # The parallel index is the observer row: with rows to walk, a set cell aborts.
    cell = CancelCell(1)
    kernel, args = ((acc.sinusoidal_field_tensor, free_args(3, 0)) if function == "free"
                    else (acc.sinusoidal_field_tensor_refl, refl_args(3, 0)))
    with pytest.raises(acc.AcceleratorAborted):
        kernel(**args, cancel_flag=cell.address)
    cell.set(0)
    assert all(table.shape == (3, 0) for table in kernel(**args, cancel_flag=cell.address))


@pytest.mark.parametrize("function", ["free", "refl"])
def test_preset_cell_aborts_and_cleared_cell_computes(function):
    kernel, args = ((acc.sinusoidal_field_tensor, free_args()) if function == "free"
                    else (acc.sinusoidal_field_tensor_refl, refl_args()))
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        kernel(**args, cancel_flag=cell.address)
    cell.set(0)
    expected = kernel(**args)
    for got, ref in zip(kernel(**args, cancel_flag=cell.address), expected):
        np.testing.assert_array_equal(got, ref)


def test_cell_set_from_another_thread_stops_a_long_call():
    # Many quadrature nodes make each observer row long while the result stays small.
    # (about 3e8 node evaluations: far longer than the delay on any machine)
    args = free_args(m=600, n=400) | dict(gl_t=np.linspace(-1, 1, 1200), gl_w=np.full(1200, 2 / 1200))
    cell = CancelCell()
    setter = cell.set_after(0.02)
    try:
        with pytest.raises(acc.AcceleratorAborted):
            acc.sinusoidal_field_tensor(**args, cancel_flag=cell.address)
    finally:
        setter.join()


@pytest.mark.parametrize("function", ["free", "refl"])
def test_one_thread_equals_two_threads_bit_for_bit(threads, function):
    kernel, args = ((acc.sinusoidal_field_tensor, free_args(37, 29, 7)) if function == "free"
                    else (acc.sinusoidal_field_tensor_refl, refl_args(37, 29, 7)))
    threads(1)
    one = kernel(**args)
    threads(2)
    two = kernel(**args)
    for p, q in zip(one, two):
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize("function", ["free", "refl"])
def test_each_entry_depends_only_on_its_pair(function):
    # Source slices give the same entries as the whole call, bit for bit.
    m, n = 3, 600
    args = free_args(m, n, 5) if function == "free" else refl_args(m, n, 5)
    if function == "refl":
        rng = np.random.default_rng(8)
        for name in ("cos_th", "px", "py", "tm_p", "tn_p"):
            args[name] = rng.uniform(0.0, 1.0, (m, n))
    kernel = acc.sinusoidal_field_tensor if function == "free" else acc.sinusoidal_field_tensor_refl
    whole = kernel(**args)
    for cols in (slice(0, 1), slice(250, 530), slice(511, 600)):
        part = dict(args, src_centers=args["src_centers"][cols], src_tangents=args["src_tangents"][cols],
                    seg_h=args["seg_h"][cols])
        if function == "refl":
            part |= {name: args[name][:, cols] for name in ("cos_th", "px", "py", "tm_p", "tn_p")}
        for w, p in zip(whole, kernel(**part)):
            np.testing.assert_array_equal(w[:, cols], p)
