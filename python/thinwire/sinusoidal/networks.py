"""Two-port networks between segments (transmission lines and short-circuit
admittance two-ports), solved with the structure as NEC-2 solves them.

A port is the gap of a segment: its voltage V is the e.m.f. a voltage source
there would apply (positive along the segment's tangent) and the structure
draws the segment's centre current I through it.  By superposition over the
port gaps, I = Y_s V + I_sc, where column p of the short-circuit admittance
Y_s is the port currents of the structure driven by 1 V on port p alone and
I_sc the port currents of the other excitations with every port shorted.  A
network across the ports takes I_n = Y_n V from them, so the structure's
current through a port is -I_n, the same sense as a load's -V/Z:

    (Y_s + Y_n) V = -I_sc          (rows of ports without a source)

A voltage source on a port segment fixes that port's voltage and sits in
parallel with the network: it supplies the structure's current and the
network's, I_source = I + I_n."""

import dataclasses

import numpy as np

from .sources import VoltageSource, applied_field


@dataclasses.dataclass(frozen=True)
class TransmissionLine:
    """A lossless line of characteristic impedance z0 (ohm) and length (m)
    from segment port1 to segment port2, waves travelling at the free-space
    wavenumber; crossed: the ends joined with a half twist (Y12 changes
    sign).  Shunt admittances (S) sit across the ports."""
    port1: int
    port2: int
    z0: float
    length: float
    crossed: bool = False
    shunt_admittance1: complex = 0.0
    shunt_admittance2: complex = 0.0

    def admittance(self, k):
        """Short-circuit admittances of the line, from its chain matrix
        (A, B; C, D) = (cos kl, j z0 sin kl; j sin kl / z0, cos kl):
        Y11 = Y22 = D/B = -j cot(kl)/z0, Y12 = -1/B = j/(z0 sin kl)."""
        kl = k * self.length
        if abs(np.sin(kl)) < 1e-9:
            raise ValueError(f"transmission line from segment {self.port1} to {self.port2}: its length "
                             f"{self.length!r} m is a multiple of half a wavelength, where its "
                             f"short-circuit admittance is infinite")
        y_self = -1j / (self.z0 * np.tan(kl))
        y_mutual = 1j / (self.z0 * np.sin(kl)) * (-1.0 if self.crossed else 1.0)
        return np.array([[y_self + self.shunt_admittance1, y_mutual],
                         [y_mutual, y_self + self.shunt_admittance2]])


@dataclasses.dataclass(frozen=True)
class TwoPortNetwork:
    """A reciprocal two-port between segments port1 and port2 given by its
    short-circuit admittances (S)."""
    port1: int
    port2: int
    y11: complex
    y12: complex
    y22: complex

    def admittance(self, k):
        return np.array([[self.y11, self.y12], [self.y12, self.y22]], complex)


@dataclasses.dataclass(frozen=True)
class PortSolution:
    """The port segments, their voltages and the currents the networks take from them."""
    ports: np.ndarray
    voltages: np.ndarray
    network_currents: np.ndarray

    @property
    def loss_power(self):
        """Power the networks absorb, 0.5 Re(V^H I_n)."""
        return float(0.5 * np.real(np.vdot(self.voltages, self.network_currents)))

    def source_current(self, segment, structure_current):
        """The current a voltage source on `segment` supplies: the structure's,
        plus the network's when the segment is a port."""
        hit = np.flatnonzero(self.ports == segment)
        return structure_current + (self.network_currents[hit[0]] if len(hit) else 0.0)


def network_admittance(networks, ports, k):
    """The networks' admittances summed over the port list (networks sharing a port add)."""
    where = {int(p): i for i, p in enumerate(ports)}
    y = np.zeros((len(ports), len(ports)), complex)
    for network in networks:
        ends = [where[network.port1], where[network.port2]]
        y[np.ix_(ends, ends)] += network.admittance(k)
    return y


def solve_with_networks(matrix, structure, k, sources, networks, ground=None):
    """Three-term coefficients (N, 3) of the structure with its networks, and
    the PortSolution.  `matrix` is the structure's square system (loads in
    it); voltage sources on port segments fix those ports' voltages, every
    other source drives the structure with the ports shorted."""
    n = structure.n_segments
    ports = np.unique([end for network in networks for end in (network.port1, network.port2)])
    if ports.min() < 0 or ports.max() >= n:
        raise ValueError(f"network ports must lie in [0, {n})")
    fixed = {}
    for source in sources:
        if isinstance(source, VoltageSource) and source.segment in ports:
            fixed[source.segment] = fixed.get(source.segment, 0.0) + complex(source.voltage)
    others = [s for s in sources if not (isinstance(s, VoltageSource) and s.segment in ports)]
    rhs = np.zeros((3 * n, 1 + len(ports)), complex)
    rhs[:n, 0] = -applied_field(structure, k, others, ground)
    for i, port in enumerate(ports):
        rhs[:n, 1 + i] = -applied_field(structure, k, [VoltageSource(int(port), 1.0)], ground)
    solutions = np.linalg.solve(matrix, rhs)
    port_currents = solutions[3 * ports] + solutions[3 * ports + 2]  # A + C at the centres
    short_circuit, y_structure = port_currents[:, 0], port_currents[:, 1:]
    y_network = network_admittance(networks, ports, k)
    system = y_structure + y_network
    is_fixed = np.isin(ports, list(fixed))
    voltages = np.array([fixed.get(int(p), 0.0) for p in ports], complex)
    free = ~is_fixed
    if free.any():
        right = -short_circuit[free] - system[np.ix_(free, is_fixed)] @ voltages[is_fixed]
        voltages[free] = np.linalg.solve(system[np.ix_(free, free)], right)
    coefficients = (solutions[:, 0] + solutions[:, 1:] @ voltages).reshape(-1, 3)
    return coefficients, PortSolution(ports, voltages, y_network @ voltages)
