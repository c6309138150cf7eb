"""t log t enrichment of the current next to junctions of three or more
wires, and the convergence study of an input impedance or a plane wave's
reaction with and without it.

Near a junction the charge density of a thin-wire current has a logarithmic
part, so the current there behaves like I0 + c t log t.  One enrichment per
wire end at such a junction adds e(t) = t log t on that end's segment, t the
distance from the junction over the segment length: it vanishes at both
segment ends (t log t = 0 at t = 0 and 1), so the enriched current stays
continuous and carries no point charge, and the B-spline bases keep all of
the junction's current (Kirchhoff's law is untouched).  The module's
`assemble_Z_enrich` takes e = t log t - sum_p c_p t^p; c = 0 keeps the
enrichment conforming (its L2-orthogonal projection would leave a jump at
the far segment end)."""

import numpy as np

import _accelerators as acc

from ..constants import C0, EPS0, MU0
from ..quadrature import gauss_legendre_01
from ..sinusoidal.sources import plane_wave_field
from .basis import structure_basis
from .matrix import free_space_matrix
from .solution import plane_wave_vector, point_values


def enrichment_nodes(structure, ends):
    """Gauss nodes per segment for the enrichment integrals, which the module
    forms as plain node sums of the reduced kernel: its peak along x = y is a
    radius wide, so the nodes must lie about half a radius apart (64 nodes
    leave Z_ee 35 % off on a segment 600 radii long); at most 1024."""
    ratio = max(structure.length[s] / structure.radius[s] for s, _ in ends)
    return int(min(1024, max(64, 2 * np.ceil(ratio))))


def junction_ends(structure):
    """(segment, origin) of every wire end at a junction of three or more
    ends off the ground: origin 0 when the junction is the segment's start."""
    ends = []
    for node, members in enumerate(structure.junctions):
        if len(members) >= 3 and not structure.ground_node[node]:
            ends.extend((segment, end) for segment, end in members)
    return ends


def enriched_matrix(structure, basis, k, omega, n_qp=8):
    """[[Z, Z_pe], [Z_ep, Z_ee]] in free space and the enrichments' (segment, origin)."""
    Z = free_space_matrix(structure, basis, k, omega, n_qp)
    ends = junction_ends(structure)
    if not ends:
        return Z, ends
    n_nodes = enrichment_nodes(structure, ends)
    spec_seg = np.array([s for s, _ in ends], dtype=np.int64)
    spec_origin = np.array([o for _, o in ends], dtype=np.int64)
    gl_t, gl_w = gauss_legendre_01(n_nodes)
    td = structure.tangent @ structure.tangent.T
    blocks = []
    for radius in np.unique(structure.radius):
        # One radius per call: each call's rows are those of enrichments and
        # bases on that radius's segments (the observer's radius, as in Z).
        blocks.append(acc.assemble_Z_enrich(spec_seg, spec_origin, structure.start, structure.end,
                                            structure.length, td, basis.support, basis.polys, radius**2, k,
                                            omega, EPS0, MU0, gl_t, gl_w, np.zeros(basis.degree + 1)))
    if len(blocks) == 1:
        Z_pe, Z_ep, Z_ee = blocks[0]
    else:
        radii = np.unique(structure.radius)
        basis_radius = structure.radius[basis.support[:, 0]]
        enrich_radius = structure.radius[spec_seg]
        Z_pe = sum(b[0] * (basis_radius == r)[:, None] for b, r in zip(blocks, radii))
        Z_ep = sum(b[1] * (enrich_radius == r)[:, None] for b, r in zip(blocks, radii))
        Z_ee = sum(b[2] * (enrich_radius == r)[:, None] for b, r in zip(blocks, radii))
    return np.block([[Z, Z_pe], [Z_ep, Z_ee]]), ends


def enrichment_profile(ends, n_nodes):
    """Nodes t on [0, 1] from each enrichment's segment start, weights, and
    e = tau log tau with tau the distance from the junction over the length."""
    gl_t, gl_w = gauss_legendre_01(n_nodes)
    tau = np.array([gl_t if origin == 0 else 1 - gl_t for _, origin in ends])
    return gl_t, gl_w, tau * np.log(tau)


def enrichment_wave_vector(structure, ends, k, wave):
    """int e t . E_inc ds of a plane wave over each enrichment's segment."""
    gl_t, gl_w, profile = enrichment_profile(ends, enrichment_nodes(structure, ends))
    segments = np.array([s for s, _ in ends], dtype=np.int64)
    axis = (structure.end - structure.start)[segments]
    points = structure.start[segments, None, :] + gl_t[None, :, None] * axis[:, None, :]
    field = plane_wave_field(wave, k, points)
    tangential = np.einsum("eqc,ec->eq", field, structure.tangent[segments])
    return np.einsum("eq,eq,q->e", profile, tangential, gl_w) * structure.length[segments]


def enriched_system(structure, frequency, degree, enrich, light_speed=C0):
    """(Z, basis, enrichment ends, k) of the free-space system, enriched or not."""
    omega = 2 * np.pi * frequency
    k = omega / light_speed
    basis = structure_basis(structure, degree)
    if enrich:
        Z, ends = enriched_matrix(structure, basis, k, omega)
    else:
        Z, ends = free_space_matrix(structure, basis, k, omega), []
    return Z, basis, ends, k


def enriched_input_impedance(structure, frequency, gap, degree=2, light_speed=C0, enrich=True):
    """Z_in at one delta gap in free space, with or without the junction
    enrichments; returns (Z_in, number of unknowns)."""
    Z, basis, _, _ = enriched_system(structure, frequency, degree, enrich, light_speed)
    V = np.zeros(len(Z), complex)
    # The enrichments vanish at every knot: a gap tests only the B-splines.
    V[:basis.n_basis] = point_values(structure, basis, gap.segment, gap.end)
    return 1.0 / (V @ np.linalg.solve(Z, V)), len(Z)


def enriched_reaction(structure, frequency, wave, degree=2, light_speed=C0, enrich=True):
    """The reaction V^T Z^-1 V of a plane wave with the current it induces
    (stationary in the current's error, and proportional to the
    backscattered field along the wave's polarisation), with or without the
    junction enrichments; returns (reaction, number of unknowns)."""
    Z, basis, ends, k = enriched_system(structure, frequency, degree, enrich, light_speed)
    V = plane_wave_vector(structure, basis, k, wave)
    if ends:
        V = np.concatenate([V, enrichment_wave_vector(structure, ends, k, wave)])
    return V @ np.linalg.solve(Z, V), len(Z)


def convergence_table(build, segment_counts, reference, response, degree=2):
    """Rows (segments per wire, unknowns, value, relative error) without and
    with enrichment of response(structure, degree, enrich) -> (value,
    unknowns) on the structures build(n), and the observed rates (slope of
    log error against log unknowns)."""
    rows = {False: [], True: []}
    for n in segment_counts:
        structure = build(n)
        for enrich in (False, True):
            value, unknowns = response(structure, degree, enrich)
            rows[enrich].append((n, unknowns, value, abs(value - reference) / abs(reference)))
    rates = {enrich: -np.polyfit(np.log([r[1] for r in table]), np.log([r[3] for r in table]), 1)[0]
             for enrich, table in rows.items()}
    return rows, rates
