"""Structure -> conditions -> matrix -> solve -> results."""

import dataclasses

import numpy as np

from ..constants import C0
from ..memory import require_memory
from .basis import node_conditions
from .farfield import far_field, radiation_intensity, sphere_power
from .ground import check_ground
from .loads import segment_load_impedances
from .matrix import field_tables
from .networks import solve_with_networks
from .sources import PlaneWave, VoltageSource, applied_field


@dataclasses.dataclass(frozen=True, eq=False)
class Solution:
    """Currents of a solved structure and what follows from them.

    `coefficients[n]` are (A, B, C) of segment n; `currents` the centre
    currents A + C.  Per voltage source (in the order given): input current,
    impedance, admittance and power 0.5 Re(V I*); with networks the input
    current of a source on a port includes the network's, and
    `network_loss_power` is the power the networks absorb."""

    structure: object
    frequency: float
    wavenumber: float
    ground: object
    sources: tuple
    coefficients: np.ndarray
    currents: np.ndarray
    load_impedances: np.ndarray
    source_currents: np.ndarray
    input_impedances: np.ndarray
    input_admittances: np.ndarray
    input_powers: np.ndarray
    network_loss_power: float = 0.0

    @property
    def input_power(self):
        return float(self.input_powers.sum())

    @property
    def loss_power(self):
        """Ohmic loss in the loads, 0.5 |I|^2 Re Z at each segment centre."""
        return float(0.5 * (np.abs(self.currents) ** 2 * self.load_impedances.real).sum())

    @property
    def radiated_power(self):
        """Input minus the loads' and the networks' loss (the budget's radiated share)."""
        return self.input_power - self.loss_power - self.network_loss_power

    def far_field(self, theta, phi):
        """(E_theta, E_phi) r exp(jkr) at (theta, phi) in radians."""
        return far_field(self.structure, self.coefficients, self.wavenumber, theta, phi, self.ground)

    def far_field_power(self, n_theta=64, n_phi=72):
        """Radiated power integrated over the far-field sphere (hemisphere over a ground)."""
        return sphere_power(self.structure, self.coefficients, self.wavenumber, n_theta, n_phi,
                            self.ground)

    def gain(self, theta, phi):
        """Power gain over the input power, dBi: (total, theta part, phi part)."""
        e_theta, e_phi = self.far_field(theta, phi)
        scale = 4 * np.pi / self.input_power

        def db(u):
            with np.errstate(divide="ignore"):
                return 10 * np.log10(scale * u)
        return (db(radiation_intensity(e_theta, e_phi)), db(radiation_intensity(e_theta, 0)),
                db(radiation_intensity(0, e_phi)))

    def radar_cross_section(self, theta, phi):
        """Bistatic cross-section 4 pi |E_s r|^2 / |E_inc|^2 (m^2) of a plane-wave solution."""
        waves = [s for s in self.sources if isinstance(s, PlaneWave)]
        if len(waves) != 1:
            raise ValueError("the radar cross-section needs exactly one plane wave as the source")
        e_theta, e_phi = self.far_field(theta, phi)
        return 4 * np.pi * (np.abs(e_theta) ** 2 + np.abs(e_phi) ** 2) / abs(waves[0].amplitude) ** 2


def system(structure, k, sources, load_impedances, ground=None, n_nodes=16):
    """The square 3N system: N match rows (scattered field + applied field =
    load field Z I(centre)/Delta) and 2N node conditions."""
    n = structure.n_segments
    # Three field tables and their image (N x N each), the 3N system and
    # LAPACK's copy of it.
    require_memory(16 * 36 * n * n, f"the sinusoidal system of {n} segments", "fewer segments")
    rhs = np.zeros(3 * n, complex)
    rhs[:n] = -applied_field(structure, k, sources, ground)
    phi = field_tables(structure, k, ground, n_nodes)
    load_field = load_impedances / structure.length
    phi[:, 0::3] -= np.diag(load_field)
    phi[:, 2::3] -= np.diag(load_field)
    matrix = np.vstack([phi, node_conditions(structure, k)])
    return matrix, rhs


def solve(structure, frequency, sources, loads=(), ground=None, light_speed=C0, n_nodes=16, networks=()):
    """Currents on `structure` at `frequency` (Hz) driven by `sources`
    (VoltageSource, PlaneWave), with `loads`, `networks` (TransmissionLine,
    TwoPortNetwork) and a ground (None, "perfect", or a complex
    permittivity).  `light_speed` sets k = 2 pi f / c (NEC-2 takes
    c = 299.8e6 m/s)."""
    ground = check_ground(ground)
    if not (np.isfinite(frequency) and frequency > 0):
        raise ValueError(f"frequency must be finite and positive, got {frequency!r}")
    sources = tuple(sources)
    if not sources:
        raise ValueError("at least one source is needed")
    if structure.grounded and ground is None:
        raise ValueError("a structure connected to the ground needs a ground")
    omega = 2 * np.pi * frequency
    k = omega / light_speed
    load_impedances = segment_load_impedances(structure, loads, omega)
    matrix, rhs = system(structure, k, sources, load_impedances, ground, n_nodes)
    networks = tuple(networks)
    if networks:
        coefficients, port_solution = solve_with_networks(matrix, structure, k, sources, networks, ground)
    else:
        coefficients = np.linalg.solve(matrix, rhs).reshape(-1, 3)
    currents = coefficients[:, 0] + coefficients[:, 2]
    feeds = [s for s in sources if isinstance(s, VoltageSource)]
    voltages = np.array([s.voltage for s in feeds], complex)
    source_currents = np.array([currents[s.segment] for s in feeds], complex)
    if networks:
        source_currents = np.array([port_solution.source_current(s.segment, i)
                                    for s, i in zip(feeds, source_currents)], complex)
    with np.errstate(divide="ignore", invalid="ignore"):
        impedances = voltages / source_currents
        admittances = source_currents / voltages
    return Solution(structure=structure, frequency=frequency, wavenumber=k, ground=ground,
                    sources=sources, coefficients=coefficients, currents=currents,
                    load_impedances=load_impedances, source_currents=source_currents,
                    input_impedances=impedances, input_admittances=admittances,
                    input_powers=0.5 * (voltages * source_currents.conj()).real,
                    network_loss_power=port_solution.loss_power if networks else 0.0)
