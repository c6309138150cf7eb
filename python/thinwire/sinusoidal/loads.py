"""Lumped and distributed loads on segments, as NEC-2 applies them: a
segment's load impedance Z times its centre current is the voltage drop the
match point sees, spread over the segment (field Z I / Delta)."""

import dataclasses

import numpy as np
from scipy.special import jve

from ..constants import MU0


@dataclasses.dataclass(frozen=True)
class SeriesRLC:
    """R + j omega L + 1/(j omega C) on each listed segment; L or C of 0 is absent."""
    segments: tuple
    resistance: float = 0.0
    inductance: float = 0.0
    capacitance: float = 0.0

    def impedance(self, omega, length, radius):
        z = self.resistance + 1j * omega * self.inductance
        if self.capacitance:
            z = z + 1.0 / (1j * omega * self.capacitance)
        return np.full(len(length), z, complex)


@dataclasses.dataclass(frozen=True)
class ParallelRLC:
    """1/Z = 1/R + 1/(j omega L) + j omega C on each listed segment; R or L of 0 is absent."""
    segments: tuple
    resistance: float = 0.0
    inductance: float = 0.0
    capacitance: float = 0.0

    def impedance(self, omega, length, radius):
        y = 1j * omega * self.capacitance
        if self.resistance:
            y = y + 1.0 / self.resistance
        if self.inductance:
            y = y + 1.0 / (1j * omega * self.inductance)
        return np.full(len(length), 1.0 / y, complex)


@dataclasses.dataclass(frozen=True)
class FixedImpedance:
    """A fixed R + jX on each listed segment."""
    segments: tuple
    impedance_ohms: complex

    def impedance(self, omega, length, radius):
        return np.full(len(length), complex(self.impedance_ohms))


@dataclasses.dataclass(frozen=True)
class WireConductivity:
    """A round wire of finite conductivity sigma (S/m) on each listed segment:
    its internal impedance per length times the segment length."""
    segments: tuple
    conductivity: float

    def impedance(self, omega, length, radius):
        return internal_impedance_per_length(omega, radius, self.conductivity) * length


def internal_impedance_per_length(omega, radius, conductivity):
    """Z' = T J0(T a) / (2 pi a sigma J1(T a)), T = sqrt(-j omega mu0 sigma):
    the axial field at the surface of a round wire per total current.  The
    exponentially scaled Bessel functions keep the ratio finite deep in the
    skin-effect regime, where it tends to j (Z' -> (1 + j)/(2 pi a sigma delta))."""
    wavenumber = np.sqrt(-1j * omega * MU0 * conductivity)
    x = wavenumber * np.asarray(radius)
    return wavenumber * jve(0, x) / (2 * np.pi * np.asarray(radius) * conductivity * jve(1, x))


def segment_load_impedances(structure, loads, omega):
    """Per segment, the sum of the loads' impedances on it (ohms)."""
    z = np.zeros(structure.n_segments, complex)
    for load in loads:
        segments = np.asarray(load.segments, dtype=int).reshape(-1)
        if segments.size and (segments.min() < 0 or segments.max() >= structure.n_segments):
            raise ValueError(f"{type(load).__name__}: segments must lie in [0, {structure.n_segments})")
        np.add.at(z, segments, load.impedance(omega, structure.length[segments],
                                              structure.radius[segments]))
    return z
