"""A NEC-2 deck's solve on the B-spline path.

NEC-2 drives and loads a segment at its centre.  Here a delta gap and a
lumped load sit on a knot, so every fed or loaded segment is split into two
halves at its centre and the gap or load goes on the knot between them; the
other segments stay as the deck draws them.  Wire conductivity is
distributed along the wire (the Gram matrix of the bases) and needs no knot.
Currents are reported at the centres of the deck's segments, where NEC-2
reports them.

Networks (TL, NT) join port gaps, on knots too, as NEC-2 joins them: by
superposition over the ports, the structure's port currents are
I = Y_s V + I_sc, Y_s from a unit gap on each port alone and I_sc from the
other sources with every port shorted (a gap of 0 V is the unbroken wire);
a network takes I_n = Y_n V, so (Y_s + Y_n) V = -I_sc on the ports without
a source, and a source on a port fixes its voltage and feeds the structure
and the network in parallel (thinwire.sinusoidal.networks, whose admittances
are used as they are)."""

import dataclasses
import functools

import numpy as np

from ..geometry import Wire, build_structure
from ..sinusoidal import PlaneWave, VoltageSource, WireConductivity
from ..sinusoidal.networks import network_admittance
from .basis import structure_basis
from .solution import Conductivity, Gap, KnotLoad, solve, structure_matrix


@dataclasses.dataclass(frozen=True, eq=False)
class SplitStructure:
    """The refined structure of a deck structure and where each of the
    deck's segments went: its centre lies on refined segment
    centre_segment[s] at arc length centre_u[s] from that segment's start
    (the end of the first half when the segment was split), and its
    refined segments are pieces[s]."""

    structure: object
    split: np.ndarray
    centre_segment: np.ndarray
    centre_u: np.ndarray
    pieces: tuple


def split_at_centres(structure, segments):
    """The structure with each listed segment (flat index) halved at its centre."""
    marked = np.zeros(structure.n_segments, dtype=bool)
    marked[np.asarray(sorted(segments), dtype=int)] = True
    wires, centre_segment, centre_u, pieces = [], [], [], []
    refined = 0
    for w, wire in enumerate(structure.wires):
        flat = np.flatnonzero(structure.wire_index == w)
        points, radius = [wire.points[0]], []
        for i, s in enumerate(flat):
            a, b = wire.points[i], wire.points[i + 1]
            if marked[s]:
                points += [0.5 * (a + b), b]
                radius += [wire.radius[i]] * 2
                centre_segment.append(refined)
                centre_u.append(0.5 * structure.length[s])
                pieces.append((refined, refined + 1))
                refined += 2
            else:
                points.append(b)
                radius.append(wire.radius[i])
                centre_segment.append(refined)
                centre_u.append(0.5 * structure.length[s])
                pieces.append((refined,))
                refined += 1
        wires.append(Wire(np.array(points), np.array(radius), wire.tag))
    return SplitStructure(build_structure(wires, structure.grounded), marked, np.array(centre_segment),
                          np.array(centre_u), tuple(pieces))


def marked_segments(sources, loads, networks=()):
    """The deck segments whose centres must be knots: fed ones, network ports and ones with a lumped load."""
    marks = {s.segment for s in sources if isinstance(s, VoltageSource)}
    marks.update(end for network in networks for end in (network.port1, network.port2))
    for load in loads:
        if not isinstance(load, WireConductivity):
            marks.update(int(s) for s in np.asarray(load.segments, dtype=int).reshape(-1))
    return marks


def _segment_impedance(load, length, radius):
    """Z(omega) of a sinusoidal-path load on one segment, as a knot load takes it."""
    return lambda omega: complex(load.impedance(omega, np.array([length]), np.array([radius]))[0])


@dataclasses.dataclass(frozen=True, eq=False)
class DeckModel:
    """A deck problem in the galerkin path's terms: the refined structure,
    its sources (gaps, plane waves), loads (knot loads, conductivity),
    ground, the basis degree, and the networks (ports numbered as the
    deck's segments)."""

    split: SplitStructure
    sources: tuple
    loads: tuple
    ground: object
    degree: int
    networks: tuple = ()

    @functools.cached_property
    def n_unknowns(self):
        return structure_basis(self.split.structure, self.degree).n_basis


def deck_model(split, structure, sources, loads, ground, degree, networks=()):
    """The DeckModel of a deck structure's sources (VoltageSource, PlaneWave),
    loads and networks (the sinusoidal path's) on its split structure."""
    gaps = []
    for source in sources:
        if isinstance(source, VoltageSource):
            gaps.append(Gap(int(split.centre_segment[source.segment]), 1, source.voltage))
        elif isinstance(source, PlaneWave):
            gaps.append(source)
        else:
            raise TypeError(f"unknown source {source!r}")
    knot_loads = []
    for load in loads:
        segments = np.asarray(load.segments, dtype=int).reshape(-1)
        if isinstance(load, WireConductivity):
            refined = tuple(p for s in segments for p in split.pieces[s])
            knot_loads.append(Conductivity(refined, load.conductivity))
        else:
            knot_loads.extend(KnotLoad(int(split.centre_segment[s]), 1,
                                       _segment_impedance(load, structure.length[s], structure.radius[s]))
                              for s in segments)
    return DeckModel(split, tuple(gaps), tuple(knot_loads), ground, degree, tuple(networks))


@dataclasses.dataclass(frozen=True, eq=False)
class DeckSolution:
    """A galerkin Solution read as a deck run reads a sinusoidal one:
    currents at the deck's segment centres, the radar cross-section of a
    plane-wave run, no networks."""

    solution: object
    split: SplitStructure
    network_loss_power: float = 0.0

    input_impedances = property(lambda self: self.solution.input_impedances)
    input_admittances = property(lambda self: self.solution.input_admittances)
    input_powers = property(lambda self: self.solution.input_powers)
    input_power = property(lambda self: self.solution.input_power)
    loss_power = property(lambda self: self.solution.loss_power)

    @property
    def n_unknowns(self):
        return self.solution.basis.n_basis

    @property
    def currents(self):
        """The current at the centre of every segment of the deck."""
        return np.array([self.solution.currents(int(s), u)[0]
                         for s, u in zip(self.split.centre_segment, self.split.centre_u)])

    def gain(self, theta, phi):
        return self.solution.gain(theta, phi)

    def far_field_power(self):
        return self.solution.radiated_power()

    def radar_cross_section(self, theta, phi):
        """Bistatic cross-section 4 pi |E_s r|^2 / |E_inc|^2 (m^2): the
        far field of the currents is the scattered field."""
        waves = [s for s in self.solution.sources if isinstance(s, PlaneWave)]
        if len(waves) != 1:
            raise ValueError("the radar cross-section needs exactly one plane wave as the source")
        e_theta, e_phi = self.solution.far_field(theta, phi)
        return 4 * np.pi * (np.abs(e_theta) ** 2 + np.abs(e_phi) ** 2) / abs(waves[0].amplitude) ** 2


def solve_deck_model(model, frequency_hz, light_speed):
    """Solve a DeckModel at one frequency."""
    if model.networks:
        return _solve_with_networks(model, frequency_hz, light_speed)
    solution = solve(model.split.structure, frequency_hz, model.sources, model.loads, model.ground, model.degree,
                     light_speed=light_speed)
    return DeckSolution(solution, model.split)


def _solve_with_networks(model, frequency_hz, light_speed):
    """The structure's port responses on one matrix, the port voltages from
    the circuit equations, and the solution they superpose to."""
    structure, split = model.split.structure, model.split
    omega = 2 * np.pi * frequency_hz
    k = omega / light_speed
    basis = structure_basis(structure, model.degree)
    matrix = structure_matrix(structure, basis, k, omega, model.ground)
    ports = np.unique([end for network in model.networks for end in (network.port1, network.port2)])
    knots = [int(split.centre_segment[p]) for p in ports]

    def run(sources):
        return solve(structure, frequency_hz, sources, model.loads, model.ground, model.degree,
                     light_speed=light_speed, matrix=matrix)

    def port_currents(solution):
        return np.array([solution.currents(s, structure.length[s])[0] for s in knots])

    fixed = {}
    for gap in model.sources:
        if isinstance(gap, Gap) and gap.segment in knots:
            fixed[gap.segment] = fixed.get(gap.segment, 0.0) + complex(gap.voltage)
    others = [s for s in model.sources if not (isinstance(s, Gap) and s.segment in knots)]
    # Every port shorted: a gap of 0 V leaves the wire whole and gives solve a source to take.
    base = run(others or [Gap(knots[0], 1, 0.0)])
    units = [run([Gap(s, 1, 1.0)]) for s in knots]
    y_structure = np.column_stack([port_currents(u) for u in units])
    y_network = network_admittance(model.networks, ports, k)
    system = y_structure + y_network
    voltages = np.array([fixed.get(s, 0.0) for s in knots], complex)
    is_fixed = np.isin(knots, list(fixed))
    free = ~is_fixed
    if free.any():
        right = -port_currents(base)[free] - system[np.ix_(free, is_fixed)] @ voltages[is_fixed]
        voltages[free] = np.linalg.solve(system[np.ix_(free, free)], right)
    coefficients = base.coefficients + sum((v * u.coefficients for v, u in zip(voltages, units)),
                                           np.zeros_like(base.coefficients))
    network_currents = y_network @ voltages
    gaps = tuple(s for s in model.sources if isinstance(s, Gap))
    source_voltages = np.array([g.voltage for g in gaps], complex)
    # A source on a port feeds the network beside the structure.
    source_currents = np.array([basis.current(coefficients, g.segment, structure.length[g.segment])[0]
                                + (network_currents[knots.index(g.segment)] if g.segment in knots else 0.0)
                                for g in gaps], complex)
    with np.errstate(divide="ignore", invalid="ignore"):
        impedances, admittances = source_voltages / source_currents, source_currents / source_voltages
    solution = dataclasses.replace(base, sources=tuple(model.sources), gaps=gaps, coefficients=coefficients,
                                   gap_currents=source_currents, input_impedances=impedances,
                                   input_admittances=admittances,
                                   input_powers=0.5 * (source_voltages * source_currents.conj()).real)
    return DeckSolution(solution, split, float(0.5 * np.real(np.vdot(voltages, network_currents))))
