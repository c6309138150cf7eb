"""The demo's cases, reduced: input impedances of a thin half-wave dipole by
every kernel family against nec2c (a NEC-2 engine) for the same wire, and the
fused off-edge block against the dense assembly."""

import numpy as np
import pytest

from conftest import acc
from thinwire import complex_permittivity
from thinwire.demo import cases
from thinwire.geometry import tilted_wire_ends
from thinwire.ground.sommerfeld import RemainderGrid
from thinwire.io import nec2c as nec

needs_nec2c = pytest.mark.skipif(nec.NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH: "
                                 "no reference impedances")


def relative(z, reference):
    return abs(z - reference) / abs(reference)


@pytest.fixture(scope="module")
def free_space():
    return cases.free_space_dipole(n_seg=21, n_seg_sin=21, verbose=False)


@needs_nec2c
@pytest.mark.parametrize("path, tolerance", [("bspline D=2", 0.02), ("sinusoidal", 5e-4)])
def test_free_space_dipole_impedance_agrees_with_nec2c(free_space, path, tolerance):
    z, reference = free_space[path]
    assert relative(z, reference) < tolerance, (z, reference)


def test_free_space_dipole_is_a_half_wave_dipole(free_space):
    # 0.5 lambda is slightly longer than resonant: R above 73 ohm, inductive.
    for z, _ in free_space.values():
        assert 75 < z.real < 95 and 35 < z.imag < 55, z


def test_sweep_finds_the_first_resonance_and_writes_plot_and_table(tmp_path):
    freqs, z_in, nec_z, resonance = cases.frequency_sweep(tmp_path, n_seg=21, n_freq=9, verbose=False)
    # A half-wave dipole 1e-3 lambda thick resonates at about 0.475-0.48 lambda.
    assert 0.47 < resonance[0] * cases.LENGTH / cases.C0 < 0.485
    assert 65 < resonance[1] < 75
    table = np.loadtxt(tmp_path / "dipole_sweep.csv", delimiter=",", skiprows=1)
    assert np.allclose(table[:, 1] + 1j * table[:, 2], z_in, atol=1e-5)
    assert (tmp_path / "dipole_sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if nec_z is not None:
        assert np.max(np.abs(z_in - nec_z) / np.abs(nec_z)) < 0.03


@pytest.fixture(scope="module")
def over_ground():
    return cases.dipole_over_ground(n_seg=21, sommerfeld=hasattr(acc, "sommerfeld_remainder_bspline_Q"),
                                    verbose=False)


@needs_nec2c
@pytest.mark.parametrize("path", ["reflection weighted", "reflection block", "sinusoidal reflection",
                                  "sommerfeld"])
def test_dipole_over_lossy_ground_agrees_with_nec2c(over_ground, path):
    if path not in over_ground:
        pytest.skip("this build has no Sommerfeld kernels" if path == "sommerfeld"
                    else "this build has no fused off-edge blocks")
    z, reference = over_ground[path]
    assert relative(z, reference) < 0.05, (z, reference)


needs_offedge = pytest.mark.skipif(not hasattr(acc, "bspline_assemble_offedge_block"),
                                   reason="this build has no fused off-edge blocks")


@needs_offedge
def test_reflection_block_equals_weighted_assembly_of_image_moments(over_ground):
    z_weighted, _ = over_ground["reflection weighted"]
    z_block, _ = over_ground["reflection block"]
    assert relative(z_block, z_weighted) < 1e-10


@needs_offedge
def test_fused_off_edge_block_equals_the_dense_block_and_is_low_rank():
    difference, aca_error, rank = cases.two_wire_block(n_seg=21, length=1.0, spacing=3.0, verbose=False)
    assert difference < 1e-12
    assert aca_error < 1e-5 and rank < 15


needs_sommerfeld = pytest.mark.skipif(not hasattr(acc, "sommerfeld_remainder_bspline_Q"),
                                      reason="this build has no Sommerfeld kernels")


@needs_sommerfeld
@needs_nec2c
@pytest.mark.parametrize("tilt_deg, centre", [(90.0, 0.35), (45.0, 0.3)])
def test_sommerfeld_split_holds_for_vertical_and_tilted_wires(tilt_deg, centre):
    """The vertical wire sees only the zz surface, the tilted one all four."""
    wl = cases.C0 / (cases.GROUND_MHZ * 1e6)
    eps_t = complex_permittivity(cases.EPS_R, cases.SIGMA, wl)
    L, a = cases.LENGTH * wl, cases.RADIUS * wl
    z, _ = cases.ground_dipole_impedance(15, L, a, centre * wl, wl, eps_t, "sommerfeld", tilt_deg=tilt_deg)
    start, end = tilted_wire_ends(L, centre * wl, tilt_deg)
    deck = nec.nec2c_wire_deck(start, end, 15, a, cases.GROUND_MHZ, f"GN 2 0 0 0 {cases.EPS_R} {cases.SIGMA}")
    reference = nec.input_impedances(nec.nec2c_output(deck))[0]
    assert relative(z, reference) < 0.02, (z, reference)


@needs_sommerfeld
def test_interpolated_remainder_matches_the_six_integrals_at_the_points():
    wl = cases.C0 / (cases.GROUND_MHZ * 1e6)
    eps_t = complex_permittivity(cases.EPS_R, cases.SIGMA, wl)
    grid = RemainderGrid(eps_t, 2 * np.pi / wl, r_min=0.2 * wl, r_break=0.8 * wl, r1_max=0.8 * wl,
                                    dr_near=0.02 * wl, dr_far=0.05 * wl)
    assert cases.validate_remainder(grid, eps_t, wl, 0.2 * wl, verbose=False) < 1e-4
