"""A NEC-2 deck's solve on the B-spline path.

NEC-2 drives and loads a segment at its centre.  Here a delta gap and a
lumped load sit on a knot, so every fed or loaded segment is split into two
halves at its centre and the gap or load goes on the knot between them; the
other segments stay as the deck draws them.  Wire conductivity is
distributed along the wire (the Gram matrix of the bases) and needs no knot.
Currents are reported at the centres of the deck's segments, where NEC-2
reports them."""

import dataclasses
import functools

import numpy as np

from ..geometry import Wire, build_structure
from ..sinusoidal import PlaneWave, VoltageSource, WireConductivity
from .basis import structure_basis
from .solution import Conductivity, Gap, KnotLoad, solve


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


def marked_segments(sources, loads):
    """The deck segments whose centres must be knots: fed ones and ones with a lumped load."""
    marks = {s.segment for s in sources if isinstance(s, VoltageSource)}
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
    its sources (gaps, plane waves), loads (knot loads, conductivity) and
    ground, and the basis degree."""

    split: SplitStructure
    sources: tuple
    loads: tuple
    ground: object
    degree: int

    @functools.cached_property
    def n_unknowns(self):
        return structure_basis(self.split.structure, self.degree).n_basis


def deck_model(split, structure, sources, loads, ground, degree):
    """The DeckModel of a deck structure's sources (VoltageSource, PlaneWave)
    and loads (the sinusoidal path's) on its split structure."""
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
    return DeckModel(split, tuple(gaps), tuple(knot_loads), ground, degree)


@dataclasses.dataclass(frozen=True, eq=False)
class DeckSolution:
    """A galerkin Solution read as a deck run reads a sinusoidal one:
    currents at the deck's segment centres, the radar cross-section of a
    plane-wave run, no networks."""

    solution: object
    split: SplitStructure

    input_impedances = property(lambda self: self.solution.input_impedances)
    input_admittances = property(lambda self: self.solution.input_admittances)
    input_powers = property(lambda self: self.solution.input_powers)
    input_power = property(lambda self: self.solution.input_power)
    loss_power = property(lambda self: self.solution.loss_power)
    network_loss_power = 0.0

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
    solution = solve(model.split.structure, frequency_hz, model.sources, model.loads, model.ground, model.degree,
                     light_speed=light_speed)
    return DeckSolution(solution, model.split)
