"""Irregular stations: random layouts, the perfect ground on the H-matrix
path against images in the moment tensor, every port at once against the
dense solve, for dipoles and for bow-ties (wires with junctions), and the
station command's files."""

import re

import numpy as np
import pytest

import _accelerators as acc
from thinwire import galerkin
from thinwire.assembly import galerkin_matrix
from thinwire.cli import station
from thinwire.cli.guard import UsageError
from thinwire.constants import C0, EPS0, MU0
from thinwire.farfield import radiation_vector
from thinwire.galerkin.matrix import free_space_matrix, ground_matrix
from thinwire.geometry import build_structure
from thinwire.geometry.layouts import (WIRE_CLEARANCE, bowtie_outline, dipole_wires, element_wires, grid_layout,
                                       random_layout, segment_distances_2d)
from thinwire.geometry.straight import unit_tangents
from thinwire.hmatrix import aca_batched, assemble_hmatrix, block_partition, build_cluster_tree, recompress
from thinwire.port_matrix import embedded_patterns, port_feeds, port_impedance_matrix, solve_ports
from thinwire.problem import wires_problem
from thinwire.quadrature import gauss_legendre_01
from thinwire.solve import diagonal_blocks_preconditioner, wire_block_preconditioner

WAVELENGTH, N_SEG = 2.0, 16


def rel_error(A, B):
    return np.linalg.norm(A - B) / np.linalg.norm(B)


# ------------------------------------------------------------------ layouts


@pytest.mark.parametrize("n, spacing, element", [(1, 0.5, "dipole"), (30, 0.5, "dipole"), (60, 0.7, "dipole"),
                                                 (40, 0.3, "dipole"), (30, 0.5, "bowtie")])
def test_random_layout_honours_seed_spacing_and_clearance(n, spacing, element):
    outline = bowtie_outline(40)[0] if element == "bowtie" else None
    layout = random_layout(n, seed=5, spacing_min=spacing, outline=outline)
    again = random_layout(n, seed=5, spacing_min=spacing, outline=outline)
    assert np.array_equal(layout.centres, again.centres) and np.array_equal(layout.azimuths, again.azimuths)
    if n > 1:
        other = random_layout(n, seed=6, spacing_min=spacing, outline=outline)
        assert not np.allclose(layout.centres, other.centres)
    d = np.linalg.norm(layout.centres[:, None] - layout.centres[None], axis=2)
    assert np.all(d[~np.eye(n, dtype=bool)] >= spacing)
    # Every wire's ends: the element frame's (along, across) turned by the azimuth.
    local = np.array([[[-0.25, 0.0], [0.25, 0.0]]]) if outline is None else outline
    u, v = layout.directions(), layout.directions() @ [[0, 1], [-1, 0]]
    ends = [layout.centres[:, None] + local[None, :, i, :1] * u[:, None] + local[None, :, i, 1:] * v[:, None]
            for i in (0, 1)]
    # Wire gaps by sampling every wire: an independent estimate from above.
    s = np.linspace(0, 1, 41)
    points = (ends[0][:, :, None] + s[None, None, :, None] * (ends[1] - ends[0])[:, :, None]).reshape(n, -1, 2)
    gaps = np.linalg.norm(points[:, None, :, None] - points[None, :, None, :], axis=-1).min(axis=(2, 3))
    assert np.all(gaps[~np.eye(n, dtype=bool)] >= WIRE_CLEARANCE)
    # The azimuths cover the half circle (a dipole is symmetric).
    assert np.all((0 <= layout.azimuths) & (layout.azimuths < np.pi))


@pytest.mark.parametrize("a0, a1, b0, b1, expected", [
    ((0, 0), (1, 0), (0.5, -1), (0.5, 1), 0.0),        # crossing
    ((0, 0), (1, 0), (0, 0.3), (1, 0.3), 0.3),         # parallel
    ((0, 0), (1, 0), (1.3, 0.4), (2, 2), 0.5),         # end to end: (1, 0) to (1.3, 0.4)
    ((0, 0), (1, 0), (0.5, 0.2), (0.5, 1), 0.2),       # a T, not touching
])
def test_segment_distances_in_the_plane(a0, a1, b0, b1, expected):
    got = segment_distances_2d(np.array(a0, float), np.array(a1, float), np.array([b0], float),
                               np.array([b1], float))
    assert got[0] == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("kwargs, match", [
    (dict(n_elements=0), "at least one element"),
    (dict(n_elements=3, spacing_min=0.0), "spacing must be positive"),
    (dict(n_elements=3, spacing_min=np.nan), "spacing must be positive"),
    (dict(n_elements=3, radius=-1.0), "radius must be positive"),
    (dict(n_elements=50, spacing_min=0.5, radius=1.0, max_tries=5000), "take a larger disc"),
    (dict(n_elements=3, outline=np.zeros((2, 2))), r"outline is \(S, 2, 2\) finite wire ends, got shape \(2, 2\)"),
    (dict(n_elements=3, outline=np.full((1, 2, 2), np.nan)), "finite wire ends"),
])
def test_random_layout_refuses_bad_input(kwargs, match):
    with pytest.raises(ValueError, match=match):
        random_layout(**kwargs)


def test_grid_layout_is_the_planar_array_order():
    layout = grid_layout(3, 2, 0.6)
    assert layout.centres[1].tolist() == pytest.approx([-0.6, 0.3]) and np.all(layout.azimuths == 0)


# ------------------------------------------------------- batched ACA


@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-9])
@pytest.mark.parametrize("gap", [0.5, 2.0])
def test_batched_cross_approximation_honours_the_tolerance(tol, gap):
    # exp(-jkR)/R between two separated point clouds: smooth, numerically low rank.
    rng = np.random.default_rng(4)
    x, y = rng.uniform(0, 1, (150, 3)), rng.uniform(0, 1, (110, 3)) + [1 + gap, 0, 0]
    R = np.linalg.norm(x[:, None] - y[None], axis=2)
    A = np.exp(-6j * R) / R
    U, V = aca_batched(lambda rows: A[rows], lambda cols: A[:, cols], *A.shape, tol)
    assert rel_error(U @ V, A) <= tol and U.shape[1] < min(A.shape)
    U, V = recompress(U, V, tol)
    assert rel_error(U @ V, A) <= 2 * tol


def test_batched_cross_approximation_of_exact_low_rank_and_zero_blocks():
    rng = np.random.default_rng(5)
    A = rng.normal(size=(60, 3)) @ rng.normal(size=(3, 45)) + 0j
    U, V = aca_batched(lambda rows: A[rows], lambda cols: A[:, cols], *A.shape, 1e-12)
    assert U.shape[1] == 3 and rel_error(U @ V, A) < 1e-12
    Z = np.zeros((20, 30), complex)
    U, V = aca_batched(lambda rows: Z[rows], lambda cols: Z[:, cols], *Z.shape, 1e-6)
    assert U.shape == (20, 0) and V.shape == (0, 30)


# ----------------------------------------------------- perfect ground


def station_problem(n, seed=3, perfect_ground=True):
    wires = dipole_wires(random_layout(n, seed=seed), WAVELENGTH, 0.25 if perfect_ground else 0.0, n_seg=N_SEG)
    return wires, wires_problem(wires, WAVELENGTH, perfect_ground=perfect_ground)


def perfect_ground_reference(wires, problem):
    """Z of the wires over a perfect ground from the module's moment tensor:
    free space, plus the moments of every segment with every mirrored
    segment weighted by t_m . t_img (t_img = (-t_x, -t_y, t_z)) for the
    vector potential and -1 for the image charge."""
    k = 2 * np.pi / WAVELENGTH
    img_l, img_r = problem.seg_l * [1, 1, -1], problem.seg_r * [1, 1, -1]
    t = unit_tangents(problem.seg_l, problem.seg_r)
    gl_t, gl_w = gauss_legendre_01(8)
    J_img = acc.seg_seg_full_moments_bspline(problem.seg_l, problem.seg_r, img_l, img_r, wires.radius**2, k, 2,
                                             gl_t, gl_w)
    wA = t @ (t * [-1, -1, 1]).T
    Z_img = acc.assemble_Z_bspline_weighted(J_img, problem.support, problem.polys, wA, -np.ones_like(wA),
                                            k * C0, EPS0, MU0, 2)
    return galerkin_matrix(wires, k, 2) + Z_img


@pytest.fixture(scope="module")
def ground_station():
    """Nine dipoles 0.25 lambda over a perfect ground: the problem, its
    H-matrix (small leaves: far blocks on and across wires) and the dense
    reference."""
    wires, problem = station_problem(9)
    tree = build_cluster_tree(problem, 16)
    H = assemble_hmatrix(problem, block_partition(tree), 1e-8, tree=tree, reuse=False)
    return wires, problem, H, perfect_ground_reference(wires, problem)


def test_perfect_ground_hmatrix_matches_images_in_the_moment_tensor(ground_station):
    wires, problem, H, Z = ground_station
    assert any(block.admissible for block in H.block_specs)
    x = np.random.default_rng(1).normal(size=(problem.n_bases, 3)) + 0j
    assert rel_error(H.matvec(x), Z @ x) < 1e-7
    # Translation reuse over the ground (horizontal shifts only) gives the same operator.
    grid = dipole_wires(grid_layout(4, 2), WAVELENGTH, 0.25, n_seg=N_SEG)
    grid_problem = wires_problem(grid, WAVELENGTH, perfect_ground=True)
    tree = build_cluster_tree(grid_problem, 16)
    shared = assemble_hmatrix(grid_problem, block_partition(tree), 1e-8, tree=tree)
    assert len({id(b) for b in shared.blocks}) < len(shared.blocks)
    assert rel_error(shared.to_dense(), perfect_ground_reference(grid, grid_problem)) < 1e-7


def test_perfect_ground_changes_the_self_impedance_as_an_image_dipole_does():
    # A horizontal dipole at h over a perfect conductor: its input impedance
    # is that of the dipole in free space minus the mutual impedance of a
    # parallel dipole at 2h (the image, reversed).  Both sides from dense
    # free-space matrices.
    single = dipole_wires(random_layout(1, seed=0), WAVELENGTH, 0.25, n_seg=N_SEG)
    pair = dipole_wires(grid_layout(1, 2, 0.5), WAVELENGTH, 0.0, n_seg=N_SEG)
    F1, F2 = port_feeds(single, 2), port_feeds(pair, 2)
    k = 2 * np.pi / WAVELENGTH
    Z_pair = port_impedance_matrix(F2, np.linalg.solve(galerkin_matrix(pair, k, 2), F2))
    problem1 = wires_problem(single, WAVELENGTH, perfect_ground=True)
    Z_ground = port_impedance_matrix(F1, np.linalg.solve(perfect_ground_reference(single, problem1), F1))
    # The pair's port impedances with currents I1 = -I2: Z11 - Z12.
    assert Z_ground[0, 0] == pytest.approx(Z_pair[0, 0] - Z_pair[0, 1], rel=1e-9)


@pytest.mark.parametrize("kwargs, match", [
    (dict(perfect_ground=True, eps_t=4.0), "choose one ground"),
    (dict(perfect_ground=True), "above the plane"),
])
def test_ground_problems_refuse_bad_input(kwargs, match):
    wires = dipole_wires(grid_layout(1, 1), WAVELENGTH, 0.0, n_seg=N_SEG)
    with pytest.raises(ValueError, match=match):
        wires_problem(wires, WAVELENGTH, **kwargs)


# --------------------------------------------------------- every port


@pytest.mark.parametrize("method", ["block", "each"])
def test_every_port_solve_matches_the_dense_solve(ground_station, method):
    wires, problem, H, Z = ground_station
    F = port_feeds(wires, 2)
    reference = port_impedance_matrix(F, np.linalg.solve(Z, F))
    solution = solve_ports(H.as_linear_operator(), F, wire_block_preconditioner(problem), rtol=1e-9,
                           method=method)
    assert solution.converged
    ports_z = port_impedance_matrix(F, solution.currents)
    assert np.abs(ports_z - reference).max() <= 1e-6 * np.abs(reference).max()
    # Reciprocity: the Galerkin matrix is symmetric, and so is the port matrix.
    assert np.abs(ports_z - ports_z.T).max() <= 1e-6 * np.abs(ports_z).max()
    assert np.abs(reference - reference.T).max() <= 1e-9 * np.abs(reference).max()


def test_block_gmres_refuses_an_unknown_method(ground_station):
    wires, problem, H, _ = ground_station
    with pytest.raises(ValueError, match="choose 'block' or 'each'"):
        solve_ports(H.as_linear_operator(), port_feeds(wires, 2), wire_block_preconditioner(problem),
                    method="lu")


def test_embedded_patterns_in_free_space_and_over_a_perfect_ground(ground_station):
    wires, problem, _, Z = ground_station
    F = port_feeds(wires, 2)
    currents = np.linalg.solve(Z, F)
    theta, phi = np.linspace(0, 90, 7), np.arange(0, 360, 45.0)
    patterns = embedded_patterns(problem, currents, theta, phi)
    assert patterns.shape == (wires.n_wires, 2, len(theta), len(phi))
    # Horizontal currents over a perfect conductor radiate nothing along the ground.
    assert np.abs(patterns[:, :, -1]).max() < 1e-9 * np.abs(patterns).max()
    # Free space: the package's single-vector radiation vector, projected.
    free_wires, free = station_problem(4, perfect_ground=False)
    I = np.linalg.solve(galerkin_matrix(free_wires, 2 * np.pi / WAVELENGTH, 2), port_feeds(free_wires, 2))
    got = embedded_patterns(free, I, theta, phi)
    th, ph = np.radians(theta[3]), np.radians(phi[2])
    r = np.array([[np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)]])
    phi_hat = np.array([-np.sin(ph), np.cos(ph), 0.0])
    N = radiation_vector(free, I[:, 1], r)[0]
    assert got[1, 1, 3, 2] == pytest.approx(-1j * free.omega * MU0 / (4 * np.pi) * N @ phi_hat, rel=1e-10)


# ------------------------------------------------------ bow-tie ports


@pytest.fixture(scope="module")
def bowtie_station():
    """Four bow-ties (18 segments, 22 bases each) 0.25 lambda over a
    perfect ground: the station, its H-matrix (small leaves: far blocks
    between elements), and the port impedances from the moment-tensor
    matrix (free space plus images) solved densely, one port driven at a
    time with the others shorted (zero-volt gaps)."""
    layout = random_layout(4, seed=1, outline=bowtie_outline(20)[0])
    bowties = station.bowtie_station(layout, WAVELENGTH, 0.25, 20, True)
    tree = build_cluster_tree(bowties.problem, 16)
    H = assemble_hmatrix(bowties.problem, block_partition(tree), 1e-8, tree=tree, reuse=False)
    structure = build_structure(element_wires(layout, *bowtie_outline(20), WAVELENGTH, 0.25, station.RADIUS))
    basis = galerkin.structure_basis(structure, 2)
    frequency, omega = C0 / WAVELENGTH, 2 * np.pi * C0 / WAVELENGTH
    k = 2 * np.pi / WAVELENGTH
    Z = free_space_matrix(structure, basis, k, omega) + ground_matrix(structure, basis, k, omega, "perfect")
    feeds = [structure.segment_of(5 * e + 1, 0) for e in range(4)]
    driven = [galerkin.solve(structure, frequency, [galerkin.Gap(s, 1, float(s == q)) for s in feeds],
                             ground="perfect", matrix=Z) for q in feeds]
    admittances = np.column_stack([solution.gap_currents for solution in driven])
    return bowties, tree, H, np.linalg.inv(admittances), driven


def test_bowtie_ports_on_the_hmatrix_match_the_dense_solve(bowtie_station):
    bowties, tree, H, reference, _ = bowtie_station
    assert any(block.admissible for block in H.block_specs)
    # Diagonal blocks of 64 bases: several blocks, so GMRES has work to do.
    solution = solve_ports(H.as_linear_operator(), bowties.feeds, diagonal_blocks_preconditioner(H, tree, max_size=64),
                           rtol=1e-9)
    assert solution.converged and solution.iterations > 1
    ports_z = port_impedance_matrix(bowties.feeds, solution.currents)
    assert np.abs(ports_z - reference).max() <= 1e-5 * np.abs(reference).max()
    # Reciprocity, and a passive element's input resistance.
    assert np.abs(ports_z - ports_z.T).max() <= 1e-6 * np.abs(ports_z).max()
    assert np.all(ports_z.diagonal().real > 0)


def test_bowtie_embedded_patterns_are_the_structure_far_field(bowtie_station):
    bowties, _, _, _, driven = bowtie_station
    currents = np.column_stack([solution.coefficients for solution in driven])
    theta, phi = np.array([0.0, 35.0, 70.0]), np.array([0.0, 100.0, 250.0])
    patterns = embedded_patterns(bowties.problem, currents, theta, phi)
    T, P = np.meshgrid(np.radians(theta), np.radians(phi), indexing="ij")
    for q, solution in enumerate(driven):
        e_theta, e_phi = solution.far_field(T, P)
        np.testing.assert_allclose(patterns[q], [e_theta, e_phi], rtol=1e-6, atol=1e-6 * np.abs(e_theta).max())


# -------------------------------------------------------- the command


@pytest.mark.parametrize("element, wires_per_element, segments", [("dipole", 1, [12]), ("bowtie", 5, [2, 2, 2, 2, 2])])
def test_station_command_writes_its_files_and_summary(tmp_path, capsys, element, wires_per_element, segments):
    assert station.main(["--element", element, "--elements", "4", "--seed", "2", "--freq-mhz", "300",
                         "--segments", "12", "--out-dir", str(tmp_path)]) == 0
    last = capsys.readouterr().out.strip().splitlines()[-1]
    assert re.fullmatch(r"station: 4 ports, \d+ unknowns, assembly [\d.]+ s, solve [\d.]+ s, patterns [\d.]+ s, "
                        r"total [\d.]+ s", last)
    ports_z = np.load(tmp_path / "ports_z.npy")
    assert ports_z.shape == (4, 4) and ports_z.dtype == complex
    assert np.abs(ports_z - ports_z.T).max() < 1e-5 * np.abs(ports_z).max()
    assert np.all(ports_z.diagonal().real > 0)
    rows = (tmp_path / "layout.csv").read_text().splitlines()
    assert rows[0] == "element,x1_m,y1_m,z1_m,x2_m,y2_m,z2_m,radius_m,segments"
    table = np.array([row.split(",") for row in rows[1:]], float)
    assert table.shape == (4 * wires_per_element, 9)
    assert np.array_equal(table[:, 0], np.repeat(np.arange(4), wires_per_element))
    assert np.array_equal(table[:, 8], np.tile(segments, 4))
    x1, y1, z1, x2, y2, z2 = table[:, 1:7].T
    length = np.hypot(x2 - x1, y2 - y1).reshape(4, wires_per_element)
    # From the port to every tip a quarter wavelength: the first wire's half and an arm (if any).
    wavelength = C0 / 300e6
    assert np.allclose(0.5 * length[:, 0] + (length[:, 1:].mean(axis=1) if wires_per_element > 1 else 0),
                       0.25 * wavelength)
    assert np.allclose(z1, 0.25 * wavelength) and np.allclose(z2, 0.25 * wavelength)
    grid = np.load(tmp_path / "patterns_grid.npz")
    assert np.load(tmp_path / "patterns.npy").shape == (4, 2, len(grid["theta_deg"]), len(grid["phi_deg"]))
    assert np.diff(grid["theta_deg"]).max() <= 5 and np.diff(grid["phi_deg"]).max() <= 5
    assert (tmp_path / "station.png").stat().st_size > 0


@pytest.mark.parametrize("argv, match", [
    (["--elements", "0"], "--elements: expected an integer > 0"),
    (["--freq-mhz", "-3"], "--freq-mhz must be positive"),
    (["--spacing-min", "0"], "--spacing-min must be positive"),
    (["--element", "loop"], "invalid choice"),
    (["--step-deg", "10"], "--step-deg must lie in"),
])
def test_station_command_refuses_bad_arguments(argv, match, tmp_path):
    # A UsageError: one line and exit status 2 from the command's run_main.
    with pytest.raises(UsageError, match=re.escape(match)):
        station.main(argv + ["--out-dir", str(tmp_path / "never")])
    assert not (tmp_path / "never").exists()
