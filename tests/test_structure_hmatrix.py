"""The H-matrix of a wire structure (thinwire.galerkin.blocks) against the
structure's whole matrix (thinwire.galerkin.matrix), and the B-spline solve
by GMRES on it against the dense solve: junctions of four wires, a grounded
vertical with radials and a radius step over a perfect ground, slanted wires
over a reflection-coefficient ground with loads."""

import numpy as np
import pytest

from thinwire import galerkin
from thinwire import solve as solve_module
from thinwire.galerkin.blocks import structure_problem
from thinwire.galerkin.matrix import free_space_matrix, ground_matrix
from thinwire.geometry import Wire, build_structure
from thinwire.hmatrix import assemble_hmatrix, block_partition, build_cluster_tree

FREQUENCY = 150e6  # 2 m wavelength
OMEGA = 2 * np.pi * FREQUENCY
# NEC-2's speed of light, as a deck's solve takes it: k is then not omega / c.
NEC_C = 299.8e6
K = OMEGA / NEC_C


def whip_over_grid(cells=6, seg_per_cell=4, cell=0.25):
    """A whip at the centre of a free-standing wire grid in z = 0: nodes of
    four wires, and a node of five where the whip stands."""
    half = 0.5 * cells * cell
    lines = np.linspace(-half, half, cells + 1)
    wires = [Wire.straight((x0, y, 0.0), (x1, y, 0.0), seg_per_cell, 1e-3, len(lines) * i + j + 1)
             for i, y in enumerate(lines) for j, (x0, x1) in enumerate(zip(lines[:-1], lines[1:]))]
    wires += [Wire.straight((x, y0, 0.0), (x, y1, 0.0), seg_per_cell, 1e-3, 1000 + len(lines) * i + j)
              for i, x in enumerate(lines) for j, (y0, y1) in enumerate(zip(lines[:-1], lines[1:]))]
    centre = lines[cells // 2]
    wires.append(Wire.straight((centre, centre, 0.0), (centre, centre, 0.5), 10, 1e-3, 5000))
    structure = build_structure(wires)
    return structure, [galerkin.Gap(structure.segment_of(5000, 0), 1)], [], None


def stepped_vertical_with_radials():
    """A grounded vertical of two radii (a step at 0.3 m) feeding four
    elevated radials at its top, over a perfect ground."""
    wires = [Wire.straight((0, 0, 0), (0, 0, 0.3), 30, 4e-3, 1), Wire.straight((0, 0, 0.3), (0, 0, 0.5), 20, 1e-3, 2)]
    wires += [Wire.straight((0, 0, 0.5), (1.5 * np.cos(a), 1.5 * np.sin(a), 0.3), 100, 1e-3, 3 + i)
              for i, a in enumerate(np.arange(4) * np.pi / 2 + 0.3)]
    structure = build_structure(wires, grounded=True)
    return structure, [galerkin.Gap(structure.segment_of(1, 0), 0)], [], "perfect"


def slanted_wires_over_soil():
    """Three slanted wires over a lossy ground, one fed, with a knot load
    and a resistive wire."""
    wires = [Wire.straight((-0.4 + 0.45 * i, -0.3, 0.2 + 0.05 * i), (-0.2 + 0.45 * i, 0.35, 0.6), 81, 1e-3, 1 + i)
             for i in range(3)]
    structure = build_structure(wires)
    loads = [galerkin.KnotLoad(structure.segment_of(2, 20), 1, 50 - 30j),
             galerkin.Conductivity(tuple(np.flatnonzero(structure.tag == 3)), 3.5e6)]
    return structure, [galerkin.Gap(structure.segment_of(1, 40), 0)], loads, complex(13, -9)


CASES = {"whip over a grid": whip_over_grid, "stepped vertical, radials, perfect ground": stepped_vertical_with_radials,
         "slanted wires over soil, loads": slanted_wires_over_soil}


@pytest.fixture(scope="module", params=list(CASES))
def case(request):
    return CASES[request.param]()


def test_hmatrix_matches_the_structure_matrix(case):
    structure, _, _, ground = case
    basis = galerkin.structure_basis(structure, 2)
    Z = free_space_matrix(structure, basis, K, OMEGA)
    if ground is not None:
        Z += ground_matrix(structure, basis, K, OMEGA, ground)
    problem = structure_problem(structure, basis, K, ground, omega=OMEGA)
    tree = build_cluster_tree(problem)
    block_specs = block_partition(tree)
    assert any(block_spec.admissible for block_spec in block_specs)
    H = assemble_hmatrix(problem, block_specs, 1e-6, tree=tree, reuse=False)
    assert np.linalg.norm(H.to_dense() - Z) <= 1e-5 * np.linalg.norm(Z)
    near = [block_spec for block_spec in block_specs if not block_spec.admissible][:5]
    for block_spec in near:
        rows, cols = block_spec.rows, block_spec.cols
        np.testing.assert_allclose(problem.near_block(rows, cols), Z[np.ix_(rows, cols)], rtol=1e-12,
                                   atol=1e-12 * np.abs(Z).max())


def test_gmres_on_the_hmatrix_matches_the_dense_solve(case):
    structure, gaps, loads, ground = case
    dense = galerkin.solve(structure, FREQUENCY, gaps, loads, ground, method="dense", light_speed=NEC_C)
    fast = galerkin.solve(structure, FREQUENCY, gaps, loads, ground, method="hmatrix", light_speed=NEC_C)
    np.testing.assert_allclose(fast.input_impedances, dense.input_impedances, rtol=1e-5)
    assert np.linalg.norm(fast.coefficients - dense.coefficients) <= 1e-5 * np.linalg.norm(dense.coefficients)
    assert fast.loss_power == pytest.approx(dense.loss_power, rel=1e-5, abs=1e-12)


def test_single_precision_factors_refined_give_the_double_lu_solution(case, monkeypatch):
    structure, gaps, loads, ground = case
    monkeypatch.setattr(solve_module, "MIXED_PRECISION_MIN_UNKNOWNS", 10**9)
    double = galerkin.solve(structure, FREQUENCY, gaps, loads, ground, method="dense", light_speed=NEC_C)
    monkeypatch.setattr(solve_module, "MIXED_PRECISION_MIN_UNKNOWNS", 0)
    mixed = galerkin.solve(structure, FREQUENCY, gaps, loads, ground, method="dense", light_speed=NEC_C)
    assert np.linalg.norm(mixed.coefficients - double.coefficients) <= 1e-12 * np.linalg.norm(double.coefficients)


@pytest.mark.parametrize("condition, n_rhs", [(1e3, None), (1e3, 3), (1e13, None)])
def test_dense_solve_refines_or_falls_back_to_the_double_lu(condition, n_rhs, monkeypatch):
    # A = Q diag(s) W with singular values from 1 to 1/condition: past about
    # 1e8 the single-precision factors no longer converge, and the double
    # LU solves.
    monkeypatch.setattr(solve_module, "MIXED_PRECISION_MIN_UNKNOWNS", 0)
    rng = np.random.default_rng(4)
    n = 120
    Q, _ = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    W, _ = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    A = (Q * np.logspace(0, -np.log10(condition), n)) @ W
    b = rng.normal(size=(n,) if n_rhs is None else (n, n_rhs)) + 0j
    x = solve_module.dense_solve(A.copy(), b)
    reference = np.linalg.solve(A, b)
    assert x.shape == b.shape
    assert np.linalg.norm(x - reference) <= 1e-15 * condition * np.linalg.norm(reference)


def test_the_method_is_checked():
    structure, gaps, _, _ = whip_over_grid(2, 2)
    with pytest.raises(ValueError, match="method 'fast'"):
        galerkin.solve(structure, FREQUENCY, gaps, method="fast")
    with pytest.raises(ValueError, match="Sommerfeld ground goes by the dense path"):
        galerkin.solve(build_structure([Wire.straight((0, 0, 0.2), (0, 0, 0.7), 11, 1e-3, 1)]), FREQUENCY,
                       [galerkin.Gap(5, 1)], ground=("sommerfeld", complex(13, -9)), method="hmatrix")
