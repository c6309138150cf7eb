"""Six Sommerfeld integrals and the cylindrical functions under them."""

import json
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy import special

from conftest import CancelCell, acc

TWO_PI = 2 * np.pi
LOSSY = 13 - 5.4j
REFERENCE = json.loads((Path(__file__).parent / "data" / "sommerfeld_six_reference.json").read_text())
PROBE = Path(acc.__file__).parent / "sommerfeld_probe"


def worst_relative(got, ref):
    """Largest error over the six integrals of a node, against the largest of them."""
    return np.max(np.abs(got - ref)) / np.max(np.abs(ref))


# ---------------------------------------------------------------------------
# Cylindrical functions, through the native probe


needs_probe = pytest.mark.skipif(not PROBE.exists(), reason="native probe is built beside the module only in a build tree")


def probe(xs):
    text = "\n".join(f"{float(np.real(x))!r} {float(np.imag(x))!r}" for x in xs)
    out = subprocess.run([str(PROBE), "cylinder"], input=text, capture_output=True, text=True, check=True).stdout
    values = np.atleast_2d(np.array([line.split() for line in out.splitlines()], float))
    c = np.empty((values.shape[0], values.shape[1] // 2), complex)
    c.real, c.imag = values[:, 0::2], values[:, 1::2]
    names = ["j0", "j1x", "y0", "y1", "h01", "h02", "h11", "h12", "bj0", "bj1", "bh0", "bh1",
             "vj0", "vj1", "vh0", "vh1"]
    return {name: c[:, i] for i, name in enumerate(names)}


def rel(a, b):
    return np.abs(a - b) / np.abs(b)


@needs_probe
def test_real_arguments_reproduce_tables_and_zero_is_exact():
    f = probe([1 + 0j, 0j])
    assert f["j0"][0] == pytest.approx(0.7651976865579666, rel=1e-15)
    assert f["j1x"][0] == pytest.approx(0.44005058574493355, rel=1e-15)
    assert f["y0"][0] == pytest.approx(0.08825696421567696, rel=1e-14)
    assert f["y1"][0] == pytest.approx(-0.7812128213002887, rel=1e-14)
    assert (f["j0"][1], f["j1x"][1]) == (1.0, 0.5)


SERIES_SIDE = [1 + 0j, 5 - 3j, 0.3 + 0.1j, 11 + 5j, 12 + 0j, 8.4 - 8.5j, -6 - 2j]
ASYMPTOTIC_SIDE = [12.000001 + 0j, 20 - 2j, 30 + 10j, 11.5 + 5.5j, 9 - 9j, 150 - 40j, -9 - 9j]


def hankel_scale(x):
    """In the lower half plane H^(2) is J - iY with |J| ~ e^|Im x| >> |H^(2)|: the
    series there is accurate against |J|, which is what the integrals need."""
    return np.maximum(np.abs(special.hankel2(0, x)), np.abs(special.jv(0, x)))


@needs_probe
@pytest.mark.parametrize("x", SERIES_SIDE + ASYMPTOTIC_SIDE)
def test_pair_against_scipy(x):
    f = probe([x])
    tol = 1e-10 if abs(x) < 14 else 1e-13  # the expansion's smallest term limits it near 12
    if x.real >= 0:  # the J form's contour stays in the right half plane
        assert rel(f["bj0"][0], special.jv(0, x)) < tol
        assert rel(f["bj1"][0], special.jv(1, x) / x) < tol
    scale = hankel_scale(x)
    assert abs(f["bh0"][0] - special.hankel2(0, x) / 2) < tol * scale
    assert abs(f["bh1"][0] - special.hankel2(1, x) / (2 * x)) < tol * scale / abs(x)
    if abs(x) <= 12:
        assert rel(f["y0"][0], special.yv(0, x)) < 1e-10 and rel(f["y1"][0], special.yv(1, x)) < 1e-10
    elif x.real >= 0:
        for order in (0, 1):
            assert rel(f[f"h{order}1"][0], special.hankel1(order, x)) < tol
            assert rel(f[f"h{order}2"][0], special.hankel2(order, x)) < tol


@needs_probe
@pytest.mark.parametrize("angle", [0.0, np.angle(11 + 5j), -0.7, -2.3])
def test_branches_meet_at_the_switch(angle):
    """|x| = 12 takes the series, just above the expansion; both agree to ~1e-10
    (against |J0| below the real axis, as above)."""
    at, above = 12 * np.exp(1j * angle), np.nextafter(12, 13) * np.exp(1j * angle)
    f = probe([at, above])
    series_h0 = (f["j0"][0] - 1j * f["y0"][0]) / 2
    assert abs(f["bh0"][0] - series_h0) <= 1e-11 * hankel_scale(at)  # series at |x| = 12
    assert f["bh0"][1] == pytest.approx(f["h02"][1] / 2, rel=1e-14)  # expansion just above
    scale = hankel_scale(at)
    assert abs(f["bh0"][1] - f["bh0"][0]) < 1e-10 * scale
    assert abs(f["bh1"][1] - f["bh1"][0]) < 1e-10 * scale / 12
    if at.real >= 0:
        assert rel(f["bj0"][1], f["bj0"][0]) < 1e-10
        assert rel(f["bj1"][1], f["bj1"][0]) < 1e-10


@needs_probe
def test_batched_pairs_follow_the_scalar_ones():
    """Vector lanes, each on its own branch and term count: mixed batches of
    series and expansion arguments (the switch circle in both directions, a
    batch of one, a batch longer than the lane count) give the scalar pairs to
    a few ulp of the elementary functions, against |J0|, |H0^(2)| as above."""
    rng = np.random.default_rng(3)
    xs = np.concatenate([SERIES_SIDE, ASYMPTOTIC_SIDE, 12 * np.exp(1j * rng.uniform(-3, 3, 9)),
                         np.nextafter(12, 13) * np.exp(1j * rng.uniform(-1.5, 1.5, 5)),
                         rng.uniform(-40, 40, 30) + 1j * rng.uniform(-15, 15, 30), [0.02 + 0.01j]])
    f = probe(xs)
    scale = hankel_scale(xs)
    for series, batch in (("bj0", "vj0"), ("bh0", "vh0")):
        np.testing.assert_array_less(np.abs(f[batch] - f[series]), 1e-13 * scale)
    for series, batch in (("bj1", "vj1"), ("bh1", "vh1")):
        np.testing.assert_array_less(np.abs(f[batch] - f[series]), 1e-13 * scale / np.abs(xs))
    single = probe([20 - 2j])
    assert single["vh0"][0] == pytest.approx(single["bh0"][0], rel=1e-14)


@needs_probe
def test_expansion_stops_early_for_small_arguments():
    f = probe([0.3 + 0.1j, 2 + 0j])
    assert np.all(np.isfinite(f["h02"])) and np.all(np.isfinite(f["h12"]))


# ---------------------------------------------------------------------------
# The six integrals


@pytest.mark.parametrize("node", REFERENCE["nodes"], ids=lambda n: f"eps{complex(*n['eps_t'])}-rho{n['rho']}-h{n['h']}")
def test_against_independent_integration(node):
    """rtol = 1e-9, automatic form: within 1e-8 of the largest of the six."""
    ref = np.array([complex(*v) for v in node["six"]])
    got = acc.somm_six_integrals_batch(complex(*node["eps_t"]), node["k2"], [node["rho"]], [node["h"]])
    assert worst_relative(got[0], ref) < 1e-8


@pytest.mark.parametrize("eps_t", [LOSSY, 4 - 0.1j, 30 - 40j])
def test_bessel_and_hankel_forms_agree_where_both_hold(eps_t):
    rho, h = np.array([1.0, 0.5, 2.0, 0.3]), np.array([1.0, 0.4, 2.0, 0.6])
    j_form = acc.somm_six_integrals_batch(eps_t, TWO_PI, rho, h, 1e-10, 1)
    h_form = acc.somm_six_integrals_batch(eps_t, TWO_PI, rho, h, 1e-10, 2)
    for a, b in zip(j_form, h_form):
        assert worst_relative(a, b) < 1e-8


def test_automatic_choice_and_defaults():
    rho, h = np.array([0.0, 0.4, 0.39, 3.0]), np.array([0.3, 0.2, 0.2, 0.0])
    auto = acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h)
    j_form = acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h, 1e-9, 1)
    h_form = acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h, rtol=1e-9, form=2, cancel_flag=0)
    np.testing.assert_array_equal(auto[[0, 2]], j_form[[0, 2]])  # rho < 2h
    np.testing.assert_array_equal(auto[[1, 3]], h_form[[1, 3]])  # rho >= 2h, rho = 2h exactly included
    assert not np.all(np.isfinite(h_form[0]))  # Hankel pair at argument 0


def test_no_contrast_and_empty_batch():
    assert np.all(acc.somm_six_integrals_batch(1 + 0j, TWO_PI, [0.0, 5.0], [1.0, 0.0]) == 0)
    empty = acc.somm_six_integrals_batch(LOSSY, TWO_PI, np.zeros(0), np.zeros(0))
    assert empty.shape == (0, 6) and empty.dtype == np.complex128


def test_threads_agree_bit_for_bit(threads):
    rng = np.random.default_rng(1)
    rho, h = rng.uniform(0, 3, 9), rng.uniform(0, 1, 9)
    threads(1)
    one = acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h)
    threads(2)
    np.testing.assert_array_equal(acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h), one)


def test_cancellation():
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        acc.somm_six_integrals_batch(LOSSY, TWO_PI, [1.0, 2.0], [0.5, 0.5], cancel_flag=cell.address)
    assert acc.somm_six_integrals_batch(LOSSY, TWO_PI, [], [], cancel_flag=cell.address).shape == (0, 6)
    cell.set(0)
    assert np.all(np.isfinite(acc.somm_six_integrals_batch(LOSSY, TWO_PI, [1.0], [0.5], cancel_flag=cell.address)))


@pytest.mark.parametrize("rho, h, form, error, message", [
    (np.zeros((2, 1)), np.zeros(2), 0, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ([1.0, 2.0], [1.0], 0, ValueError, "rho and h must have the same length"),
    ([1.0, 2.0], np.zeros((1, 1)), 0, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ([-1.0, 2.0], [1.0], 3, ValueError, "rho and h must have the same length"),  # checked in this order
    ([-1.0], [1.0], 3, ValueError, r"form must be 0 \(auto\), 1 \(J\) or 2 \(H\)"),
    ([1.0], [1.0], 3, ValueError, r"form must be 0 \(auto\), 1 \(J\) or 2 \(H\)"),
    ([1.0], [1.0], -1, ValueError, r"form must be 0 \(auto\), 1 \(J\) or 2 \(H\)"),
    ([1.0, -0.1], [1.0, 1.0], 0, ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    ([1.0, 1.0], [1.0, np.nan], 0, ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    ([1.0, 0.0], [1.0, 0.0], 0, ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
])
def test_bad_arguments(rho, h, form, error, message):
    with pytest.raises(error, match=message):
        acc.somm_six_integrals_batch(LOSSY, TWO_PI, rho, h, 1e-9, form)
