"""A NEC-2 deck as solves of the sinusoidal or the B-spline path: each Deck
the reader gives becomes one `Problem` per frequency (and per plane-wave
incidence direction), with the structure built once per NX structure.

Everything a solve needs is checked here, before the first solve: a card the
path cannot carry out is refused with a DeckError as the reader words it,
'deck:line: CARD: reason'.

Mapping.  A (wire, segment) of a card is the flat segment offset(wire) +
index, the order in which the structure concatenates its wires.  LD 0/1/4/5
are SeriesRLC, ParallelRLC, FixedImpedance and WireConductivity on the listed
segments; LD 2 (R and L per metre) a SeriesRLC per segment times its length.
GN 1 is the perfect ground, GN 0 the reflection-coefficient ground of
permittivity eps_r - j sigma 59.96 lambda (NEC-2's), GN -1 free space; GN 2
(Sommerfeld) is solved on the B-spline path only (the sinusoidal tables
hold only direct and image fields), and there with no wire connected to the
ground (its remainder is tabulated for wires above the plane).  GE 1 with a
ground joins wire ends at z = 0 to their images; without a GN card the
ground flag leaves free space, as NEC-2 engines run it.

On the B-spline path (thinwire.galerkin.deck) the fed and lumped-loaded
segments are split at their centres so that the gaps and loads sit on
knots, and so are the network ports; wires connected to a GN 0 ground are
refused there (the B-spline image of a finite ground leaves the charge at
the grounded end unbalanced), and left to the sinusoidal path."""

import dataclasses
import re
import time

import numpy as np

from .constants import NEC_LIGHT_SPEED, complex_permittivity
from .galerkin.deck import deck_model, marked_segments, solve_deck_model, split_at_centres
from .geometry import GeometryError, build_structure
from .io.nec_deck import DeckError, RadiationPattern
from .io.nec_deck import TransmissionLine as DeckLine
from .sinusoidal import (FixedImpedance, ParallelRLC, PlaneWave, SeriesRLC, TransmissionLine,
                         TwoPortNetwork, VoltageSource, WireConductivity, solve)

# NEC-2's speed of light: its decks are drawn for the wavelength 299.8/f(MHz) m.

# NEC-2 prints this for the gain of a null; JSON has no -infinity.
GAIN_FLOOR_DB = -999.99
# The reference impedance of the VSWR.
VSWR_REFERENCE_OHM = 50.0

_CARD = re.compile(r"\s*([A-Za-z]{2})[\s,]*([+-]?\d+)?")


@dataclasses.dataclass(frozen=True)
class Problem:
    """One solve: a structure at one frequency with its excitation.

    source_labels: (tag, segment within the tag) of each voltage source, in
    card order (a source on an untagged wire keeps its absolute number with
    tag 0); patterns: the RP grids of the run; incidence: the plane wave's
    (theta, phi) in degrees, or None."""

    structure_number: int
    structure: object
    frequency_hz: float
    sources: tuple
    source_labels: tuple
    loads: tuple
    networks: tuple
    ground: object
    patterns: tuple
    incidence: tuple | None
    extended_kernel: bool
    basis: str = "sinusoidal"
    bspline: object = None

    @property
    def n_unknowns(self):
        """Three coefficients per segment on the sinusoidal path; the B-spline count on the other."""
        return 3 * self.structure.n_segments if self.bspline is None else self.bspline.n_unknowns


def card_lines(text):
    """(line number, card name, first integer field or None) of every card line."""
    found = []
    for number, raw in enumerate(text.splitlines(), start=1):
        stripped = raw.strip()
        if not stripped or stripped[0] in "'!":
            continue
        match = _CARD.match(stripped)
        if match:
            kind = int(match.group(2)) if match.group(2) else None
            found.append((number, match.group(1).upper(), kind))
    return found


def _card_line(lines, card, nth=0, kind=None):
    """Line number of the nth card `card` (of the given first field), or None."""
    hits = [n for n, name, k in lines if name == card and (kind is None or k == kind)]
    return hits[nth] if nth < len(hits) else None


def _fail(name, line, card, message):
    where = f"{name}:{line}" if line is not None else name
    raise DeckError(f"{where}: {card}: {message}")


def segment_labels(wires):
    """(tag, segment counted within the tag from 1) of every flat segment;
    untagged wires (tag 0) count in the structure's absolute numbering."""
    labels, per_tag, absolute = [], {}, 0
    for wire in wires:
        for _ in range(wire.n_segments):
            absolute += 1
            if wire.tag == 0:
                labels.append((0, absolute))
            else:
                per_tag[wire.tag] = per_tag.get(wire.tag, 0) + 1
                labels.append((wire.tag, per_tag[wire.tag]))
    return labels


def _flat(offsets, wire, index):
    return int(offsets[wire] + index)


def _loads(deck, structure, offsets, fail):
    loads = []
    for load in deck.loads:
        segments = [_flat(offsets, w, s) for w, s in load.segments]
        if load.ld_type == 0:
            loads.append(SeriesRLC(tuple(segments), load.resistance, load.inductance, load.capacitance))
        elif load.ld_type == 1:
            if load.resistance == 0 and load.inductance == 0 and load.capacitance == 0:
                fail("LD", "LD 1 with R, L and C all zero is an open circuit in the wire", kind=1)
            loads.append(ParallelRLC(tuple(segments), load.resistance, load.inductance, load.capacitance))
        elif load.ld_type == 2:
            loads.extend(SeriesRLC((s,), load.resistance * structure.length[s], load.inductance * structure.length[s])
                         for s in segments)
        elif load.ld_type == 4:
            loads.append(FixedImpedance(tuple(segments), complex(load.resistance, load.reactance)))
        elif load.ld_type == 5:
            loads.append(WireConductivity(tuple(segments), load.conductivity))
        else:
            fail("LD", f"LD {load.ld_type} is not offered on the sinusoidal path")
    return tuple(loads)


def _networks(deck, offsets):
    networks = []
    for network in deck.networks:
        port1 = _flat(offsets, network.end1.wire, network.end1.segment_index)
        port2 = _flat(offsets, network.end2.wire, network.end2.segment_index)
        if isinstance(network, DeckLine):
            networks.append(TransmissionLine(port1, port2, network.z0, network.length, network.crossed,
                                             network.shunt_admittance1, network.shunt_admittance2))
        else:
            networks.append(TwoPortNetwork(port1, port2, network.y11, network.y12, network.y22))
    return tuple(networks)


def _ground(deck, frequency_hz, light_speed):
    """The solver's ground of a GN card: None, "perfect", a complex
    permittivity (reflection coefficients) or ("sommerfeld", eps_t)."""
    ground = deck.ground
    if ground is None:
        return None
    if ground.kind == "perfect":
        return "perfect"
    eps_t = complex_permittivity(ground.eps_r, ground.sigma, light_speed / frequency_hz)
    return ("sommerfeld", eps_t) if ground.kind == "sommerfeld" else eps_t


def pattern_directions(pattern):
    """(theta, phi) in degrees of an RP grid, theta varying fastest as NEC-2 prints it."""
    theta = pattern.theta0_deg + pattern.dtheta_deg * np.arange(pattern.n_theta)
    phi = pattern.phi0_deg + pattern.dphi_deg * np.arange(pattern.n_phi)
    phi_grid, theta_grid = np.meshgrid(phi, theta, indexing="ij")
    return theta_grid.ravel(), phi_grid.ravel()


def incidence_directions(wave):
    """(theta, phi, eta) in degrees of each run of an EX 1 card, theta varying fastest."""
    return [(wave.theta_deg + i * wave.dtheta_deg, wave.phi_deg + j * wave.dphi_deg, wave.eta_deg)
            for j in range(wave.n_phi) for i in range(wave.n_theta)]


def deck_problems(decks, text, name, light_speed=NEC_LIGHT_SPEED, basis="sinusoidal", degree=2):
    """The Problems of a deck's Decks in NEC-2's order (structures, then runs,
    then frequencies, then incidence directions), for the sinusoidal path or
    the B-spline path of the given degree.  Raises DeckError."""
    if basis not in ("sinusoidal", "bspline"):
        raise ValueError(f"basis must be 'sinusoidal' or 'bspline', got {basis!r}")
    lines = card_lines(text)
    problems, structures, splits = [], {}, {}
    structure_number, previous_wires = 0, None
    for deck in decks:
        if deck.wires is not previous_wires:
            structure_number += 1
            previous_wires = deck.wires

        def fail(card, message, kind=None, nth=structure_number - 1):
            line = _card_line(lines, card, kind=kind) if card != "GE" else _card_line(lines, "GE", nth)
            _fail(name, line, card, message)

        grounded = deck.ground_flag == 1 and deck.ground is not None
        key = (structure_number, grounded)
        if key not in structures:
            try:
                structures[key] = build_structure(deck.wires, grounded)
            except GeometryError as error:
                fail("GE", str(error))
        structure = structures[key]
        offsets = np.concatenate([[0], np.cumsum([w.n_segments for w in deck.wires])])
        labels = segment_labels(deck.wires)
        sommerfeld = deck.ground is not None and deck.ground.kind == "sommerfeld"
        if sommerfeld and basis == "sinusoidal":
            fail("GN", "the Sommerfeld ground (GN 2) is not offered on the sinusoidal path; "
                       "use --basis bspline, GN 0 (reflection coefficients) or GN 1 (perfect)", kind=2)
        if sommerfeld and grounded:
            fail("GE", "wires connected to the Sommerfeld ground (GE 1 with GN 2) are not offered: its "
                       "remainder is tabulated for wires above the plane; use GN 0 or GN 1")
        if basis == "bspline" and deck.ground is not None and \
                np.min(np.minimum(structure.start[:, 2], structure.end[:, 2])) < -1e-9 * structure.length.max():
            fail("GE", "over a ground every segment must lie on or above the plane z = 0")
        if basis == "bspline" and grounded and deck.ground.kind == "reflection":
            fail("GE", "wires connected to a reflection-coefficient ground (GE 1 with GN 0) are solved on the "
                       "sinusoidal path only: the B-spline image of a finite ground leaves the charge at the "
                       "grounded end unbalanced; use --basis sinusoidal or GN 1")
        if not deck.sources and deck.plane_wave is None:
            fail("EX", "the run has no excitation (no EX card before its execution)")
        loads = _loads(deck, structure, offsets, fail)
        networks = _networks(deck, offsets)
        feeds = tuple(VoltageSource(_flat(offsets, s.wire, s.segment_index), s.voltage) for s in deck.sources)
        source_labels = tuple(labels[f.segment] for f in feeds)
        waves = []
        if deck.plane_wave is not None:
            for theta, phi, eta in incidence_directions(deck.plane_wave):
                if deck.ground is not None and not 0 <= theta < 90:
                    fail("EX", f"a plane wave over a ground must arrive from above, got theta {theta:g} deg",
                         kind=1)
                waves.append(((theta, phi), PlaneWave(*np.deg2rad([theta, phi, eta]))))
        patterns = tuple(p for p in deck.patterns if isinstance(p, RadiationPattern))
        if basis == "bspline":
            marks = frozenset(marked_segments(feeds, loads, networks))
            if (key, marks) not in splits:
                splits[key, marks] = split_at_centres(structure, marks)
            split = splits[key, marks]
        for frequency in deck.frequencies_hz:
            ground = _ground(deck, frequency, light_speed)
            for network, card in zip(networks, deck.networks):
                try:
                    network.admittance(2 * np.pi * frequency / light_speed)
                except ValueError as error:
                    fail("TL" if isinstance(card, DeckLine) else "NT", f"at {frequency / 1e6:g} MHz: {error}")
            runs = [(None, feeds)] if not waves else [(incidence, (wave,)) for incidence, wave in waves]
            for incidence, sources in runs:
                model = None if basis == "sinusoidal" else deck_model(split, structure, sources, loads, ground,
                                                                       degree, networks)
                problems.append(Problem(structure_number, structure, frequency, sources,
                                        source_labels if incidence is None else (), loads, networks,
                                        ground, patterns, incidence, deck.extended_kernel, basis, model))
    return problems


@dataclasses.dataclass(frozen=True, eq=False)
class Result:
    """What a solved Problem reports.

    pattern: rows (theta deg, phi deg, gain total, theta part, phi part in
    dBi) over the RP grids in order, with pattern_grids the grids' (n_theta,
    n_phi) to split them; rcs: rows (theta deg, phi deg, sigma m^2) of a plane
    wave (over the RP grids, or back towards the incidence direction without
    one); power: (input, radiated, loss) in watts, loss of the loads and the
    networks together."""

    problem: Problem
    solution: object
    pattern: np.ndarray
    pattern_grids: tuple
    rcs: np.ndarray
    power: tuple
    time_s: float

    @property
    def n_unknowns(self):
        return self.problem.n_unknowns


def vswr(impedance, reference=VSWR_REFERENCE_OHM):
    """(1 + |rho|)/(1 - |rho|), rho = (Z - Z_ref)/(Z + Z_ref)."""
    rho = abs((impedance - reference) / (impedance + reference))
    return float("inf") if rho >= 1 else (1 + rho) / (1 - rho)


def _pattern_rows(solution, patterns):
    rows = []
    for pattern in patterns:
        theta, phi = pattern_directions(pattern)
        gains = solution.gain(np.deg2rad(theta), np.deg2rad(phi))
        rows.append(np.column_stack([theta, phi, *(np.maximum(g, GAIN_FLOOR_DB) for g in gains)]))
    return np.concatenate(rows) if rows else np.zeros((0, 5))


def _rcs_rows(solution, patterns, incidence):
    if patterns:
        theta, phi = map(np.concatenate, zip(*(pattern_directions(p) for p in patterns)))
    else:
        theta, phi = np.array([incidence[0]]), np.array([incidence[1]])
    sigma = solution.radar_cross_section(np.deg2rad(theta), np.deg2rad(phi))
    return np.column_stack([theta, phi, sigma])


def solve_problem(problem, light_speed=NEC_LIGHT_SPEED):
    """Solve one Problem and gather its Result."""
    start = time.perf_counter()
    if problem.bspline is not None:
        solution = solve_deck_model(problem.bspline, problem.frequency_hz, light_speed)
    else:
        solution = solve(problem.structure, problem.frequency_hz, problem.sources, problem.loads, problem.ground,
                         light_speed=light_speed, networks=problem.networks)
    loss = solution.loss_power + solution.network_loss_power
    if problem.incidence is None:
        pattern = _pattern_rows(solution, problem.patterns)
        rcs = np.zeros((0, 3))
        power = (solution.input_power, solution.input_power - loss, loss)
    else:
        pattern = np.zeros((0, 5))
        rcs = _rcs_rows(solution, problem.patterns, problem.incidence)
        # A scatterer takes no input power; what it radiates is the scattered field's flux.
        power = (0.0, solution.far_field_power(), loss)
    grids = tuple((p.n_theta, p.n_phi) for p in problem.patterns) if problem.incidence is None else ()
    return Result(problem, solution, pattern, grids, rcs, tuple(float(p) for p in power),
                  time.perf_counter() - start)
