"""The B-spline Galerkin path on wire structures (thinwire.galerkin) against
the sinusoidal path and nec2c on the same wires, against the straight-wire
B-spline path, an independent quadrature of the near-pair moments, and
exact relations (image symmetry, rotation and scaling, power budget).

The structures are the sinusoidal tests' cases.  NEC-2 drives a gap at a
segment's centre; the B-spline gap and lumped loads sit on knots, so each
fed or loaded segment is split at its centre (the rest stays as it is)."""

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.spatial.transform import Rotation

import _accelerators as acc
import nec2c_support as nec
from test_sinusoidal_structures import CASES, TRAP_C, TRAP_L, F_MHZ, ground_of, nec2c_text, thinwire_solution
from thinwire import galerkin
from thinwire.constants import C0
from thinwire.galerkin.basis import structure_basis
from thinwire.galerkin.enrichment import convergence_table, enriched_reaction
from thinwire.galerkin.near import near_pair_moments, static_pair_moments
from thinwire.geometry import Wire, build_structure
from thinwire.geometry.straight import StraightWires
from thinwire.model import Ground, dipole_input_impedance, impedance_matrix, solve_input_impedance
from thinwire.ports import Feed, feed_vector
from thinwire.sinusoidal import ParallelRLC, PlaneWave
from thinwire.sinusoidal import solve as sinusoidal_solve

needs_nec2c = pytest.mark.skipif(nec.NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")
FREQUENCY = F_MHZ * 1e6


def split_structure(case, marks, scale=1):
    """The case's wires, each piece in `scale` times its segments, with the
    listed (tag, 0-based segment of the case) split at their centres; and a
    function giving the knot (segment, end 1) at such a centre."""
    wires = []
    for tag, n, a, b, r in case.pieces:
        a, b = np.vectorize(nec.card_value)(a), np.vectorize(nec.card_value)(b)
        points = list(a + np.linspace(0, 1, scale * n + 1)[:, None] * (b - a))
        for i in sorted({i for t, i in marks if t == tag}, reverse=True):
            # The centre of the case's segment i: a point of the refined wire when scale is even.
            j = scale * i + scale // 2
            if scale % 2:
                points.insert(j + 1, 0.5 * (points[j] + points[j + 1]))
        wires.append(Wire(np.array(points), nec.card_value(r), tag=tag))
    structure = build_structure(wires, grounded=case.grounded)

    def knot(tag, i):
        before = sum(1 for t, j in marks if t == tag and j < i) if scale % 2 else 0
        return structure.segment_of(tag, scale * i + scale // 2 + before - (0 if scale % 2 else 1)), 1
    return structure, knot


TRAP = galerkin.parallel_rlc(0, TRAP_L, TRAP_C)
# name: (loads on the case's (tag, 0-based segment) as knot loads, relative tolerance against
# nec2c and the sinusoidal path at the same segmentation)
STRUCTURES = {
    "inverted V": ([], 0.04),
    "delta loop": ([], 0.03),
    "square loop": ([], 0.03),
    "folded dipole": ([], 0.03),
    "vertical, horizontal radials": ([], 0.06),
    "T-antenna": ([], 0.05),
    "yagi": ([], 0.03),
    "grid reflector": ([], 0.03),
    "stepped radius": ([], 0.25),
    "trap dipole": ([((1, 5), TRAP), ((1, 15), TRAP)], 0.07),
}


def bspline_solution(name, degree=2, scale=1):
    case = CASES[name]
    loads = STRUCTURES[name][0]
    marks = [(t, s - 1) for t, s, _ in case.feeds] + [where for where, _ in loads]
    structure, knot = split_structure(case, marks, scale)
    gaps = [galerkin.Gap(*knot(t, s - 1), v) for t, s, v in case.feeds]
    knot_loads = [galerkin.KnotLoad(*knot(*where), z) for where, z in loads]
    return galerkin.solve(structure, FREQUENCY, gaps, knot_loads, ground_of(case.ground, F_MHZ), degree,
                          light_speed=nec.NEC_LIGHT_SPEED)


def relative(a, b):
    return abs(a - b) / abs(b)


@pytest.mark.parametrize("name", list(STRUCTURES))
def test_input_impedance_matches_the_sinusoidal_path(name):
    ours = bspline_solution(name).input_impedances
    sinusoidal = thinwire_solution(CASES[name]).input_impedances
    for z, reference in zip(ours, sinusoidal):
        assert relative(z, reference) <= STRUCTURES[name][1], (name, z, reference)


@needs_nec2c
@pytest.mark.parametrize("name", ["inverted V", "yagi", "folded dipole", "trap dipole"])
def test_input_impedance_matches_nec2c(name):
    reference = nec.input_parameters(nec2c_text(CASES[name]))
    ours = bspline_solution(name).input_impedances
    # nec2c numbers the segments through the whole structure.
    sources = thinwire_solution(CASES[name]).sources
    for (tag, _, _), source, z in zip(CASES[name].feeds, sources, ours):
        assert relative(z, reference[(tag, source.segment + 1)][0]) <= STRUCTURES[name][1], (name, z, reference)


@pytest.mark.parametrize("name, scale", [("inverted V", 3), ("vertical, horizontal radials", 3), ("T-antenna", 3),
                                         ("trap dipole", 5)])
def test_refined_paths_agree_within_three_percent(name, scale):
    """Where the two paths differ by more than 3 % at the cases' segmentation
    (junctions of 3 and 5 wires, a bend, traps near resonance), both
    refined move together: the difference is discretisation (NEC-2's
    point-matched junction conditions and loads spread over a segment
    against the B-splines' Kirchhoff bases and loads at a point), not a
    feed or ground-connection model."""
    case = CASES[name]
    traps = [("", lambda s, i=i: ParallelRLC([s.segment_of(tag, scale * i + scale // 2)], 0, TRAP_L, TRAP_C))
             for (tag, i), _ in STRUCTURES[name][0]]
    fine_case = type(case)([(t, scale * n, a, b, r) for t, n, a, b, r in case.pieces],
                           [(t, scale * (s - 1) + scale // 2 + 1, v) for t, s, v in case.feeds],
                           case.grounded, case.ground, traps)
    fine = relative(bspline_solution(name, scale=scale).input_impedances[0],
                    thinwire_solution(fine_case).input_impedances[0])
    coarse = relative(bspline_solution(name).input_impedances[0], thinwire_solution(case).input_impedances[0])
    assert fine <= 0.03
    assert fine < 0.7 * coarse


def kirchhoff_structures():
    return {
        "Y junction": build_structure([Wire.straight((0, 0, 0), (0.3 * np.cos(a), 0.3 * np.sin(a), 0.1 * i), 4,
                                                     1e-3, tag=i + 1) for i, a in enumerate([0, 2, 4])]),
        "bent, non-uniform": build_structure([Wire(np.array([[0, 0, 0], [0.1, 0, 0], [0.25, 0.05, 0],
                                                              [0.3, 0.2, 0.1]]), 1e-3)]),
        "square loop": build_structure([Wire(np.array([[0, 0, 0], [0.2, 0, 0], [0.2, 0.2, 0], [0, 0.2, 0],
                                                        [0, 0, 0]]), 1e-3)]),
        "radius step": build_structure([Wire.straight((0, 0, 0), (0, 0, 0.2), 3, 1e-3, 1),
                                        Wire.straight((0, 0, 0.2), (0, 0, 0.5), 2, 3e-3, 2)]),
        "grounded T": build_structure([Wire.straight((0, 0, 0), (0, 0, 0.2), 3, 1e-3, 1),
                                       Wire.straight((0, 0, 0.2), (0.2, 0, 0.2), 2, 1e-3, 2),
                                       Wire.straight((0, 0, 0.2), (-0.2, 0, 0.2), 2, 1e-3, 3)], grounded=True),
    }


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("name", list(kirchhoff_structures()))
def test_every_basis_keeps_kirchhoff_law_and_leaves_free_ends_at_zero(name, degree):
    """The current leaving each node (end sign times the current along the
    tangent at that end), summed over the node's ends, vanishes off the
    ground for every basis; at a free end each basis is zero."""
    structure = kirchhoff_structures()[name]
    basis = structure_basis(structure, degree)
    rng = np.random.default_rng(1)
    coefficients = rng.normal(size=basis.n_basis)
    for node, members in enumerate(structure.junctions):
        outflow = [(1.0 if end == 0 else -1.0)
                   * basis.current(coefficients, seg, structure.length[seg] * end)[0] for seg, end in members]
        if structure.ground_node[node]:
            continue
        assert abs(sum(outflow)) <= 1e-12 * max(1.0, np.abs(outflow).max()), (node, outflow)
        if len(members) == 1:
            assert abs(outflow[0]) <= 1e-12
    # Every basis is linearly independent of the others (a full-rank Gram
    # matrix of their values on a fine grid of every segment).
    u = np.linspace(0, 1, 7)
    samples = np.array([np.concatenate([np.real(basis.current(np.eye(basis.n_basis)[b], s,
                                                                  u * structure.length[s]))
                                        for s in range(structure.n_segments)]) for b in range(basis.n_basis)])
    assert np.linalg.matrix_rank(samples) == basis.n_basis


@pytest.mark.parametrize("degree", [1, 2])
def test_straight_dipole_matches_the_straight_wire_path(degree):
    structure = build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0.25), 20, 1e-3)])
    z = galerkin.solve(structure, C0, [galerkin.Gap(9, 1)], degree=degree).input_impedances[0]
    # The straight path's near pairs take the regular part by an 8-point
    # product rule (a few 1e-7 off at its kink |x - y| ~ a), these a 16-point one.
    assert z == pytest.approx(dipole_input_impedance(20, D=degree), rel=1e-6)


@pytest.mark.parametrize("degree", [1, 2])
def test_two_wires_meeting_end_to_end_are_one_spline(degree):
    """A node where one wire continues into another is passed through by
    the chain's spline: a dipole of two wires fed at their common node is
    the one-wire dipole fed at its centre knot, currents included."""
    one = galerkin.solve(build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0.25), 12, 1e-3)]), C0,
                         [galerkin.Gap(5, 1)], degree=degree)
    two = build_structure([Wire.straight((0, 0, 0), (0, 0, -0.25), 6, 1e-3, 1),
                           Wire.straight((0, 0, 0), (0, 0, 0.25), 6, 1e-3, 2)])
    # The first wire runs downwards: a gap at its start drives current down it, -1 V upwards.
    joined = galerkin.solve(two, C0, [galerkin.Gap(0, 0, -1.0)], degree=degree)
    assert joined.input_impedances[0] == pytest.approx(one.input_impedances[0], rel=1e-10)
    (_, _, upwards), = one.wire_currents()
    (_, _, down), (_, _, up) = joined.wire_currents()
    # Wire 1 runs down from the centre: its current is minus the upward one, read backwards.
    np.testing.assert_allclose(np.concatenate([-down[::-1], up]), upwards, atol=1e-12 * np.abs(upwards).max())


def full_kernel_moment(p, q, obs, src, a, k):
    """J_pq by nested adaptive quadrature of the full kernel (real and imaginary parts)."""
    (x0, x1), (y0, y1) = obs, src
    hx, hy = np.linalg.norm(x1 - x0), np.linalg.norm(y1 - y0)

    def inner(u, part):
        x = x0 + (x1 - x0) * u / hx

        def f(v):
            R = np.sqrt(np.sum((x - y0 - (y1 - y0) * v / hy) ** 2) + a * a)
            return part(np.exp(-1j * k * R) / (4 * np.pi * R)) * v**q
        return quad(f, 0, hy, epsabs=0, epsrel=1e-12, limit=200, points=[0.0, hy])[0] * u**p
    return complex(*(quad(inner, 0, hx, args=(part,), epsabs=0, epsrel=1e-11, limit=200)[0]
                     for part in (np.real, np.imag)))


@pytest.mark.parametrize("angle_deg, h_src", [(90.0, 0.05), (150.0, 0.03), (30.0, 0.05), (180.0, 0.02)])
def test_near_moments_of_touching_segments_match_adaptive_quadrature(angle_deg, h_src):
    """Observer from the origin along x, source from the origin at an angle:
    a bend (90, 150 degrees), a sharp fold (30) and collinear unequal
    neighbours (180)."""
    a, k, D = 1e-3, 2 * np.pi, 2
    obs = (np.array([0.05, 0, 0.0]), np.zeros(3))
    c, s = np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))
    src = (np.zeros(3), h_src * np.array([c, s, 0.0]))
    J = near_pair_moments(*([end] for end in (*obs, *src)), [a * a], k, D)[0]
    # The lowest and highest powers on either side (the others lie between).
    for p, q in [(0, 0), (2, 0), (0, 2), (2, 2)]:
        assert J[p, q] == pytest.approx(full_kernel_moment(p, q, obs, src, a, k), rel=3e-8)


@pytest.mark.parametrize("h, a", [(0.025, 1e-3), (0.05, 1e-5)])
def test_static_moments_of_collinear_equal_neighbours_match_the_closed_form(h, a):
    """The static part against the module's closed form on a uniform edge,
    the wire along a skew line off the origin: the self pair's distance from
    the axis is not lost to rounding even at a/h = 2e-4."""
    D = 2
    closed = acc.seg_seg_static_moments_bspline_uniform(h, a, 3, D)
    axis = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    base, offsets = np.array([0.7, 0.2, -1.3]), np.array([-1, 0, 1])
    J = static_pair_moments(np.tile(base + h * axis, (3, 1)), np.tile(base + 2 * h * axis, (3, 1)),
                            base + (offsets[:, None] + 1) * h * axis, base + (offsets[:, None] + 2) * h * axis,
                            a * a, D)
    np.testing.assert_allclose(J, np.moveaxis(closed[:, :, 1, 1 + offsets], -1, 0), rtol=1e-13)


def static_moment(p, q, obs, src, a):
    """J_pq of 1/(4 pi R) by nested adaptive quadrature, each integral split
    where its integrand peaks: the inner one at the foot of x on the source,
    the outer one at the observer's points nearest the source's ends and
    line."""
    (x0, x1), (y0, y1) = obs, src
    hx, hy = np.linalg.norm(x1 - x0), np.linalg.norm(y1 - y0)
    tx, ty = (x1 - x0) / hx, (y1 - y0) / hy

    def inner(u):
        x = x0 + tx * u
        foot = np.clip((x - y0) @ ty, 0, hy)
        return quad(lambda v: v**q / (4 * np.pi * np.sqrt(np.sum((x - y0 - ty * v) ** 2) + a * a)), 0, hy,
                    epsabs=0, epsrel=1e-13, limit=200, points=[foot])[0] * u**p
    # The observer's points nearest each source end, and nearest the source's line (if not parallel).
    peaks = [(y - x0) @ tx for y in (y0, y1)]
    normal = np.cross(tx, ty)
    if normal @ normal > 1e-12:
        peaks.append(np.cross(y0 - x0, ty) @ normal / (normal @ normal))
    return quad(inner, 0, hx, epsabs=0, epsrel=1e-12, limit=400, points=[u for u in peaks if 0 < u < hx])[0]


def near_pair(angle_deg, h_src, start=(0.0, 0.0, 0.0)):
    """Observer 0.05 long from the origin along x; source from `start` at an
    angle to the observer in the xy plane."""
    c, s = np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))
    return (np.zeros(3), np.array([0.05, 0, 0])), (np.array(start), np.array(start) + h_src * np.array([c, s, 0.0]))


# name: (observer and source end points, radius): mixed radii and every kind of closest point.
NEAR_PAIRS = {
    "self": (near_pair(0.0, 0.05), 1e-3),
    "parallel close, shifted": (near_pair(0.0, 0.04, (0.02, 4e-3, 0.0)), 1e-3),
    "fold 30 degrees at the start": (near_pair(30.0, 0.05), 2e-3),
    "bend 90 degrees at the start": (near_pair(90.0, 0.05), 1e-3),
    "fold 150 degrees at the end": (near_pair(150.0, 0.03, (0.05, 0.0, 0.0)), 5e-4),
    "collinear neighbour at the end": (near_pair(0.0, 0.02, (0.05, 0.0, 0.0)), 1e-3),
    "crossing 3a above the middle": (near_pair(90.0, 0.04, (0.03, -0.02, 3e-3)), 1e-3),
}


@pytest.mark.parametrize("name", NEAR_PAIRS)
def test_static_moments_match_adaptive_quadrature(name):
    (obs, src), a = NEAR_PAIRS[name]
    D = 2
    J = static_pair_moments(*([end] for end in (*obs, *src)), a * a, D)[0]
    # The even and the end-weighted moment (the touching pairs' mixed ones are checked above).
    for p, q in [(0, 0), (2, 2)]:
        assert J[p, q] == pytest.approx(static_moment(p, q, obs, src, a), rel=1e-11)


@pytest.mark.parametrize("D", [1, 2])
def test_near_moments_of_a_batch_are_those_of_its_pairs_alone(D):
    """All pairs of NEAR_PAIRS, of three radii, in one batch and one by one;
    no pair and one pair."""
    ends = [np.array(end) for end in zip(*((*obs, *src) for (obs, src), _ in NEAR_PAIRS.values()))]
    a_squared = np.array([a for _, a in NEAR_PAIRS.values()]) ** 2
    k = 2 * np.pi
    batch = near_pair_moments(*ends, a_squared, k, D)
    alone = [near_pair_moments(*(end[i:i + 1] for end in ends), a_squared[i:i + 1], k, D)[0]
             for i in range(len(a_squared))]
    np.testing.assert_allclose(batch, alone, rtol=1e-14, atol=0)
    assert near_pair_moments(*(end[:0] for end in ends), a_squared[:0], k, D).shape == (0, D + 1, D + 1)


def test_monopole_on_a_perfect_ground_is_half_its_image_dipole():
    """Degree 1: the monopole's base function and its image are exactly the
    dipole's centre function, so the two systems are the same (the image
    pairs run the other way along their segments: the near-pair moments
    agree to rounding all the same)."""
    monopole = build_structure([Wire.straight((0, 0, 0), (0, 0, 0.25), 10, 1e-3)], grounded=True)
    dipole = build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0.25), 20, 1e-3)])
    z_mono = galerkin.solve(monopole, C0, [galerkin.Gap(0, 0)], ground="perfect", degree=1).input_impedances[0]
    z_dip = galerkin.solve(dipole, C0, [galerkin.Gap(9, 1)], degree=1).input_impedances[0]
    assert z_mono == pytest.approx(0.5 * z_dip, rel=1e-12)


def test_impedance_is_invariant_under_rotation_translation_and_scaling():
    points = np.array([[0, 0, 0], [0.2, 0, 0], [0.3, 0.1, 0.05], [0.3, 0.3, 0.1]])
    arms = [Wire(points, 1e-3, 1), Wire(np.array([[0.2, 0, 0], [0.2, -0.15, 0.1], [0.25, -0.3, 0.1]]), 2e-3, 2),
            Wire(np.array([[0.2, 0, 0], [0.1, 0.1, -0.2]]), 1e-3, 3)]
    gap = galerkin.Gap(1, 0)
    z = galerkin.solve(build_structure(arms), C0, [gap]).input_impedances[0]
    rotation = Rotation.from_euler("zyx", [0.3, -1.1, 2.0]).as_matrix()
    moved = [Wire(w.points @ rotation.T + [0.4, -2.0, 1.3], w.radius, w.tag) for w in arms]
    assert galerkin.solve(build_structure(moved), C0, [gap]).input_impedances[0] == pytest.approx(z, rel=1e-9)
    scaled = [Wire(3 * w.points, 3 * w.radius, w.tag) for w in arms]
    assert galerkin.solve(build_structure(scaled), C0 / 3, [gap]).input_impedances[0] == pytest.approx(z, rel=1e-9)


@pytest.mark.parametrize("name, ground, loads", [
    ("lossy dipole", None, "conductivity and lumped"),
    ("vertical over perfect ground", "perfect", "lumped"),
    ("tilted wire over a finite ground", complex(13, -9), "none"),
])
def test_power_budget_closes(name, ground, loads):
    """Input power = loss in the loads + the power through the far-field
    sphere (the upper hemisphere over a ground; over a lossy ground the
    ground's absorption is not in the far field, so only the lossless
    grounds close exactly)."""
    if ground is None:
        wires = [Wire.straight((0, 0, -0.25), (0, 0, 0.25), 20, 1e-3)]
        gap, load_at = galerkin.Gap(9, 1), (4, 1)
    elif ground == "perfect":
        wires = [Wire(np.array([[0, 0, 0.1], [0, 0, 0.3], [0.2, 0, 0.3], [0.2, 0.1, 0.35]]), 1e-3)]
        gap, load_at = galerkin.Gap(0, 1), (1, 1)
    else:
        wires = [Wire.straight((-0.2, 0, 0.2), (0.2, 0, 0.3), 12, 1e-3)]
        gap, load_at = galerkin.Gap(5, 1), None
    structure = build_structure(wires)
    load_list = []
    if loads != "none":
        load_list.append(galerkin.KnotLoad(*load_at, 20 + 15j))
    if loads == "conductivity and lumped":
        load_list.append(galerkin.Conductivity(range(structure.n_segments), 1e6))
    solution = galerkin.solve(structure, C0, [gap], load_list, ground)
    radiated = solution.radiated_power()
    if isinstance(ground, complex):
        assert radiated < solution.input_power
        return
    assert solution.input_power == pytest.approx(solution.loss_power + radiated, rel=2e-3)
    assert solution.loss_power > 0.01 * solution.input_power


@pytest.mark.parametrize("name", ["inverted V", "yagi", "T-antenna"])
def test_gain_matches_the_sinusoidal_path(name):
    theta, phi = np.meshgrid(np.radians([10.0, 40.0, 70.0, 89.0]), np.radians([0.0, 45.0, 90.0]))
    ours = bspline_solution(name).gain(theta, phi)
    reference = thinwire_solution(CASES[name]).gain(theta, phi)
    for mine, theirs in zip(ours, reference):
        shown = theirs > np.max(reference[0]) - 20
        np.testing.assert_allclose(mine[shown], theirs[shown], atol=0.25)


def y_junction(n):
    """Three quarter-wave arms from the origin, 120 degrees apart (a junction of three)."""
    return build_structure([Wire.straight((0, 0, 0), (0.25 * np.cos(a), 0.25 * np.sin(a), 0), n, 1e-3, tag=i + 1)
                            for i, a in enumerate(np.radians([0.0, 120.0, 240.0]))])


JUNCTION_WAVE = PlaneWave(np.radians(90.0), np.radians(200.0), np.radians(90.0))


def junction_reaction(structure, degree, enrich):
    return enriched_reaction(structure, C0, JUNCTION_WAVE, degree, enrich=enrich)


@pytest.fixture(scope="module")
def junction_reference():
    """The degree-2 reaction on 64 segments per arm."""
    return junction_reaction(y_junction(64), 2, False)[0]


@pytest.mark.parametrize("degree", [1, 2])
def test_junction_convergence_with_and_without_enrichment(degree, junction_reference):
    """The reaction of a plane wave in the plane of a three-wire junction
    with its current (stationary in the current's error), against the
    degree-2 solution on 64 segments per arm.  Both sequences converge;
    the enrichment does not help: it lowers the degree-1 error on the
    coarsest mesh by a tenth and moves no error by more than 5 % from 16
    segments per arm on (the table and the rates are in the report)."""
    rows, rates = convergence_table(y_junction, (4, 8, 16, 32), junction_reference, junction_reaction, degree)
    for enrich, table in rows.items():
        errors = [row[3] for row in table]
        assert all(np.diff(errors) < 0), (enrich, errors)
        assert rates[enrich] > 0.3
    plain, enriched = rows[False], rows[True]
    assert enriched[0][1] == plain[0][1] + 3  # one enrichment per arm
    assert enriched[0][3] <= (0.95 if degree == 1 else 1.01) * plain[0][3]
    for a, b in zip(plain[2:], enriched[2:]):
        assert abs(a[3] - b[3]) < 0.05 * a[3]


@pytest.mark.parametrize("ground", [None, "perfect", complex(13, -9)])
def test_plane_wave_current_matches_the_sinusoidal_path(ground):
    """The current at the centre of a slanted wire lit by a plane wave: a
    knot of 40 segments, the centre of NEC-2's 41."""
    wave = PlaneWave(np.radians(60.0), np.radians(30.0), np.radians(20.0))
    ends = (np.array([-0.1, 0, 0.05]), np.array([0.1, 0.05, 0.45])) if ground else \
        (np.array([-0.1, 0, -0.2]), np.array([0.1, 0.05, 0.2]))
    ours = galerkin.solve(build_structure([Wire.straight(*ends, 40, 1e-3)]), C0, [wave], ground=ground)
    reference = sinusoidal_solve(build_structure([Wire.straight(*ends, 41, 1e-3)]), C0, [wave], ground=ground)
    assert relative(ours.currents(19, ours.structure.length[19])[0], reference.currents[20]) < 0.03


@pytest.mark.parametrize("call, message", [
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 1)], degree=3), "degree must be 1 or 2"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(7, 1)]), r"segment 7, end 1"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 2)]), r"end be 0 or 1"),
    (lambda s: galerkin.solve(s, C0, []), "at least one source"),
    (lambda s: galerkin.solve(s, -1.0, [galerkin.Gap(0, 1)]), "frequency must be finite"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 1)], ground="wet"), "choose None"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 1)], [galerkin.KnotLoad(9, 0, 1.0)]), "segment 9"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 1)], [galerkin.Conductivity([0], -1.0)]), "sigma"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(0, 1)], ["R"]), "unknown load"),
    (lambda s: galerkin.solve(s, C0, [galerkin.Gap(3, 1)]), "a free end carries no current"),
])
def test_bad_input_is_refused_before_any_work(call, message):
    structure = build_structure([Wire.straight((0, 0, 0.1), (0, 0, 0.4), 4, 1e-3)])
    with pytest.raises((ValueError, TypeError), match=message):
        call(structure)


def test_a_grounded_structure_needs_a_ground():
    structure = build_structure([Wire.straight((0, 0, 0), (0, 0, 0.25), 4, 1e-3)], grounded=True)
    with pytest.raises(ValueError, match="needs a ground"):
        galerkin.solve(structure, C0, [galerkin.Gap(0, 0)])
    with pytest.raises(ValueError, match="Sommerfeld ground takes no wire connected"):
        galerkin.solve(structure, C0, [galerkin.Gap(0, 0)], ground=("sommerfeld", 13 - 2j))


def stepped_dipole(n, radius):
    """A half-wave dipole of radius a below its centre and 4a above it, n segments per half."""
    return build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0), n, radius, 1),
                            Wire.straight((0, 0, 0), (0, 0, 0.25), n, 4 * radius, 2)])


@pytest.mark.parametrize("radius", [1e-3, 2.5e-4])
def test_stepped_radius_dipole_converges_where_the_sinusoidal_path_drifts(radius):
    """Fed at the step, the B-spline answer stays put as the segments halve
    and lies near a uniform dipole of the mean radius 2a; NEC-2's
    three-term path (with its junction charge rule) moves by 5 to 17 % on
    the same refinement, so the 22 % difference in the case table is its."""
    def ours(n):
        structure = stepped_dipole(n, radius)
        return galerkin.solve(structure, C0, [galerkin.Gap(structure.segment_of(1, n - 1), 1)]).input_impedances[0]

    coarse, fine = ours(10), ours(20)
    uniform = dipole_input_impedance(40, radius=2 * radius, D=2)
    assert relative(fine, coarse) < 0.02
    assert relative(fine, uniform) < 0.03
    sinusoidal = [thinwire_solution(type(CASES["stepped radius"])(
        [(1, n, (0, 0, -0.25), (0, 0, 0), radius), (2, n, (0, 0, 0), (0, 0, 0.25), 4 * radius)],
        [(1, n, 1.0)])).input_impedances[0] for n in (10, 20)]
    assert relative(sinusoidal[1], sinusoidal[0]) > 0.04


@pytest.mark.parametrize("ground", [complex(13, -9), ("sommerfeld", complex(13, -9))])
def test_finite_grounds_match_the_straight_wire_path(ground):
    """A horizontal dipole 0.2 wavelengths up: the structure path calls the
    same ground kernels on its own segment tables."""
    wires = StraightWires(np.array([[-0.25, 0, 0.2]]), np.array([[0.25, 0, 0.2]]), 12, 1e-3)
    eps_t = ground if isinstance(ground, complex) else ground[1]
    method = "reflection" if isinstance(ground, complex) else "sommerfeld"
    Z = impedance_matrix(wires, 1.0, 2, ground=Ground(eps_t, method))
    reference = solve_input_impedance(Z, feed_vector(wires, Feed(0, 6), 2))
    structure = build_structure([Wire.straight((-0.25, 0, 0.2), (0.25, 0, 0.2), 12, 1e-3)])
    z = galerkin.solve(structure, C0, [galerkin.Gap(5, 1)], ground=ground).input_impedances[0]
    assert z == pytest.approx(reference, rel=3e-6)
