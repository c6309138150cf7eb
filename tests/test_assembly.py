"""Galerkin impedance matrices from moment tensors: against a NumPy evaluation
of the combine formula, identities between the three assemblies, checks and
messages, cancellation."""

import numpy as np
import pytest

from reference import combine_reference
from thinwire.assembly import tangent_dots
from thinwire.bases.bspline import bspline_wire_basis, to_arc_length
from thinwire.constants import EPS0, MU0
from thinwire.geometry import straight_wire
from conftest import CancelCell, acc, assert_close

OMEGA, EPS, MU = 2.3, 0.7, 1.9


def random_tables(D, n_basis, n_seg, seed=0):
    rng = np.random.default_rng(seed)
    J = rng.normal(size=(D + 1, D + 1, n_seg, n_seg)) + 1j * rng.normal(size=(D + 1, D + 1, n_seg, n_seg))
    support = rng.integers(0, n_seg, (n_basis, D + 1))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    td = rng.uniform(-1, 1, (n_seg, n_seg))
    return J, support, polys, td


def wire_tables(D, n_seg=12, length=0.5, seed=1):
    """A B-spline basis on a straight wire, with a symmetric moment tensor of
    the shape the physics gives (J[p, q, m, n] = J[q, p, n, m])."""
    support, polys_unit, _ = bspline_wire_basis(n_seg, D)
    seg_l, seg_r = straight_wire(n_seg, length)
    h = length / n_seg
    rng = np.random.default_rng(seed)
    J = rng.normal(size=(D + 1, D + 1, n_seg, n_seg)) + 1j * rng.normal(size=(D + 1, D + 1, n_seg, n_seg))
    J = J + J.transpose(1, 0, 3, 2)
    return J, support, to_arc_length(polys_unit, h), tangent_dots(seg_l, seg_r)


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_basis, n_seg", [(1, 1), (7, 5), (23, 17)])
def test_plain_matches_the_combine_formula(D, n_basis, n_seg):
    J, support, polys, td = random_tables(D, n_basis, n_seg)
    Z = acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, D)
    assert Z.shape == (n_basis, n_basis) and Z.dtype == np.complex128
    reference = combine_reference(J, support, polys, td, np.ones_like(td), OMEGA, EPS, MU)
    assert_close(Z, reference, 1e-14)


@pytest.mark.parametrize("D", [1, 2])
def test_weighted_matches_the_combine_formula(D):
    J, support, polys, _ = random_tables(D, 19, 11, seed=3)
    rng = np.random.default_rng(4)
    wA = rng.normal(size=(11, 11)) + 1j * rng.normal(size=(11, 11))
    wPhi = rng.normal(size=(11, 11)) + 1j * rng.normal(size=(11, 11))
    Z = acc.assemble_Z_bspline_weighted(J, support, polys, wA, wPhi, OMEGA, EPS, MU, D)
    assert_close(Z, combine_reference(J, support, polys, wA, wPhi, OMEGA, EPS, MU), 1e-14)


@pytest.mark.parametrize("D", [1, 2])
def test_swept_matches_the_combine_formula_per_frequency(D):
    _, support, polys, td = random_tables(D, 13, 9, seed=5)
    rng = np.random.default_rng(6)
    J = rng.normal(size=(4, D + 1, D + 1, 9, 9)) + 1j * rng.normal(size=(4, D + 1, D + 1, 9, 9))
    omegas = np.array([0.5, 3.0, 3.0, 40.0])
    Z = acc.assemble_Z_bspline_swept(J, support, polys, td, omegas, EPS, MU, D)
    assert Z.shape == (4, 13, 13)
    for kk, omega in enumerate(omegas):
        reference = combine_reference(J[kk], support, polys, td, np.ones_like(td), omega, EPS, MU)
        assert_close(Z[kk], reference, 1e-14)
    assert not np.array_equal(Z[1], Z[2])  # same omega, different moments


@pytest.mark.parametrize("D", [1, 2])
def test_realistic_basis_gives_a_symmetric_matrix(D):
    J, support, polys, td = wire_tables(D)
    omega = 2 * np.pi * 3e8
    Z = acc.assemble_Z_bspline(J, support, polys, td, omega, EPS0, MU0, D)
    reference = combine_reference(J, support, polys, td, np.ones_like(td), omega, EPS0, MU0)
    assert_close(Z, reference, 1e-13)
    assert_close(Z, Z.T, 1e-14)


def test_first_degree_constant_pieces_leave_only_the_vector_potential():
    J, support, _, td = random_tables(1, 6, 4, seed=8)
    polys = np.zeros((6, 2, 2))
    polys[:, :, 0] = 1.0
    Z = acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, 1)
    A = np.zeros((6, 6), complex)
    for i in range(6):
        for j in range(6):
            A[i, j] = sum(td[m, n] * J[0, 0, m, n] for m in support[i] for n in support[j])
    assert_close(Z, 1j * OMEGA * MU * A, 1e-15)


@pytest.mark.parametrize("D", [1, 2])
def test_slot_with_zero_coefficients_contributes_nothing(D):
    J, support, polys, td = random_tables(D, 5, 6, seed=9)
    polys[:, D] = 0.0
    Z = acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, D)
    support[:, D] = np.arange(5)[::-1]  # any valid segment
    np.testing.assert_array_equal(acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, D), Z)


def test_non_finite_frequency_factor_is_not_an_error():
    J, support, polys, td = random_tables(2, 3, 4)
    with np.errstate(all="ignore"):
        Z = acc.assemble_Z_bspline(J, support, polys, td, 0.0, EPS, MU, 2)
    assert not np.all(np.isfinite(Z))


# ------------------------------------------------------------ identities


@pytest.mark.parametrize("D", [1, 2])
def test_swept_slice_equals_the_single_frequency_call(D):
    _, support, polys, td = wire_tables(D)
    rng = np.random.default_rng(10)
    J = rng.normal(size=(3, D + 1, D + 1, 12, 12)) + 1j * rng.normal(size=(3, D + 1, D + 1, 12, 12))
    omegas = np.array([1e9, 2e9, 3.7e9])
    swept = acc.assemble_Z_bspline_swept(J, support, polys, td, omegas, EPS0, MU0, D)
    for kk, omega in enumerate(omegas):
        single = acc.assemble_Z_bspline(J[kk], support, polys, td, omega, EPS0, MU0, D)
        # Only the reciprocal of omega eps (single) vs the division (swept) differ.
        assert_close(swept[kk], single, 1e-15)


@pytest.mark.parametrize("D", [1, 2])
def test_weighted_with_tangent_dots_and_unit_charge_weight_is_the_plain_assembly(D):
    J, support, polys, td = wire_tables(D, seed=11)
    td = td + np.random.default_rng(12).uniform(-0.5, 0.5, td.shape)  # any real table
    plain = acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, D)
    weighted = acc.assemble_Z_bspline_weighted(J, support, polys, td, np.ones_like(td), OMEGA, EPS, MU, D)
    assert_close(weighted, plain, 1e-15)


def test_zero_charge_weight_leaves_the_weighted_vector_potential():
    J, support, polys, td = random_tables(2, 8, 6, seed=13)
    wA = td * (0.3 - 0.8j)
    Z = acc.assemble_Z_bspline_weighted(J, support, polys, wA, np.zeros_like(wA), OMEGA, EPS, MU, 2)
    reference = combine_reference(J, support, polys, wA, np.zeros_like(wA), OMEGA, EPS, MU)
    assert_close(Z, reference, 1e-14)


@pytest.mark.parametrize("name", ["plain", "weighted", "swept"])
def test_one_and_two_threads_agree_bit_for_bit(threads, name):
    J, support, polys, td = random_tables(2, 150, 40, seed=14)
    calls = {
        "plain": lambda: acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, 2),
        "weighted": lambda: acc.assemble_Z_bspline_weighted(J, support, polys, td * 1j, td, OMEGA, EPS, MU, 2),
        "swept": lambda: acc.assemble_Z_bspline_swept(J[None], support, polys, td, [OMEGA], EPS, MU, 2),
    }
    threads(1)
    serial = calls[name]()
    threads(2)
    np.testing.assert_array_equal(calls[name](), serial)


# ------------------------------------------------------------ zero sizes


@pytest.mark.parametrize("D", [1, 2])
def test_zero_extents(D):
    J = np.zeros((D + 1, D + 1, 0, 0))
    empty_support, empty_polys = np.zeros((0, D + 1), np.int64), np.zeros((0, D + 1, D + 1))
    assert acc.assemble_Z_bspline(J, empty_support, empty_polys, np.zeros((0, 0)), 1, 1, 1, D).shape == (0, 0)
    assert acc.assemble_Z_bspline_weighted(J, empty_support, empty_polys, np.zeros((0, 0)), np.zeros((0, 0)), 1, 1, 1, D).shape == (0, 0)
    swept = acc.assemble_Z_bspline_swept(J[None].repeat(3, 0), empty_support, empty_polys, np.zeros((0, 0)), [1, 2, 3], 1, 1, D)
    assert swept.shape == (3, 0, 0)
    _, support, polys, td = random_tables(D, 4, 3)
    no_frequencies = acc.assemble_Z_bspline_swept(np.zeros((0, D + 1, D + 1, 3, 3)), support, polys, td, [], 1, 1, D)
    assert no_frequencies.shape == (0, 4, 4)


# ----------------------------------------------------- checks and messages


def dims(found, expected):
    return f"^array has incorrect number of dimensions: {found}; expected {expected}$"


def plain_args(D=2, n_basis=4, n_seg=5):
    J, support, polys, td = random_tables(D, n_basis, n_seg)
    support[0, 0], support[1, D] = 0, n_seg - 1  # the first and the last segment in use
    return dict(J=J, support_seg=support, polys=polys, td_all=td, omega=1.0, eps=1.0, mu=1.0, max_d=D)


def with_entry(value):
    def change(args):
        support = args["support_seg"].copy()
        support[2, 1] = value
        return dict(args, support_seg=support)

    return change


def shrink(name, axis):
    def change(args):
        array = args[name]
        index = [slice(None)] * array.ndim
        index[axis] = slice(0, array.shape[axis] - 1)
        return dict(args, **{name: array[tuple(index)]})

    return change


def replace(**changes):
    return lambda args: dict(args, **changes)


def max_d_is_checked_first(value):
    return replace(max_d=value, J=np.zeros(3), support_seg=np.zeros(3), polys=np.zeros(3), td_all=np.zeros(3))


PLAIN_BAD = [
    ("max_d-3", max_d_is_checked_first(3), RuntimeError, "^assemble_Z_bspline: max_d must be 1 or 2$"),
    ("max_d-0", max_d_is_checked_first(0), RuntimeError, "^assemble_Z_bspline: max_d must be 1 or 2$"),
    ("J-rank", replace(J=np.zeros((3, 3, 5)), support_seg=np.zeros(3)), ValueError, dims(3, 4)),
    ("support-rank", replace(support_seg=np.zeros(3), polys=np.zeros(3)), ValueError, dims(1, 2)),
    ("polys-rank", replace(polys=np.zeros((4, 9)), td_all=np.zeros(3)), ValueError, dims(2, 3)),
    ("td-rank", replace(td_all=np.zeros(25)), ValueError, dims(1, 2)),
    ("support-width", replace(support_seg=np.zeros((4, 2)), polys=np.zeros((1, 1, 1))), RuntimeError,
     r"^support_seg\.shape\(1\) must equal D\+1$"),
    ("polys-rows", replace(polys=np.zeros((5, 3, 3)), J=np.zeros((2, 3, 5, 5))), RuntimeError,
     r"^polys\.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("polys-slots", replace(polys=np.zeros((4, 2, 3))), RuntimeError, r"^polys\.shape must be"),
    ("polys-powers", replace(polys=np.zeros((4, 3, 2))), RuntimeError, r"^polys\.shape must be"),
    ("J-powers", replace(J=np.zeros((3, 2, 5, 5)), support_seg=np.full((4, 3), -1)), RuntimeError,
     r"^J\.shape\(0:2\) must be \(D\+1, D\+1\)$"),
    ("negative-entry", with_entry(-1), ValueError, "^support_seg entries must be non-negative$"),
    ("entry-past-J", with_entry(5), ValueError,
     r"^support_seg entries must index the segment axes of J \(J\.shape\(2:4\)\)$"),
    ("short-J-source-axis", shrink("J", 3), ValueError, r"^support_seg entries must index the segment axes of J"),
    ("short-J-test-axis", shrink("J", 2), ValueError, r"^support_seg entries must index the segment axes of J"),
    ("short-td-columns", shrink("td_all", 1), ValueError, "^support_seg entries must index the rows and columns of td_all$"),
    ("short-td-rows", shrink("td_all", 0), ValueError, "^support_seg entries must index the rows and columns of td_all$"),
    ("misaligned-cell", replace(cancel_flag=3), ValueError, "^cancel_flag must be 0 or the address of an aligned 32-bit cell$"),
]


def weighted_args(D=2, **sizes):
    args = plain_args(D, **sizes)
    td = args.pop("td_all")
    return dict(args, wA_all=td + 0j, wPhi_all=np.ones_like(td) + 0j)


WEIGHTED_BAD = [
    ("max_d", replace(max_d=-1, J=np.zeros(3), wA_all=np.zeros(3)), RuntimeError,
     "^assemble_Z_bspline_weighted: max_d must be 1 or 2$"),
    ("J-rank", replace(J=np.zeros((3, 3, 5, 5, 1)), wPhi_all=np.zeros(3)), ValueError, dims(5, 4)),
    ("polys-rank", replace(polys=np.zeros((4, 3)), wA_all=np.zeros(3)), ValueError, dims(2, 3)),
    ("wA-rank", replace(wA_all=np.zeros((5, 5, 1)), wPhi_all=np.zeros(3)), ValueError, dims(3, 2)),
    ("wPhi-rank", replace(wPhi_all=np.zeros(3)), ValueError, dims(1, 2)),
    ("support-width", replace(support_seg=np.zeros((4, 4)), J=np.zeros((1, 1, 1, 1))), RuntimeError,
     r"^support_seg\.shape\(1\) must equal D\+1$"),
    ("polys-shape", replace(polys=np.zeros((3, 3, 3)), J=np.zeros((1, 1, 1, 1))), RuntimeError,
     r"^polys\.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("J-powers", replace(J=np.zeros((3, 4, 5, 5)), wPhi_all=np.ones((5, 6))), RuntimeError,
     r"^J\.shape\(0:2\) must be \(D\+1, D\+1\)$"),
    ("weights-columns", replace(wPhi_all=np.ones((5, 6)), support_seg=np.full((4, 3), 99)), RuntimeError,
     "^wA_all / wPhi_all shape mismatch$"),
    ("weights-rows", replace(wA_all=np.ones((6, 5))), RuntimeError, "^wA_all / wPhi_all shape mismatch$"),
    ("negative-entry", with_entry(-7), ValueError, "^support_seg entries must be non-negative$"),
    ("entry-past-J", with_entry(5), ValueError, r"^support_seg entries must index the segment axes of J \(J\.shape\(2:4\)\)$"),
    ("short-J", shrink("J", 3), ValueError, r"^support_seg entries must index the segment axes of J"),
    ("short-weights", replace(wA_all=np.ones((4, 4)), wPhi_all=np.ones((4, 4))), ValueError,
     "^support_seg entries must index the rows and columns of wA_all and wPhi_all$"),
]


def swept_args(D=2):
    args = plain_args(D)
    omega = args.pop("omega")
    return dict(args, J=np.stack([args["J"], 2 * args["J"]]), omega_array=[omega, 2 * omega])


SWEPT_BAD = [
    ("max_d", replace(max_d=7, J=np.zeros(3)), RuntimeError, "^assemble_Z_bspline_swept: max_d must be 1 or 2$"),
    ("J-rank", replace(J=np.zeros((3, 3, 5, 5)), support_seg=np.zeros(3)), ValueError, dims(4, 5)),
    ("support-rank", replace(support_seg=np.zeros((4, 3, 1))), ValueError, dims(3, 2)),
    ("polys-rank", replace(polys=np.zeros(3)), ValueError, dims(1, 3)),
    ("td-rank", replace(td_all=np.zeros((5, 5, 5)), omega_array=np.zeros((2, 1))), ValueError, dims(3, 2)),
    ("omega-rank", replace(omega_array=np.zeros((2, 1))), ValueError, dims(2, 1)),
    ("support-width", replace(support_seg=np.zeros((4, 2)), J=np.zeros((1, 1, 1, 1, 1))), RuntimeError,
     r"^support_seg\.shape\(1\) must equal D\+1$"),
    ("J-powers", replace(J=np.zeros((2, 3, 2, 5, 5)), omega_array=[1.0]), RuntimeError,
     r"^J\.shape\(1:3\) must be \(D\+1, D\+1\)$"),
    ("omega-length", replace(omega_array=[1.0], polys=np.zeros((1, 1, 1))), RuntimeError,
     r"^omega_array length must match J\.shape\(0\)$"),
    ("polys-rows", replace(polys=np.zeros((3, 3, 3)), support_seg=np.full((4, 3), -1)), RuntimeError,
     r"^polys\.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("polys-powers", replace(polys=np.zeros((4, 3, 4))), RuntimeError, r"^polys\.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("negative-entry", with_entry(-1), ValueError, "^support_seg entries must be non-negative$"),
    ("entry-past-J", with_entry(5), ValueError, r"^support_seg entries must index the segment axes of J \(J\.shape\(3:5\)\)$"),
    ("short-J", shrink("J", 4), ValueError, r"^support_seg entries must index the segment axes of J"),
    ("short-td", shrink("td_all", 1), ValueError, "^support_seg entries must index the rows and columns of td_all$"),
]


@pytest.mark.parametrize(
    "function, make_args, change, error, message",
    [pytest.param(acc.assemble_Z_bspline, plain_args, *case[1:], id="plain-" + case[0]) for case in PLAIN_BAD]
    + [pytest.param(acc.assemble_Z_bspline_weighted, weighted_args, *case[1:], id="weighted-" + case[0]) for case in WEIGHTED_BAD]
    + [pytest.param(acc.assemble_Z_bspline_swept, swept_args, *case[1:], id="swept-" + case[0]) for case in SWEPT_BAD],
)
def test_bad_inputs_raise_in_order(function, make_args, change, error, message):
    args = change(make_args())
    function(**make_args())  # the unchanged arguments are valid
    with pytest.raises(error, match=message):
        function(**args)


@pytest.mark.parametrize("make_args, function", [(plain_args, acc.assemble_Z_bspline),
                                                 (weighted_args, acc.assemble_Z_bspline_weighted),
                                                 (swept_args, acc.assemble_Z_bspline_swept)])
def test_larger_tables_than_the_support_needs_are_read_in_bounds(make_args, function):
    # Entries below every segment extent are safe to use, whatever the extents.
    args = make_args()
    grown = {name: np.pad(value, [(0, 0)] * (value.ndim - 2) + [(0, 2), (0, 3)])
             for name, value in args.items() if name in ("J", "td_all", "wA_all", "wPhi_all")}
    np.testing.assert_array_equal(function(**dict(args, **grown)), function(**args))


# ---------------------------------------------------------- cancellation


CANCELLABLE = [
    pytest.param(acc.assemble_Z_bspline, plain_args, id="plain"),
    pytest.param(acc.assemble_Z_bspline_weighted, weighted_args, id="weighted"),
]


@pytest.mark.parametrize("function, make_args", CANCELLABLE)
def test_preset_cell_aborts_and_a_cleared_cell_gives_the_full_result(function, make_args):
    args = make_args()
    expected = function(**args)
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        function(**args, cancel_flag=cell.address)
    cell.set(0)
    np.testing.assert_array_equal(function(**args, cancel_flag=cell.address), expected)


@pytest.mark.parametrize("function, make_args", CANCELLABLE)
def test_zero_size_result_with_a_set_cell_returns(function, make_args):
    args = make_args()
    args.update(support_seg=np.zeros((0, 3), np.int64), polys=np.zeros((0, 3, 3)))
    assert function(**args, cancel_flag=CancelCell(1).address).shape == (0, 0)


@pytest.mark.parametrize("function, make_args", CANCELLABLE)
def test_cell_set_from_another_thread_stops_a_long_call(function, make_args):
    # Long enough to outlast the setter by far, even on a fast machine: the
    # setter thread can only run because the call released the lock.
    args = make_args(n_basis=2500, n_seg=60)
    cell = CancelCell()
    setter = cell.set_after(0.02)
    with pytest.raises(acc.AcceleratorAborted):
        function(**args, cancel_flag=cell.address)
    setter.join()
    # Back with the lock held: the interpreter and the module carry on.
    small = plain_args()
    np.testing.assert_array_equal(acc.assemble_Z_bspline(**small), acc.assemble_Z_bspline(**small))
