"""Wire structures solved by NEC-2's three-term sinusoidal method
(thinwire.sinusoidal) against nec2c (a NEC-2 engine) on decks written from
the same coordinates, and against exact relations and known physics.

A structure is a list of pieces (tag, n_seg, start, end, radius): each is a
GW card for nec2c and a straight Wire for thinwire, so both solve the same
segments.  nec2c prints five digits; the impedances agree to its print."""

import dataclasses

import mpmath
import numpy as np
import pytest

import nec2c_support as nec
from thinwire.geometry import Wire, build_structure
from thinwire.constants import MU0
from thinwire.sinusoidal import (FixedImpedance, ParallelRLC, PlaneWave, SeriesRLC, VoltageSource,
                                 WireConductivity, solve)
from thinwire.sinusoidal.loads import internal_impedance_per_length

needs_nec2c = pytest.mark.skipif(nec.NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")

F_MHZ = 299.8  # wavelength 1 m with NEC-2's speed of light
SEA_LIKE = (13.0, 0.005)  # average ground: eps_r, sigma (S/m)


@dataclasses.dataclass
class Case:
    pieces: list
    feeds: list  # (tag, segment 1-based, volts)
    grounded: bool = False
    ground: object = None  # None, "perfect" or (eps_r, sigma)
    loads: list = dataclasses.field(default_factory=list)  # (nec2c LD card, thinwire load builder)
    frequency_mhz: float = F_MHZ


def polyline(first_tag, points, radius, n_seg=1):
    """Pieces along consecutive points, one tag each."""
    return [(first_tag + i, n_seg, tuple(points[i]), tuple(points[i + 1]), radius)
            for i in range(len(points) - 1)]


def loop_points(n_sides, circumference, z=0.0, x=0.0, axis="z"):
    """Vertices of a regular polygon loop (closed) of the given circumference."""
    r = circumference / (2 * n_sides * np.sin(np.pi / n_sides))
    angles = np.pi / 2 + 2 * np.pi * np.arange(n_sides + 1) / n_sides
    u, v = r * np.cos(angles), r * np.sin(angles)
    if axis == "z":  # loop in the plane z
        return np.stack([u, v, np.full_like(u, z)], axis=1)
    return np.stack([np.full_like(u, x), u, v], axis=1)  # loop in the plane x


def helix_points(turns, radius, pitch, per_turn):
    t = np.linspace(0, 2 * np.pi * turns, int(turns * per_turn) + 1)
    return np.stack([radius * np.cos(t), radius * np.sin(t), pitch * t / (2 * np.pi)], axis=1)


def dipole(length=0.5, n_seg=21, radius=1e-3, height=None, tag=1):
    if height is None:
        return [(tag, n_seg, (0, 0, -length / 2), (0, 0, length / 2), radius)]
    return [(tag, n_seg, (-length / 2, 0, height), (length / 2, 0, height), radius)]


def radial_vertical(droop_deg, height=0.0):
    """A quarter-wave vertical with 4 radials of a quarter wave, drooping by droop_deg."""
    base = (0.0, 0.0, height)
    pieces = [(1, 8, base, (0, 0, height + 0.25), 1e-3)]
    d = np.deg2rad(droop_deg)
    for i in range(4):
        end = (0.25 * np.cos(d) * np.cos(i * np.pi / 2), 0.25 * np.cos(d) * np.sin(i * np.pi / 2),
               height - 0.25 * np.sin(d))
        pieces.append((2 + i, 8, base, end, 1e-3))
    return pieces


def yagi():
    """Reflector, driven element and two directors crossing a boom along x;
    each element is two halves meeting the boom at a 4-wire junction."""
    xs, halves = [-0.2, 0.0, 0.15, 0.35], [0.25, 0.235, 0.22, 0.215]
    pieces, tag = [], 1
    for x, half in zip(xs, halves):
        pieces += [(tag, 5, (x, 0, 0), (x, -half, 0), 1e-3), (tag + 1, 5, (x, 0, 0), (x, half, 0), 1e-3)]
        tag += 2
    for x0, x1 in zip(xs[:-1], xs[1:]):
        pieces.append((tag, 3, (x0, 0, 0), (x1, 0, 0), 2e-3))
        tag += 1
    return pieces


def grid_reflector():
    """A 3 x 3-cell wire grid in the plane x = -0.2 (4-wire junctions inside)
    behind a dipole along z."""
    pieces, tag, ys, zs = [], 10, np.linspace(-0.3, 0.3, 4), np.linspace(-0.3, 0.3, 4)
    for y in ys:
        for z0, z1 in zip(zs[:-1], zs[1:]):
            pieces.append((tag, 2, (-0.2, y, z0), (-0.2, y, z1), 1e-3))
            tag += 1
    for z in zs:
        for y0, y1 in zip(ys[:-1], ys[1:]):
            pieces.append((tag, 2, (-0.2, y0, z), (-0.2, y1, z), 1e-3))
            tag += 1
    return dipole(0.46, 11) + pieces


TRAP_L = 1e-7
TRAP_C = 1.0 / ((2 * np.pi * 330e6) ** 2 * TRAP_L)  # parallel resonance at 330 MHz
INV_V = polyline(1, [(-0.2, 0, 0.1), (0, 0, 0.25), (0.2, 0, 0.1)], 1e-3, n_seg=10)
FOLDED = [(1, 21, (0, 0, -0.24), (0, 0, 0.24), 1e-3), (2, 21, (0.02, 0, -0.24), (0.02, 0, 0.24), 1e-3),
          (3, 2, (0, 0, 0.24), (0.02, 0, 0.24), 1e-3), (4, 2, (0, 0, -0.24), (0.02, 0, -0.24), 1e-3)]
QUAD = (polyline(1, loop_points(4, 1.02, x=0.0, axis="x"), 1e-3, n_seg=5)
        + polyline(11, loop_points(4, 1.07, x=-0.15, axis="x"), 1e-3, n_seg=5))

CASES = {
    "inverted V": Case(INV_V, [(1, 10, 1.0)]),
    "delta loop": Case(polyline(1, loop_points(3, 1.05, axis="x"), 1e-3, n_seg=9), [(1, 5, 1.0)]),
    "square loop": Case(polyline(1, loop_points(4, 1.02, axis="x"), 1e-3, n_seg=7), [(1, 4, 1.0)]),
    "two-element quad": Case(QUAD, [(1, 3, 1.0)]),
    "folded dipole": Case(FOLDED, [(1, 11, 1.0)]),
    "vertical, horizontal radials": Case(radial_vertical(0, 0.3), [(1, 1, 1.0)], ground="perfect"),
    "vertical, drooping radials": Case(radial_vertical(45, 0.3), [(1, 1, 1.0)], ground="perfect"),
    "T-antenna": Case([(1, 8, (0, 0, 0), (0, 0, 0.15), 1e-3), (2, 6, (0, 0, 0.15), (-0.2, 0, 0.15), 1e-3),
                       (3, 6, (0, 0, 0.15), (0.2, 0, 0.15), 1e-3)], [(1, 1, 1.0)],
                      grounded=True, ground="perfect"),
    "helix": Case(polyline(1, helix_points(3, 0.16, 0.24, 12), 2e-3), [(1, 1, 1.0)]),
    "yagi": Case(yagi(), [(3, 1, -1.0), (4, 1, 1.0)]),
    "grid reflector": Case(grid_reflector(), [(1, 6, 1.0)]),
    "stepped radius": Case([(1, 10, (0, 0, -0.25), (0, 0, 0), 1e-3), (2, 10, (0, 0, 0), (0, 0, 0.25), 4e-3)],
                           [(1, 10, 1.0)]),
    "trap dipole": Case(dipole(0.7, 21), [(1, 11, 1.0)],
                        loads=[(f"LD 1 1 6 6 0 {TRAP_L!r} {TRAP_C!r}",
                                lambda s: ParallelRLC([s.segment_of(1, 5)], 0, TRAP_L, TRAP_C)),
                               (f"LD 1 1 16 16 0 {TRAP_L!r} {TRAP_C!r}",
                                lambda s: ParallelRLC([s.segment_of(1, 15)], 0, TRAP_L, TRAP_C))]),
    "dipole over ground": Case(dipole(0.5, 11, height=0.2), [(1, 6, 1.0)], ground=SEA_LIKE),
    "monopole on ground": Case([(1, 10, (0, 0, 0), (0, 0, 0.25), 1e-3)], [(1, 1, 1.0)],
                               grounded=True, ground="perfect"),
    "loaded dipole": Case(dipole(0.5, 21), [(1, 11, 1.0)],
                          loads=[("LD 0 1 4 4 12 3e-8 2e-12", lambda s: SeriesRLC([s.segment_of(1, 3)], 12, 3e-8, 2e-12)),
                                 ("LD 4 1 18 18 30 -40", lambda s: FixedImpedance([s.segment_of(1, 17)], 30 - 40j)),
                                 ("LD 5 1 0 0 1e6", lambda s: WireConductivity(range(s.n_segments), 1e6))]),
    # nec2c's wire conductivity follows the surface-impedance form (1 + j)/(2 pi a sigma delta),
    # the exact Bessel form's limit: compared where the skin depth is a thirtieth of the radius.
    "lossy wire, 3.5 MHz": Case([(1, 21, (0, 0, -20), (0, 0, 20), 1e-3)], [(1, 11, 1.0)], frequency_mhz=3.5,
                                loads=[("LD 5 1 0 0 5.8e7", lambda s: WireConductivity(range(s.n_segments), 5.8e7))]),
    "three dipoles over 3 wavelengths": Case(
        dipole(0.5, 21) + [(2, 21, (1.5, 0, -0.25), (1.5, 0, 0.25), 1e-3),
                           (3, 21, (3.0, 0, -0.25), (3.0, 0, 0.25), 1e-3)], [(1, 11, 1.0)]),
    "slanted wire over ground": Case([(1, 15, (-0.2, -0.1, 0.15), (0.15, 0.2, 0.45), 1e-3)], [(1, 8, 1.0)],
                                     ground=SEA_LIKE),
    "slanted wire over perfect ground": Case([(1, 15, (-0.2, -0.1, 0.15), (0.15, 0.2, 0.45), 1e-3)],
                                             [(1, 8, 1.0)], ground="perfect"),
    "two sources": Case(dipole(0.5, 21) + [(2, 21, (0.3, 0, -0.25), (0.3, 0, 0.25), 1e-3)],
                        [(1, 11, 1.0), (2, 11, 0.5j)]),
}


def ground_card(ground):
    if ground is None:
        return None
    if ground == "perfect":
        return "GN 1"
    return f"GN 0 0 0 0 {ground[0]!r} {ground[1]!r}"


def ground_of(ground, frequency_mhz):
    if ground is None or ground == "perfect":
        return ground
    eps_r, sigma = ground
    return complex(eps_r, -sigma * 59.96 * 299.8 / frequency_mhz)


def nec2c_text(case, pattern=None, kernel_card="EK -1"):
    cards = [nec.wire_card(*piece) for piece in case.pieces]
    return nec.run(nec.deck(cards, case.frequency_mhz, case.feeds, ground_card=ground_card(case.ground),
                            grounded=case.grounded, cards=[ld for ld, _ in case.loads], pattern=pattern,
                            kernel_card=kernel_card))


def thinwire_solution(case, wires=None):
    wires = wires or [Wire.straight(np.vectorize(nec.card_value)(a), np.vectorize(nec.card_value)(b), n,
                                    nec.card_value(r), tag=t) for t, n, a, b, r in case.pieces]
    structure = build_structure(wires, grounded=case.grounded)
    sources = [VoltageSource(structure.segment_of(t, s - 1), v) for t, s, v in case.feeds]
    return solve(structure, case.frequency_mhz * 1e6, sources, [make(structure) for _, make in case.loads],
                 ground_of(case.ground, case.frequency_mhz), light_speed=nec.NEC_LIGHT_SPEED)


@needs_nec2c
@pytest.mark.parametrize("name", list(CASES))
def test_input_impedance_currents_and_power_budget_match_nec2c(name):
    case = CASES[name]
    text = nec2c_text(case)
    reference = nec.input_parameters(text)
    solution = thinwire_solution(case)
    for (tag, _, _), source, z in zip(case.feeds, solution.sources, solution.input_impedances):
        z_nec = reference[(tag, source.segment + 1)][0]
        assert abs(z - z_nec) <= 1e-3 * abs(z_nec), (name, z, z_nec)
    reference_currents = nec.currents(text)
    np.testing.assert_allclose(solution.currents, reference_currents,
                               atol=5e-4 * np.abs(reference_currents).max(), err_msg=name)
    p_in, p_rad, p_loss = nec.power_budget(text)
    assert solution.input_power == pytest.approx(p_in, rel=2e-3)
    assert solution.loss_power == pytest.approx(p_loss, rel=2e-3, abs=1e-3 * p_in)
    assert solution.radiated_power == pytest.approx(p_rad, rel=2e-3)


@needs_nec2c
@pytest.mark.parametrize("name", ["stepped radius", "inverted V"])
def test_the_tables_are_nec2c_default_thin_wire_kernel_not_the_extended_one(name):
    """No EK card and EK -1 are the same thin-wire kernel, the one the tables
    compute; the extended kernel (EK 0) moves these impedances by 1e-3 to 5e-3."""
    case = CASES[name]
    z = thinwire_solution(case).input_impedances[0]
    (default,), (extended,) = (nec.input_parameters(nec2c_text(case, kernel_card=card)).values()
                               for card in (None, "EK 0"))
    assert abs(z - default[0]) <= 1e-4 * abs(default[0])
    assert abs(z - extended[0]) > 5e-4 * abs(extended[0])


PATTERN = (4, 3, 0.0, 0.0, 30.0, 45.0)  # theta 0..90 by 30, phi 0..90 by 45 (degrees)


@needs_nec2c
@pytest.mark.parametrize("name", ["inverted V", "yagi", "helix", "trap dipole", "loaded dipole",
                                  "vertical, drooping radials", "T-antenna", "dipole over ground",
                                  "slanted wire over ground", "slanted wire over perfect ground"])
def test_gain_matches_nec2c_pattern(name):
    case = CASES[name]
    rows = nec.pattern(nec2c_text(case, pattern=PATTERN))
    solution = thinwire_solution(case)
    total, vertical, horizontal = solution.gain(np.deg2rad(rows[:, 0]), np.deg2rad(rows[:, 1]))
    for ours, column in ((vertical, 2), (horizontal, 3), (total, 4)):
        shown = rows[:, column] > -30  # nec2c prints -999.99 for a null
        np.testing.assert_allclose(ours[shown], rows[shown, column], atol=0.05 + 1e-3, err_msg=name)


@needs_nec2c
@pytest.mark.parametrize("name, theta, phi, eta", [
    ("inverted V", 90.0, 0.0, 0.0),
    ("helix", 60.0, 30.0, 40.0),
    ("yagi", 75.0, 200.0, -70.0),
    ("dipole over ground", 30.0, 20.0, 60.0),
    ("slanted wire over ground", 50.0, 110.0, 25.0),
    ("slanted wire over perfect ground", 50.0, 110.0, 25.0),
])
def test_plane_wave_currents_and_cross_section_match_nec2c(name, theta, phi, eta):
    case = dataclasses.replace(CASES[name], feeds=[f"EX 1 1 1 0 {theta} {phi} {eta}"])
    text = nec2c_text(case, pattern=PATTERN)
    wires = [Wire.straight(np.vectorize(nec.card_value)(a), np.vectorize(nec.card_value)(b), n,
                           nec.card_value(r), tag=t) for t, n, a, b, r in case.pieces]
    structure = build_structure(wires)
    wave = PlaneWave(*np.deg2rad([theta, phi, eta]))
    solution = solve(structure, F_MHZ * 1e6, [wave], ground=ground_of(case.ground, F_MHZ),
                     light_speed=nec.NEC_LIGHT_SPEED)
    reference = nec.currents(text)
    scale = np.abs(reference).max()
    np.testing.assert_allclose(solution.currents, reference, atol=2e-4 * scale)
    rows = nec.pattern(text)
    # nec2c prints 10 log10(sigma / lambda^2) in the gain columns of a plane-wave run.
    sigma = solution.radar_cross_section(np.deg2rad(rows[:, 0]), np.deg2rad(rows[:, 1]))
    shown = rows[:, 4] > -30
    np.testing.assert_allclose(10 * np.log10(sigma[shown]), rows[shown, 4], atol=0.051)


def wires_of(pieces, transform=lambda p: np.asarray(p, float), radius_scale=1.0):
    return [Wire.straight(transform(a), transform(b), n, r * radius_scale, tag=t) for t, n, a, b, r in pieces]


def test_monopole_on_perfect_ground_is_half_its_image_dipole():
    n_seg, radius = 10, 1e-3
    monopole = build_structure([Wire.straight((0, 0, 0), (0, 0, 0.25), n_seg, radius)], grounded=True)
    z_mono = solve(monopole, 3e8, [VoltageSource(0)], ground="perfect").input_impedances[0]
    # The image dipole: both gaps next to the centre carry the source and its image.
    dipole_wire = build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0.25), 2 * n_seg, radius)])
    solution = solve(dipole_wire, 3e8, [VoltageSource(n_seg - 1), VoltageSource(n_seg)])
    z_dipole = 2.0 / solution.currents[n_seg]
    assert abs(solution.currents[n_seg] - solution.currents[n_seg - 1]) < 1e-12
    assert z_mono == pytest.approx(0.5 * z_dipole, rel=1e-9)


def rotation(angles):
    a, b, c = angles
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    rz2 = np.array([[np.cos(c), -np.sin(c), 0], [np.sin(c), np.cos(c), 0], [0, 0, 1]])
    return rz @ rx @ rz2


@pytest.mark.parametrize("name", ["inverted V", "yagi", "grid reflector", "helix", "stepped radius"])
@pytest.mark.parametrize("scale", [1.0, 37.5])
def test_rotation_and_scaling_leave_the_impedance_unchanged(name, scale):
    case = CASES[name]
    reference_structure = build_structure(wires_of(case.pieces))
    feeds = [VoltageSource(reference_structure.segment_of(t, s - 1), v) for t, s, v in case.feeds]
    reference = solve(reference_structure, 3e8, feeds).input_impedances
    turn, shift = rotation([0.7, 1.1, -0.4]), np.array([0.3, -1.2, 2.0])
    moved = build_structure(wires_of(case.pieces, lambda p: scale * (turn @ np.asarray(p, float) + shift),
                                     radius_scale=scale))
    impedances = solve(moved, 3e8 / scale, feeds).input_impedances
    np.testing.assert_allclose(impedances, reference, rtol=1e-8)


def budget_gap(case):
    """(far-field power - (input - loss)) / (input - loss)."""
    solution = thinwire_solution(case)
    radiated = solution.input_power - solution.loss_power
    return solution.far_field_power(n_theta=48, n_phi=64) / radiated - 1


def mid_fed_inverted_v(n_seg):
    return Case(polyline(1, [(-0.2, 0, 0.1), (0, 0, 0.25), (0.2, 0, 0.1)], 1e-3, n_seg=n_seg),
                [(1, n_seg // 2, 1.0)])


# Point matching does not conserve power exactly: the far field's power
# meets input - loss to the method's discretisation error, which falls as
# the segments shrink (the quadrature alone is good to 1e-9 here).
@pytest.mark.parametrize("name", ["trap dipole", "loaded dipole", "lossy wire, 3.5 MHz", "two sources",
                                  "folded dipole"])
def test_power_budget_closes_through_the_far_field(name):
    assert abs(budget_gap(CASES[name])) < 3e-3


@pytest.mark.parametrize("name", ["loaded dipole", "lossy wire, 3.5 MHz"])
def test_resistive_loads_dissipate(name):
    solution = thinwire_solution(CASES[name])
    assert 0 < solution.loss_power < solution.input_power


@pytest.mark.parametrize("make_case, sizes", [
    (lambda n: Case(dipole(0.5, n), [(1, n // 2 + 1, 1.0)]), (11, 21, 41)),
    (mid_fed_inverted_v, (10, 20, 40)),
    (lambda n: dataclasses.replace(CASES["loaded dipole"], pieces=dipole(0.5, n)), (21, 41)),
])
def test_power_budget_gap_shrinks_with_the_segments(make_case, sizes):
    gaps = [abs(budget_gap(make_case(n))) for n in sizes]
    assert all(fine < 0.8 * coarse for coarse, fine in zip(gaps, gaps[1:])), gaps


def test_power_budget_over_a_perfect_ground_closes_on_the_upper_hemisphere():
    solution = thinwire_solution(dataclasses.replace(CASES["monopole on ground"],
                                                     pieces=[(1, 20, (0, 0, 0), (0, 0, 0.25), 1e-3)]))
    radiated = solution.far_field_power(n_theta=48, n_phi=64)
    assert radiated == pytest.approx(solution.input_power, rel=3e-3)


def free_space_impedance(pieces, feed):
    structure = build_structure(wires_of(pieces))
    return solve(structure, 3e8, [VoltageSource(structure.segment_of(*feed))]).input_impedances[0]


def test_folded_dipole_has_about_four_times_the_dipole_resistance():
    """Near resonance the folded dipole's radiating mode is a dipole of the
    equivalent radius sqrt(a d) carrying half the feed current on each
    conductor: four times that dipole's resistance (the open transmission-line
    mode in parallel adds little)."""
    folded = free_space_impedance(FOLDED, (1, 10))
    spacing, radius = FOLDED[1][2][0], FOLDED[0][4]
    t, n, a, b, _ = FOLDED[0]
    equivalent = free_space_impedance([(t, n, a, b, np.sqrt(radius * spacing))], (1, 10))
    single = free_space_impedance([FOLDED[0]], (1, 10))
    assert folded.real / equivalent.real == pytest.approx(4.0, rel=0.05)
    assert 3.6 < folded.real / single.real < 4.6


def test_ground_plane_radials_drooping_raise_the_resistance():
    """A quarter-wave monopole on an infinite perfect ground has R near
    36 ohms (half the dipole's 73, thin-wire limit); four horizontal
    quarter-wave radials in free space bring it near 22 ohms (the often quoted
    36 ohms is the infinite ground's figure), and drooping them by 45 degrees
    moves the structure toward a dipole, raising R (to about 60 ohms at these
    quarter-wave lengths, above resonance)."""
    monopole = CASES["monopole on ground"]
    r_monopole = thinwire_solution(monopole).input_impedances[0].real
    horizontal = free_space_impedance(radial_vertical(0), (1, 0)).real
    drooping = free_space_impedance(radial_vertical(45), (1, 0)).real
    assert 36 < r_monopole < 45
    assert 19 < horizontal < 25
    assert drooping > horizontal + 25


def one_dipole(grounded=False):
    return build_structure([Wire.straight((0, 0, 0), (0, 0, 0.5), 5, 1e-3)], grounded=grounded)


@pytest.mark.parametrize("call, error, message", [
    (lambda: solve(one_dipole(), 3e8, []), ValueError, "at least one source"),
    (lambda: solve(one_dipole(), -1.0, [VoltageSource(2)]), ValueError, "frequency must be finite"),
    (lambda: solve(one_dipole(), np.nan, [VoltageSource(2)]), ValueError, "frequency must be finite"),
    (lambda: solve(one_dipole(), 3e8, [VoltageSource(5)]), ValueError, r"segment 5, outside \[0, 5\)"),
    (lambda: solve(one_dipole(), 3e8, [VoltageSource(-1)]), ValueError, "segment -1, outside"),
    (lambda: solve(one_dipole(), 3e8, [VoltageSource(2)], ground="wet"), ValueError, "ground must be"),
    (lambda: solve(one_dipole(), 3e8, [VoltageSource(2)], ground=complex(np.inf, 0)), ValueError,
     "ground must be"),
    (lambda: solve(one_dipole(grounded=True), 3e8, [VoltageSource(2)]), ValueError, "needs a ground"),
    (lambda: solve(one_dipole(), 3e8, [PlaneWave(2.0, 0.0)], ground="perfect"), ValueError,
     "plane wave over a ground must arrive from above"),
    (lambda: solve(one_dipole(), 3e8, [VoltageSource(2)], [SeriesRLC([7], 10.0)]), ValueError,
     r"SeriesRLC: segments must lie in \[0, 5\)"),
    (lambda: solve(one_dipole(), 3e8, ["EX 0"]), TypeError, "unknown source"),
    (lambda: thinwire_solution(CASES["inverted V"]).radar_cross_section(0.0, 0.0), ValueError,
     "exactly one plane wave"),
])
def test_bad_requests_are_refused_before_any_work(call, error, message):
    with pytest.raises(error, match=message):
        call()


def mpmath_internal_impedance(omega, radius, sigma):
    """T J0(Ta)/(2 pi a sigma J1(Ta)), T = sqrt(-j omega mu0 sigma), in 30 digits."""
    with mpmath.workdps(30):
        t = mpmath.sqrt(-1j * omega * MU0 * sigma)
        z = t * mpmath.besselj(0, t * radius) / (2 * mpmath.pi * radius * sigma * mpmath.besselj(1, t * radius))
        return complex(z)


@pytest.mark.parametrize("radius_over_depth", [0.01, 0.3, 1.0, 3.0, 30.0, 300.0])
def test_internal_impedance_of_a_round_wire(radius_over_depth):
    omega, radius = 2 * np.pi * 1e7, 1e-3
    sigma = 2 * (radius_over_depth / radius) ** 2 / (omega * MU0)
    z = internal_impedance_per_length(omega, radius, sigma)
    assert z == pytest.approx(mpmath_internal_impedance(omega, radius, sigma), rel=1e-12)
    if radius_over_depth <= 0.01:  # DC resistance and internal inductance mu0/(8 pi)
        assert z == pytest.approx(1 / (np.pi * radius**2 * sigma) + 1j * omega * MU0 / (8 * np.pi), rel=1e-6)
    if radius_over_depth >= 30:  # the surface impedance (1 + j)/(sigma delta) over the circumference
        depth = radius / radius_over_depth
        assert z == pytest.approx((1 + 1j) / (2 * np.pi * radius * sigma * depth), rel=1 / radius_over_depth)
