"""The H-matrix driver: ACA factors, H-matrix products and GMRES solutions
against dense matrices assembled by the module's moment tensor and dense
assembly (free space and reflection ground), block reuse and the map hook."""

import dataclasses
import io
import pickle

import numpy as np
import pytest

from thinwire import hmatrix as hm
from thinwire import solve
from thinwire.assembly import galerkin_matrix
from thinwire.bases.bspline import knot_feed
from thinwire.farfield import pattern_cut
from thinwire.geometry import PlanarArray, StraightWires
from thinwire.ground.reflection import reflection_ground_matrix
from thinwire.hmatrix import aca_partial_pivoting, recompress
from thinwire.ports import active_impedances, element_excitation, scan_phases
from thinwire.problem import wires_problem
from thinwire.progress import Progress

N_SEG, LENGTH, RADIUS = 61, 1.5, 1e-3
EPS_T = complex(13.0, -0.3)


# ------------------------------------------------------------------- ACA


def helmholtz_block(m=120, n=90, gap=2.0, k=6.0, seed=0):
    """exp(-jkR)/R between two separated point clouds: a smooth, low-rank block."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (m, 3))
    y = rng.uniform(0, 1, (n, 3)) + [1 + gap, 0, 0]
    R = np.linalg.norm(x[:, None] - y[None], axis=2)
    return np.exp(-1j * k * R) / R


def aca_of(A, tol, max_rank=None):
    return aca_partial_pivoting(lambda i: A[i], lambda j: A[:, j], *A.shape, tol, max_rank)


def rel_error(A, B):
    return np.linalg.norm(A - B) / np.linalg.norm(B)


@pytest.mark.parametrize("tol", [1e-2, 1e-4, 1e-6, 1e-9])
@pytest.mark.parametrize("gap", [1.0, 3.0])
def test_aca_and_recompression_honour_the_tolerance(tol, gap):
    A = helmholtz_block(gap=gap)
    U, V = aca_of(A, tol)
    assert rel_error(U @ V, A) <= 2 * tol
    assert U.shape[1] < min(A.shape)
    U2, V2 = recompress(U, V, tol)
    assert U2.shape[1] <= U.shape[1]
    assert rel_error(U2 @ V2, A) <= 3 * tol


def test_aca_of_exact_low_rank_zero_and_capped_blocks():
    rng = np.random.default_rng(1)
    A = rng.normal(size=(40, 3)) @ rng.normal(size=(3, 30)) + 0j
    A[5] = 0.0  # a vanishing row: the pivoting must step past it
    U, V = aca_of(A, 1e-12)
    assert U.shape[1] <= 4 and rel_error(U @ V, A) < 1e-12  # a last cross of rounding noise at most
    U, V = recompress(U, V, 1e-10)
    assert U.shape[1] == 3 and rel_error(U @ V, A) < 1e-12
    U, V = aca_of(np.zeros((6, 4), complex), 1e-6)
    assert U.shape == (6, 0) and V.shape == (0, 4)
    U, V = aca_of(helmholtz_block(gap=0.2), 1e-12, max_rank=5)
    assert U.shape[1] == 5


# --------------------------------------------------- H-matrix vs dense


def two_wires(spacing):
    """Two parallel wires along z, spacing apart in x."""
    half = np.array([0.0, 0.0, 0.5 * LENGTH])
    starts = np.array([[0.0, 0.0, 0.0], [spacing, 0.0, 0.0]]) - half
    return StraightWires(starts, starts + 2 * half, N_SEG, RADIUS)


def array_problem(array, eps_t=None):
    return wires_problem(array.wires(), 1.0, array.D, eps_t=eps_t)


@pytest.fixture(scope="module")
def near_wires():
    """Two wires 0.2 lambda apart: near blocks across wires, far blocks on one
    wire; the H-matrix problem and the module-only dense matrix (moment
    tensor and dense assembly, bases in the same order)."""
    wires = two_wires(0.2)
    return wires_problem(wires), galerkin_matrix(wires, 2 * np.pi, 2)


def hmatrix_of(problem, tol, eta=1.0, leaf_size=12, map_blocks=map, **kwargs):
    tree = hm.build_cluster_tree(problem, leaf_size)
    block_specs = hm.block_partition(tree, eta)
    return hm.assemble_hmatrix(problem, block_specs, tol, tree=tree, map_blocks=map_blocks, **kwargs), block_specs


def test_partition_covers_the_matrix_once_with_far_and_near_blocks(near_wires):
    problem, _ = near_wires
    _, block_specs = hmatrix_of(problem, 1e-6)
    count = np.zeros((problem.n_bases, problem.n_bases), int)
    for block_spec in block_specs:
        count[np.ix_(block_spec.rows, block_spec.cols)] += 1
    assert np.all(count == 1)
    assert any(s.admissible for s in block_specs) and not all(s.admissible for s in block_specs)
    # Far blocks include same-wire pairs, which take no singular treatment.
    assert any(np.intersect1d(problem.basis_wire[s.rows], problem.basis_wire[s.cols]).size
               for s in block_specs if s.admissible)


@pytest.mark.parametrize("tol", [1e-3, 1e-6])
def test_hmatrix_product_matches_the_dense_matrix(near_wires, tol):
    problem, Z = near_wires
    H, _ = hmatrix_of(problem, tol)
    rng = np.random.default_rng(2)
    x = rng.normal(size=(problem.n_bases, 2)) + 1j * rng.normal(size=(problem.n_bases, 2))
    assert rel_error(H.matvec(x), Z @ x) <= tol
    assert rel_error(H.matvec(x[:, 0]), Z @ x[:, 0]) <= tol
    assert rel_error(H.to_dense(), Z) <= 2 * tol
    assert H.compressed_bytes < H.dense_bytes


def test_dense_path_equals_the_module_dense_assembly(near_wires):
    problem, Z = near_wires
    assert rel_error(hm.dense_matrix(problem), Z) < 1e-12


def test_gmres_solution_matches_the_dense_solve(near_wires):
    problem, Z = near_wires
    feed = np.zeros(problem.n_bases, complex)
    feed[N_SEG // 2 - 1: N_SEG // 2 + 1] = 1.0  # the bases around wire 1's centre
    H, _ = hmatrix_of(problem, 1e-8)
    M = solve.wire_block_preconditioner(problem)
    solution = solve.solve_gmres(H.as_linear_operator(), feed, M, rtol=1e-9)
    assert solution.converged and 0 < solution.iterations == len(solution.residuals)
    reference = np.linalg.solve(Z, feed)
    assert rel_error(solution.currents, reference) < 1e-6
    unpreconditioned = solve.solve_gmres(H.as_linear_operator(), feed, rtol=1e-9)
    assert solution.iterations < unpreconditioned.iterations


def test_reflection_ground_hmatrix_matches_its_dense_counterpart():
    # Two horizontal wires along x, 0.3 lambda apart in y, at 0.2 lambda over
    # the ground.  Free space: the vertical pair turned (the same matrix);
    # ground: image moments and the weighted dense assembly.
    height, spacing = 0.2, 0.3
    starts = np.array([[-0.5 * LENGTH, 0.0, height], [-0.5 * LENGTH, spacing, height]])
    problem = wires_problem(StraightWires(starts, starts + [LENGTH, 0.0, 0.0], N_SEG, RADIUS), eps_t=EPS_T)
    Z_ground = reflection_ground_matrix(problem.seg_l, problem.seg_r, problem.support, problem.polys,
                                               RADIUS, 1.0, 2, EPS_T, method="weighted")
    Z = galerkin_matrix(two_wires(spacing), 2 * np.pi, 2) + Z_ground
    H, _ = hmatrix_of(problem, 1e-6)
    x = np.random.default_rng(3).normal(size=problem.n_bases) + 0j
    assert rel_error(H.matvec(x), Z @ x) <= 1e-6
    H_free, _ = hmatrix_of(dataclasses.replace(problem, eps_t=None), 1e-6)
    assert rel_error(H.matvec(x) - H_free.matvec(x), Z_ground @ x) <= 1e-5


# ----------------------------------------------- reuse, map hook, arrays


def pickling_map(fn, items):
    """A map through pickles, as a process or cluster map ships the work."""
    fn = pickle.loads(pickle.dumps(fn))
    for item in items:
        yield pickle.loads(pickle.dumps(fn(pickle.loads(pickle.dumps(item)))))


@pytest.fixture(scope="module")
def serial_array():
    """A small array's H-matrix by the builtin map, in this thread."""
    problem = array_problem(PlanarArray(3, 2, n_seg=11))
    return problem, hmatrix_of(problem, 1e-6, leaf_size=8)[0]


def test_a_map_through_pickles_gives_the_serial_hmatrix_bit_for_bit(serial_array):
    problem, serial = serial_array
    x = np.random.default_rng(4).normal(size=problem.n_bases) + 0j
    other, _ = hmatrix_of(problem, 1e-6, leaf_size=8, map_blocks=pickling_map)
    assert any(isinstance(block, hm.LowRankBlock) for block in other.blocks)
    np.testing.assert_array_equal(other.matvec(x), serial.matvec(x))


@pytest.mark.parametrize("eps_t", [None, EPS_T], ids=["free", "ground"])
def test_reused_translated_blocks_equal_the_blocks_assembled_in_place(eps_t):
    # A 3 x 2 array and a copy raised by 0.1 lambda: over a ground the raised
    # copy must not take the lower elements' blocks.
    array = PlanarArray(3, 2, n_seg=21, height=0.25)
    starts, ends = array.ends()
    lift = np.array([0.0, 0.0, 0.1])
    problem = wires_problem(StraightWires(np.vstack([starts, starts[:2] + lift]), np.vstack([ends, ends[:2] + lift]),
                                          array.n_seg, array.radius), eps_t=eps_t)
    shared, _ = hmatrix_of(problem, 1e-8, eta=1.5, leaf_size=8)
    assembled, _ = hmatrix_of(problem, 1e-8, eta=1.5, leaf_size=8, reuse=False)
    assert len({id(b) for b in shared.blocks}) < len(assembled.blocks)
    assert shared.compressed_bytes < shared.unshared_bytes
    x = np.random.default_rng(5).normal(size=problem.n_bases) + 0j
    assert rel_error(shared.matvec(x), assembled.matvec(x)) < 1e-7


def test_array_scan_active_impedances_and_pattern():
    # Broadside and scanned beams of a 4 x 3 array: the H-matrix solve gives
    # the dense active impedances; the beam peaks near the scan angle, and at
    # broadside the impedances are symmetric under the mirror y -> -y (the
    # feed knot is off the centre of an odd number of segments: no x mirror).
    array = PlanarArray(4, 3, n_seg=21)
    problem = array_problem(array)
    element_feed = knot_feed(array.n_seg, array.D, array.n_seg // 2)
    H, _ = hmatrix_of(problem, 1e-7)
    Z = hm.dense_matrix(problem)
    for scan in (0.0, 30.0):
        voltages = scan_phases(array.centres(), scan)
        rhs = element_excitation(voltages, element_feed)
        solution = solve.solve_gmres(H.as_linear_operator(), rhs, solve.wire_block_preconditioner(problem))
        z_h = active_impedances(solution.currents, voltages, element_feed)
        z_d = active_impedances(np.linalg.solve(Z, rhs), voltages, element_feed)
        assert np.max(np.abs(z_h - z_d) / np.abs(z_d)) < 1e-4
        theta, power_db = pattern_cut(problem, solution.currents)
        assert abs(theta[np.argmax(power_db)] - scan) < 8.0
        if scan == 0.0:
            grid = z_d.reshape(array.nx, array.ny)
            np.testing.assert_allclose(grid, grid[:, ::-1], rtol=1e-8)


def test_pattern_cut_over_a_perfect_ground_is_the_image_pair_factor():
    # A horizontal dipole (along x) a quarter wavelength over a perfect
    # ground: in the plane phi = 90 deg its own pattern is flat, and with its
    # image of opposite current the cut is sin^2(k h cos theta), peaking at
    # the zenith and vanishing along the ground.
    wires = StraightWires([[-0.24, 0.0, 0.25]], [[0.24, 0.0, 0.25]], 21, 1e-3)
    problem = wires_problem(wires, perfect_ground=True)
    feed = knot_feed(wires.n_seg, problem.D, wires.n_seg // 2)
    currents = np.linalg.solve(hm.dense_matrix(problem), feed)
    theta, power_db = pattern_cut(problem, currents, phi_deg=90.0)
    factor = np.sin(0.5 * np.pi * np.cos(np.radians(theta))) ** 2
    expected = 10 * np.log10(np.maximum(factor / factor.max(), 1e-12))
    inside = np.abs(theta) < 80
    np.testing.assert_allclose(power_db[inside], expected[inside], atol=1e-6)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_draws_only_on_a_terminal():
    for stream, drawn in ((Terminal(), True), (io.StringIO(), False)):
        with Progress(3, "stage", stream=stream) as bar:
            for _ in range(3):
                bar.advance()
        assert bar.done == 3
        assert ("stage [" in stream.getvalue() and "3/3" in stream.getvalue()) == drawn
        assert bool(stream.getvalue()) == drawn
