"""Structure -> bases -> matrix (free space, ground, loads) -> currents ->
impedances, power budget and far field, for the B-spline Galerkin path."""

import dataclasses
import types

import numpy as np
import scipy.sparse

from ..constants import C0, EPS0, MU0
from ..farfield import radiation_vector
from ..ground.images import image_tangents, mirror
from ..ground.reflection import fresnel_coefficients
from ..quadrature import gauss_legendre_01
from ..sinusoidal.loads import internal_impedance_per_length
from ..sinusoidal.sources import PlaneWave, direction_frame, plane_wave_field
from ..hmatrix import block_partition, build_cluster_tree, partitioned_matrix
from ..solve import dense_solve, solve_structure_hmatrix
from .basis import structure_basis
from .blocks import structure_problem
from .matrix import free_space_matrix, ground_matrix

ETA0 = np.sqrt(MU0 / EPS0)


@dataclasses.dataclass(frozen=True)
class Gap:
    """A delta-gap voltage V at end `end` (0: start, 1: end) of segment
    `segment`, driving current along that segment's tangent.  The point is a
    knot: inside a wire, or a bend or junction node (the gap then sits in
    that segment's arm)."""
    segment: int
    end: int
    voltage: complex = 1.0


@dataclasses.dataclass(frozen=True)
class KnotLoad:
    """A lumped impedance (ohms, or a function of omega) at end `end` of
    segment `segment`: the voltage drop Z I(s) at the point, Z_L B_i(s) B_j(s)
    in the matrix."""
    segment: int
    end: int
    impedance: object

    def value(self, omega):
        return complex(self.impedance(omega) if callable(self.impedance) else self.impedance)


@dataclasses.dataclass(frozen=True)
class Conductivity:
    """Finite conductivity sigma (S/m) of the listed segments: the internal
    impedance per length times the Gram matrix of the bases along them."""
    segments: tuple
    conductivity: float


def parallel_rlc(resistance=0.0, inductance=0.0, capacitance=0.0):
    """Z(omega) of R, L and C in parallel (0 for an absent R or L), a trap."""
    def impedance(omega):
        y = 1j * omega * capacitance
        if resistance:
            y += 1.0 / resistance
        if inductance:
            y += 1.0 / (1j * omega * inductance)
        return 1.0 / y
    return impedance


def check_ground(structure, ground):
    """None, "perfect", a finite complex permittivity (reflection
    coefficients) or ("sommerfeld", eps_t); a grounded structure needs a
    perfect or reflection-coefficient ground, every segment above z = 0."""
    if ground is None:
        if structure.grounded:
            raise ValueError("a structure connected to the ground needs a ground")
        return None
    if np.min(np.minimum(structure.start[:, 2], structure.end[:, 2])) < -1e-9 * structure.length.max():
        raise ValueError("over a ground every segment must lie on or above the plane z = 0")
    if isinstance(ground, str):
        if ground != "perfect":
            raise ValueError(f"ground {ground!r}: choose None, 'perfect', a complex permittivity or "
                             "('sommerfeld', eps_t)")
        return ground
    if isinstance(ground, tuple):
        if len(ground) != 2 or ground[0] != "sommerfeld" or not np.isfinite(complex(ground[1])):
            raise ValueError(f"a Sommerfeld ground is ('sommerfeld', eps_t), got {ground!r}")
        if structure.grounded:
            raise ValueError("a Sommerfeld ground takes no wire connected to it: its remainder is "
                             "tabulated for wires above the plane")
        return ("sommerfeld", complex(ground[1]))
    if isinstance(ground, (int, float, complex, np.number)) and np.isfinite(complex(ground)):
        return complex(ground)
    raise ValueError(f"ground {ground!r}: choose None, 'perfect', a complex permittivity or "
                     "('sommerfeld', eps_t)")


def _check_point(structure, item):
    if not (0 <= item.segment < structure.n_segments) or item.end not in (0, 1):
        raise ValueError(f"{type(item).__name__} at segment {item.segment}, end {item.end}: the segment "
                         f"must lie in [0, {structure.n_segments}) and the end be 0 or 1")


def point_values(structure, basis, segment, end):
    """B_i at a knot: every basis's current along the segment's tangent at its end."""
    return basis.values_at(segment, structure.length[segment] * end)


def gap_values(structure, basis, gaps):
    """(n_gaps, n_b): row g every basis's current at gap g's knot
    (point_values), the test of its delta gap; a gap off the structure or
    at a free end (no current there) is refused."""
    for gap in gaps:
        _check_point(structure, gap)
    tests = np.array([point_values(structure, basis, g.segment, g.end) for g in gaps]).reshape(len(gaps), basis.n_basis)
    for gap, row in zip(gaps, tests):
        if np.max(np.abs(row)) < 1e-9:
            raise ValueError(f"gap at segment {gap.segment}, end {gap.end}: a free end carries no current")
    return tests


def gram_entries(structure, basis, segments):
    """(i, j, segment, value) of G_ij = int f_i f_j du over each listed
    segment: the pairs of bases with pieces on one segment."""
    D = basis.degree
    p = np.arange(D + 1)
    segments = np.unique(np.asarray(segments, dtype=np.int64))
    k, i, a, j, b = basis.piece_pairs(segments, segments)
    h = structure.length[segments[k]]
    monomials = h[:, None, None] ** (p[:, None] + p[None, :] + 1) / (p[:, None] + p[None, :] + 1)
    value = np.einsum("ep,epq,eq->e", basis.polys[i, a], monomials, basis.polys[j, b])
    return i, j, segments[k], value


def loss_matrix(structure, basis, loads, omega):
    """The loads' part of Z, sparse: lumped loads at knots (Z_L B_i B_j) and
    wire conductivity (internal impedance per length times the Gram matrix)."""
    n = basis.n_basis
    rows, cols, values = [], [], []
    for load in loads:
        if isinstance(load, KnotLoad):
            _check_point(structure, load)
            v = point_values(structure, basis, load.segment, load.end)
            on = np.flatnonzero(v)
            rows.append(np.repeat(on, len(on)))
            cols.append(np.tile(on, len(on)))
            values.append(load.value(omega) * np.outer(v[on], v[on]).ravel())
        elif isinstance(load, Conductivity):
            segments = np.asarray(load.segments, dtype=int).reshape(-1)
            if segments.size and (segments.min() < 0 or segments.max() >= structure.n_segments):
                raise ValueError(f"Conductivity: segments must lie in [0, {structure.n_segments})")
            if not (np.isfinite(load.conductivity) and load.conductivity > 0):
                raise ValueError(f"Conductivity: sigma must be finite and positive, got {load.conductivity!r}")
            i, j, seg, gram = gram_entries(structure, basis, segments)
            rows.append(i)
            cols.append(j)
            values.append(internal_impedance_per_length(omega, structure.radius[seg], load.conductivity) * gram)
        else:
            raise TypeError(f"unknown load {load!r}")
    if not rows:
        return scipy.sparse.csr_array((n, n), dtype=complex)
    return scipy.sparse.coo_array((np.concatenate(values).astype(complex),
                                   (np.concatenate(rows), np.concatenate(cols))), shape=(n, n)).tocsr()


@dataclasses.dataclass(frozen=True, eq=False)
class Solution:
    """Basis coefficients of a solved structure and what follows from them.
    Per gap (in the order given): its current, impedance, admittance and
    power 0.5 Re(V I*)."""

    structure: object
    basis: object
    wavenumber: float
    omega: float
    ground: object
    sources: tuple
    gaps: tuple
    coefficients: np.ndarray
    loss: np.ndarray
    gap_currents: np.ndarray
    input_impedances: np.ndarray
    input_admittances: np.ndarray
    input_powers: np.ndarray

    @property
    def input_power(self):
        return float(self.input_powers.sum())

    @property
    def loss_power(self):
        """0.5 Re(I^H Z_loss I): the power the loads and the wire resistance take."""
        I = self.coefficients
        return float(0.5 * np.real(I.conj() @ (self.loss @ I)))

    def currents(self, segment, u):
        """Current along the segment's tangent at arc lengths u from its start."""
        return self.basis.current(self.coefficients, segment, u)

    def wire_currents(self, points_per_segment=5):
        """Per wire (by its index in structure.wires): (arc length from the
        wire's first point, points (n, 3), current along the wire's run), at
        points_per_segment points on every segment, both ends included."""
        s = self.structure
        t = np.linspace(0.0, 1.0, points_per_segment)
        result = []
        for w in range(len(s.wires)):
            segments = np.flatnonzero(s.wire_index == w)
            offsets = np.concatenate([[0.0], np.cumsum(s.length[segments])[:-1]])
            arc = np.concatenate([o + t * s.length[seg] for seg, o in zip(segments, offsets)])
            points = np.concatenate([s.start[seg] + t[:, None] * (s.end[seg] - s.start[seg]) for seg in segments])
            current = np.concatenate([self.currents(seg, t * s.length[seg]) for seg in segments])
            result.append((arc, points, current))
        return result

    def far_field(self, theta, phi):
        """(E_theta, E_phi) r exp(jkr) at (theta, phi), radians."""
        return far_field(self, theta, phi)

    def radiated_power(self, n_theta=48, n_phi=48):
        """The far-field power through the sphere (the upper half over a ground)."""
        top = 0.5 * np.pi if self.ground is not None else np.pi
        x, w = np.polynomial.legendre.leggauss(n_theta)
        theta = 0.5 * top * (x + 1)
        w_theta = 0.5 * top * w
        phi = 2 * np.pi * np.arange(n_phi) / n_phi
        T, P = np.meshgrid(theta, phi, indexing="ij")
        e_theta, e_phi = far_field(self, T.ravel(), P.ravel())
        intensity = (np.abs(e_theta) ** 2 + np.abs(e_phi) ** 2).reshape(T.shape) / (2 * ETA0)
        return float(np.sum(intensity * np.sin(T) * w_theta[:, None]) * 2 * np.pi / n_phi)

    def gain(self, theta, phi):
        """Power gain over the input power, dBi: (total, theta part, phi part)."""
        e_theta, e_phi = far_field(self, theta, phi)
        scale = 4 * np.pi / (2 * ETA0 * self.input_power)
        with np.errstate(divide="ignore"):
            return tuple(10 * np.log10(scale * part) for part in
                         (np.abs(e_theta) ** 2 + np.abs(e_phi) ** 2, np.abs(e_theta) ** 2, np.abs(e_phi) ** 2))


def _radiation_problem(structure, basis, k, start, end, tangent):
    """The fields thinwire.farfield.radiation_vector reads."""
    return types.SimpleNamespace(seg_l=start, seg_r=end, support=basis.support, polys=basis.polys,
                                 D=basis.degree, k=k, tangent=tangent)


def far_field(solution, theta, phi):
    """E r exp(jkr) = -j omega mu/(4 pi) N transverse to r, N the radiation
    vector; over a ground the image radiates too, its theta part times
    rho_v and its phi part times -rho_h (both 1 over a perfect ground)."""
    s, basis, k = solution.structure, solution.basis, solution.wavenumber
    theta, phi = np.broadcast_arrays(np.atleast_1d(np.asarray(theta, float)), np.atleast_1d(np.asarray(phi, float)))
    r_hat, theta_hat, phi_hat = direction_frame(theta.ravel(), phi.ravel())
    factor = -1j * solution.omega * MU0 / (4 * np.pi)
    N = radiation_vector(_radiation_problem(s, basis, k, s.start, s.end, s.tangent), solution.coefficients, r_hat, 4)
    e_theta = factor * np.einsum("dc,dc->d", N, theta_hat)
    e_phi = factor * np.einsum("dc,dc->d", N, phi_hat)
    if solution.ground is not None:
        image = _radiation_problem(s, basis, k, mirror(s.start), mirror(s.end), image_tangents(s.tangent))
        N_img = radiation_vector(image, solution.coefficients, r_hat, 4)
        if isinstance(solution.ground, str):
            rho_v, rho_h = 1.0, -1.0
        else:
            eps_t = solution.ground[1] if isinstance(solution.ground, tuple) else solution.ground
            rho_v, rho_h = fresnel_coefficients(np.abs(r_hat[:, 2]), eps_t)
        e_theta = e_theta + rho_v * factor * np.einsum("dc,dc->d", N_img, theta_hat)
        e_phi = e_phi - rho_h * factor * np.einsum("dc,dc->d", N_img, phi_hat)
        below = r_hat[:, 2] < 0
        e_theta, e_phi = np.where(below, 0, e_theta), np.where(below, 0, e_phi)
    return e_theta.reshape(theta.shape), e_phi.reshape(theta.shape)


def plane_wave_vector(structure, basis, k, wave, ground=None, n_qp=8):
    """V_i = int f_i t . E_inc ds of a plane wave (with its reflection over a
    ground), by a Gauss rule on every segment."""
    if ground is not None and not 0 <= wave.theta < 0.5 * np.pi:
        raise ValueError(f"a plane wave over a ground must arrive from above (theta < 90 deg), got "
                         f"theta = {np.rad2deg(wave.theta):.6g} deg")
    gl_t, gl_w = gauss_legendre_01(n_qp)
    h = structure.length
    points = structure.start[:, None, :] + gl_t[None, :, None] * (structure.end - structure.start)[:, None, :]
    field = plane_wave_field(wave, k, points, None if ground is None else
                             (ground if not isinstance(ground, tuple) else ground[1]))
    tangential = np.einsum("sqc,sc->sq", field, structure.tangent) * (h[:, None] * gl_w[None, :])
    u = h[basis.support][..., None] * gl_t  # (n_b, slots, n_qp)
    pieces = np.polynomial.polynomial.polyval(u, np.moveaxis(basis.polys, -1, 0)[..., None], tensor=False)
    return np.einsum("bsq,bsq->b", pieces, tangential[basis.support])


# Above this many bases `solve` takes the H-matrix by default.  The dense
# LU is robust and its time predictable; GMRES on a structure's H-matrix
# can take many iterations (a whip over a wire grid of 4,421 segments,
# 6,050 bases: 126 iterations; dense 12.5 s against 17 s for the H-matrix).
STRUCTURE_DENSE_MAX_UNKNOWNS = 8000


def structure_matrix(structure, basis, k, omega, ground=None, n_qp=8):
    """The whole Z (free space and ground) of the bases: by the fused kernels
    and the near pairs' correction (thinwire.galerkin.blocks), over a
    Sommerfeld ground by the moment tensors (thinwire.galerkin.matrix)."""
    if isinstance(ground, tuple):
        return free_space_matrix(structure, basis, k, omega, n_qp) + ground_matrix(structure, basis, k, omega,
                                                                                 ground, n_qp)
    problem = structure_problem(structure, basis, k, ground, n_qp, omega=omega)
    return partitioned_matrix(problem, block_partition(build_cluster_tree(problem)))


def use_hmatrix(method, n_basis, ground):
    """The system's route: "dense", "hmatrix", or "auto" (the H-matrix above
    STRUCTURE_DENSE_MAX_UNKNOWNS bases, where the ground allows)."""
    if method not in ("auto", "dense", "hmatrix"):
        raise ValueError(f"method {method!r}: choose 'auto', 'dense' or 'hmatrix'")
    # "hmatrix" over a Sommerfeld ground is refused by structure_problem.
    return method == "hmatrix" or (method == "auto" and n_basis > STRUCTURE_DENSE_MAX_UNKNOWNS
                                   and not isinstance(ground, tuple))


def solve(structure, frequency, sources, loads=(), ground=None, degree=2, light_speed=C0, n_qp=8, matrix=None,
          method="auto", tol=1e-6, rtol=1e-8):
    """Currents of the B-spline bases on `structure` at `frequency` (Hz)
    driven by delta gaps and plane waves (thinwire.sinusoidal.PlaneWave),
    with loads (KnotLoad, Conductivity) and a ground (None, "perfect", a
    complex permittivity, ("sommerfeld", eps_t)).  `matrix`, if given, is
    a precomputed free-space-plus-ground Z.  method "dense" solves the whole
    matrix by LAPACK, "hmatrix" by GMRES to relative residual rtol on the
    H-matrix (far blocks to tol), "auto" the H-matrix for large structures."""
    if not (np.isfinite(frequency) and frequency > 0):
        raise ValueError(f"frequency must be finite and positive, got {frequency!r}")
    sources = tuple(sources)
    if not sources:
        raise ValueError("at least one source is needed")
    for source in sources:
        if not isinstance(source, (Gap, PlaneWave)):
            raise TypeError(f"unknown source {source!r}")
    gaps = tuple(s for s in sources if isinstance(s, Gap))
    for gap in gaps:
        _check_point(structure, gap)
    ground = check_ground(structure, ground)
    basis = structure_basis(structure, degree)
    hmatrix = matrix is None and use_hmatrix(method, basis.n_basis, ground)
    omega = 2 * np.pi * frequency
    k = omega / light_speed
    tests = gap_values(structure, basis, gaps)
    loss = loss_matrix(structure, basis, loads, omega)
    voltages = np.array([g.voltage for g in gaps], complex)
    excitation = tests.T @ voltages + sum((plane_wave_vector(structure, basis, k, s, ground, n_qp)
                                           for s in sources if isinstance(s, PlaneWave)), np.zeros(basis.n_basis))
    if hmatrix:
        problem = structure_problem(structure, basis, k, ground, n_qp, omega=omega)
        result = solve_structure_hmatrix(problem, excitation, loss, tol=tol, rtol=rtol)
        if not result.converged:
            raise RuntimeError(f"GMRES on the H-matrix of {basis.n_basis} unknowns did not reach the relative "
                               f"residual {rtol:g} in {result.iterations} iterations")
        coefficients = result.currents
    else:
        # The loads go into the matrix in place, on a copy of a caller's matrix.
        system = structure_matrix(structure, basis, k, omega, ground, n_qp) if matrix is None else matrix.copy()
        loads = loss.tocoo()
        system[loads.row, loads.col] += loads.data
        coefficients = dense_solve(system, excitation)
    gap_currents = tests @ coefficients
    with np.errstate(divide="ignore", invalid="ignore"):
        impedances, admittances = voltages / gap_currents, gap_currents / voltages
    return Solution(structure=structure, basis=basis, wavenumber=k, omega=omega, ground=ground, sources=sources,
                    gaps=gaps, coefficients=coefficients, loss=loss, gap_currents=gap_currents,
                    input_impedances=impedances, input_admittances=admittances,
                    input_powers=0.5 * (voltages * gap_currents.conj()).real)
