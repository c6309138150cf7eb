"""The module's adaptive cross approximation of a far block
(bspline_aca_offedge_block): its factors against the fused block it samples
(free space, perfect and reflection grounds), against the driver's
aca_partial_pivoting on the fused block's own rows and columns, the edge
cases of the iteration, checks and messages in order, cancellation."""

import time

import numpy as np
import pytest

from conftest import CancelCell, acc
from thinwire.constants import EPS0, MU0
from thinwire.geometry import StraightWires
from thinwire.hmatrix import aca_partial_pivoting, recompress
from thinwire.hmatrix.blocks import block_side, fused_block, image_columns, sub_side
from thinwire.problem import wires_problem

ACA = acc.bspline_aca_offedge_block
GROUNDS = {"free": {}, "perfect": dict(perfect_ground=True), "reflection": dict(eps_t=13.0 - 0.3j)}

# Three wires of 30 segments above z = 0, a wavelength and more apart.
STARTS = np.array([[0.0, 0.0, 0.5], [3.0, 0.4, 0.7], [0.5, 2.8, 0.9]])
ENDS = np.array([[0.2, 0.1, 1.5], [3.6, 1.2, 1.4], [1.4, 3.0, 1.1]])


def far_problem(ground, D):
    return wires_problem(StraightWires(STARTS, ENDS, 30, 1e-3), 1.0, D, **GROUNDS[ground])


def wire_bases(problem, wire):
    return np.flatnonzero(problem.basis_wire == wire)


# Far blocks (rows, columns): wire against wire, a few rows against two
# wires, and columns in a scrambled order (a column basis's segments then
# lie far apart in the block's numbering of them).
BLOCKS = {
    "square": lambda p: (wire_bases(p, 0), wire_bases(p, 1)),
    "thin": lambda p: (wire_bases(p, 0)[10:14], np.concatenate([wire_bases(p, 1), wire_bases(p, 2)])),
    "scrambled": lambda p: (wire_bases(p, 2), np.random.default_rng(1).permutation(wire_bases(p, 1))),
}


def sides(problem, block):
    rows, cols = BLOCKS[block](problem)
    return block_side(problem, rows), block_side(problem, cols)


def native(problem, row_side, col_side, tol, **kwargs):
    return ACA(*row_side, *col_side, problem.radius**2, problem.k, problem.omega, EPS0, MU0, problem.D,
               problem.far_gl_t, problem.far_gl_w, tol, **image_columns(problem, col_side), **kwargs)


def python_aca(problem, row_side, col_side, tol, max_rank=None):
    """aca_partial_pivoting on single rows and columns of fused_block."""
    rule = (problem.far_gl_t, problem.far_gl_w)
    return aca_partial_pivoting(
        lambda i: fused_block(problem, sub_side(row_side, slice(i, i + 1)), col_side, rule, problem.radius**2)[0],
        lambda j: fused_block(problem, row_side, sub_side(col_side, slice(j, j + 1)), rule, problem.radius**2)[:, 0],
        len(row_side.local), len(col_side.local), tol, max_rank)


def whole(problem, row_side, col_side):
    return fused_block(problem, row_side, col_side, (problem.far_gl_t, problem.far_gl_w), problem.radius**2)


def rel_error(A, B):
    return np.linalg.norm(A - B) / np.linalg.norm(B)


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("block", BLOCKS)
def test_factors_approximate_the_fused_block_and_follow_the_python_iteration(ground, D, block):
    problem = far_problem(ground, D)
    row_side, col_side = sides(problem, block)
    Z = whole(problem, row_side, col_side)
    for tol in (1e-3, 1e-8):
        U, V = native(problem, row_side, col_side, tol)
        assert U.shape == (len(Z), U.shape[1]) and V.shape == (U.shape[1], Z.shape[1])
        assert U.dtype == V.dtype == np.complex128
        assert rel_error(U @ V, Z) <= 3 * tol
        # The same pivots on the same samples: equal ranks, factors equal up
        # to the rounding of the residual updates (the last crosses are the
        # residuals of cancelling sums, so their rows are compared through U V).
        U_py, V_py = python_aca(problem, row_side, col_side, tol)
        assert U.shape == U_py.shape
        assert rel_error(U, U_py) < 1e-12
        assert rel_error(U @ V, U_py @ V_py) < 1e-12


@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-10, 0.0])
def test_recompressed_factors_are_lapacks_truncated_svd(ground, block, tol):
    # The same crosses recompressed by the driver (LAPACK's QR and SVD):
    # the same rank and the same truncated product.  tol 0 keeps every cross
    # of an exhausted ACA, the last ones nearly dependent on the others.
    problem = far_problem(ground, 2)
    row_side, col_side = sides(problem, block)
    U, V = native(problem, row_side, col_side, tol)
    U_r, V_r = native(problem, row_side, col_side, tol, recompress=True)
    U_l, V_l = recompress(U, V, tol)
    assert U_r.shape == U_l.shape and V_r.shape == V_l.shape
    assert rel_error(U_r @ V_r, U_l @ V_l) < 1e-13
    assert rel_error(U_r @ V_r, U @ V) <= max(1e-13, 1.01 * tol)


@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("block", BLOCKS)
def test_first_cross_is_the_fused_blocks_column_and_row(ground, block):
    # One cross: u is column j of the block (no residual yet), j the largest
    # entry of row 0, and v row 0 over its pivot.
    problem = far_problem(ground, 2)
    row_side, col_side = sides(problem, block)
    Z = whole(problem, row_side, col_side)
    U, V = native(problem, row_side, col_side, 1e-6, max_rank=1)
    j = int(np.argmax(np.abs(Z[0])))
    np.testing.assert_array_equal(U[:, 0], Z[:, j])
    np.testing.assert_allclose(V[0], Z[0] / Z[0, j], rtol=1e-15, atol=0)


def zero_rows(side, rows):
    polys = side.polys.copy()
    polys[rows] = 0.0
    return side._replace(polys=polys)


@pytest.mark.parametrize("ground", ["free", "reflection"])
def test_vanishing_rows_are_stepped_past_as_in_python(ground):
    # Rows of zero bases: row 0 and a few more vanish, so the first sample
    # passes on to the next untaken row.
    problem = far_problem(ground, 2)
    row_side, col_side = sides(problem, "square")
    row_side = zero_rows(row_side, [0, 1, 5, 9])
    U, V = native(problem, row_side, col_side, 1e-8)
    U_py, V_py = python_aca(problem, row_side, col_side, 1e-8)
    assert U.shape == U_py.shape and U.shape[1] > 0
    assert rel_error(U @ V, U_py @ V_py) < 1e-12
    np.testing.assert_array_equal(U[[0, 1, 5, 9]], 0)


def test_zero_block_has_rank_zero():
    problem = far_problem("reflection", 1)
    row_side, col_side = sides(problem, "thin")
    row_side = zero_rows(row_side, slice(None))
    U, V = native(problem, row_side, col_side, 1e-6)
    assert U.shape == (len(row_side.local), 0) and V.shape == (0, len(col_side.local))


@pytest.mark.parametrize("max_rank, rank", [(0, 0), (1, 1), (3, 3), (-1, None)])
def test_max_rank_bounds_the_crosses(max_rank, rank):
    problem = far_problem("free", 2)
    row_side, col_side = sides(problem, "square")
    U, V = native(problem, row_side, col_side, 0.0, max_rank=max_rank)
    U_py, V_py = python_aca(problem, row_side, col_side, 0.0, None if max_rank < 0 else max_rank)
    assert U.shape[1] == V.shape[0] == U_py.shape[1]
    assert rank is None or U.shape[1] == rank


def test_zero_tolerance_exhausts_a_thin_block():
    # tol 0 stops only at the last row of four: the factors are the block.
    problem = far_problem("perfect", 2)
    row_side, col_side = sides(problem, "thin")
    U, V = native(problem, row_side, col_side, 0.0)
    assert U.shape[1] == 4
    assert rel_error(U @ V, whole(problem, row_side, col_side)) < 1e-13


@pytest.mark.parametrize("ground", GROUNDS)
@pytest.mark.parametrize("empty", ["I", "J"])
def test_empty_sides_give_empty_factors(ground, empty):
    problem = far_problem(ground, 2)
    row_side, col_side = sides(problem, "square")
    if empty == "I":
        row_side = sub_side(row_side, slice(0, 0))
    else:
        col_side = sub_side(col_side, slice(0, 0))
    U, V = native(problem, row_side, col_side, 1e-6, cancel_flag=CancelCell(1).address)
    assert U.shape == (len(row_side.local), 0) and V.shape == (0, len(col_side.local))


# ----------------------------------------------------- checks and messages


def call_args(ground="reflection"):
    problem = far_problem(ground, 2)
    row_side, col_side = sides(problem, "thin")
    args = {f"{name}_I": value for name, value in zip(("supp", "polys", "segl", "segr", "tan"), row_side)}
    args.update({f"{name}_J": value for name, value in zip(("supp", "polys", "segl", "segr", "tan"), col_side)})
    args.update(a_squared=problem.radius**2, k=problem.k, omega=problem.omega, eps=EPS0, mu=MU0, max_d=2,
                gl_t=problem.far_gl_t, gl_w=problem.far_gl_w, tol=1e-6, **image_columns(problem, col_side))
    return args


def replace(**changes):
    return lambda args: dict(args, **changes)


def without(*names):
    return lambda args: {name: value for name, value in args.items() if name not in names}


def entry(name, value):
    def change(args):
        support = args[name].copy()
        support[1, 1] = value
        return dict(args, **{name: support})

    return change


BAD = [
    ("max_d-3", replace(max_d=3, supp_I=np.zeros(1)), RuntimeError, "^bspline_aca_offedge_block: max_d must be 1 or 2$"),
    ("supp_I-rank", replace(supp_I=np.zeros(3)), ValueError, "^array has incorrect number of dimensions: 1; expected 2$"),
    ("supp_J-width", lambda a: dict(a, supp_J=a["supp_J"][:, :2], tol=-1.0), RuntimeError,
     r"^support arrays must have shape \(n, D\+1\)$"),
    ("rule-empty", replace(gl_t=[], gl_w=[]), RuntimeError, "^the quadrature rule must have at least one node$"),
    ("n_qp-9", replace(gl_t=np.full(9, 0.5), gl_w=np.full(9, 0.1)), RuntimeError,
     r"^n_qp > 8 not supported \(scratch buffer size\)$"),
    ("polys_I-shape", lambda a: dict(a, polys_I=a["polys_I"][1:]), ValueError,
     r"^polys_I must have shape \(n_I, D\+1, D\+1\), n_I = supp_I\.shape\(0\)$"),
    ("segr_J-rows", lambda a: dict(a, segr_J=a["segr_J"][:-1]), ValueError,
     r"^segr_J must have 3 columns and at least N_J = segl_J\.shape\(0\) rows$"),
    ("gl_w-short", lambda a: dict(a, gl_w=a["gl_w"][:-1], tol=-1.0), ValueError, "^gl_t and gl_w must have matching length$"),
    ("tol-negative", replace(tol=-1e-6, max_rank=-2), ValueError, "^tol must be non-negative$"),
    ("tol-nan", replace(tol=np.nan), ValueError, "^tol must be non-negative$"),
    ("max_rank", replace(max_rank=-2), ValueError, r"^max_rank must be -1 \(no limit\) or non-negative$"),
    ("image-part", without("image_tan"), ValueError, "^image_segl, image_segr and image_tan must be given together$"),
    ("eps_t-alone", without("image_segl", "image_segr", "image_tan"), ValueError,
     r"^eps_t needs the image column side \(image_segl, image_segr, image_tan\)$"),
    ("supp_I-negative", lambda a: dict(entry("supp_I", -1)(a), image_segl=a["image_segl"][:1]), ValueError,
     r"^supp_I entries must lie in 0\.\.N_I-1 \(rows of segl_I\)$"),
    ("supp_J-past-union", lambda a: entry("supp_J", len(a["segl_J"]))(a), ValueError,
     r"^supp_J entries must lie in 0\.\.N_J-1 \(rows of segl_J\)$"),
    ("image_segl-columns", lambda a: dict(a, image_segl=a["image_segl"][:, :2]), ValueError,
     r"^image_segl must have shape \(N_image, 3\)$"),
    ("image_tan-rows", lambda a: dict(a, image_tan=a["image_tan"][:-1]), ValueError,
     r"^image_tan must have 3 columns and at least N_image = image_segl\.shape\(0\) rows$"),
    ("image-short", lambda a: dict(a, image_segl=a["image_segl"][:-1]), ValueError,
     r"^supp_J entries must lie in 0\.\.N_image-1 \(rows of image_segl\)$"),
    ("misaligned-cell", replace(cancel_flag=3), ValueError,
     "^cancel_flag must be 0 or the address of an aligned 32-bit cell$"),
]


@pytest.mark.parametrize("change, error, message", [pytest.param(*case[1:], id=case[0]) for case in BAD])
def test_bad_inputs_raise_in_order(change, error, message):
    args = call_args()
    ACA(**args)  # the unchanged arguments are valid
    with pytest.raises(error, match=message):
        ACA(**change(args))


# ---------------------------------------------------------- cancellation


def test_preset_cell_aborts_and_a_cleared_cell_gives_the_factors():
    args = call_args()
    U, V = ACA(**args)
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        ACA(**args, cancel_flag=cell.address)
    cell.set(0)
    U2, V2 = ACA(**args, cancel_flag=cell.address)
    np.testing.assert_array_equal(U2, U)
    np.testing.assert_array_equal(V2, V)


def test_a_cell_set_during_the_recompression_aborts_it():
    # Two parallel wires of 400 segments, a wavelength apart: with tol 0 the
    # ACA takes every row (400 crosses), and recompressing 400 crosses takes
    # seconds.  The cell is set just after the crosses' own time.
    wires = StraightWires(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]), np.array([[0.0, 0.0, 4.0], [1.0, 0.0, 4.0]]),
                          400, 1e-3)
    problem = wires_problem(wires, 1.0, 2)
    row_side, col_side = block_side(problem, wire_bases(problem, 0)), block_side(problem, wire_bases(problem, 1))
    start = time.perf_counter()
    U, _ = native(problem, row_side, col_side, 0.0)
    crosses = time.perf_counter() - start
    assert U.shape[1] == len(row_side.local)
    cell = CancelCell(0)
    setter = cell.set_after(crosses + 0.1)
    with pytest.raises(acc.AcceleratorAborted):
        native(problem, row_side, col_side, 0.0, recompress=True, cancel_flag=cell.address)
    setter.join()
