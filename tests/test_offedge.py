"""Fused off-edge blocks, free space and reflection ground: against the moment
kernel plus the Z assembly on global indices, against a NumPy evaluation
straight from the moment, Fresnel and combine formulas, the ground's limits,
checks and messages in order, cancellation in both stages, thread counts."""

import numpy as np
import pytest

from reference import combine_reference, full_moments_numpy
from thinwire.bases.bspline import bspline_wire_basis
from conftest import CancelCell, acc, assert_close, gauss_legendre_01

A_SQUARED, K, OMEGA, EPS, MU = 1e-6, 2.1, 3.3, 0.6, 1.7
BLOCK = acc.bspline_assemble_offedge_block
REFL = acc.bspline_assemble_offedge_block_refl


def unit(v):
    return v / np.linalg.norm(v, axis=1)[:, None]


def polyline_side(D, points, n_unused, seed):
    """B-spline bases on the polyline through `points`, their segments placed
    at random rows of a union that also holds n_unused segments no basis uses."""
    rng = np.random.default_rng(seed)
    segl, segr = points[:-1], points[1:]
    n_seg = len(segl)
    support, polys_unit, _ = bspline_wire_basis(n_seg, D)
    h = np.linalg.norm(segr - segl, axis=1)
    polys = polys_unit / h[support][:, :, None] ** np.arange(D + 1)
    union_l = np.vstack([segl, rng.normal(size=(n_unused, 3))])
    union_r = np.vstack([segr, union_l[n_seg:] + 0.05 * rng.normal(size=(n_unused, 3))])
    order = rng.permutation(n_seg + n_unused)  # union row of each segment
    rows_of = np.empty_like(order)
    rows_of[order] = np.arange(len(order))
    return dict(supp=rows_of[support], polys=polys, segl=union_l[order], segr=union_r[order],
                tan=unit(union_r - union_l)[order])


def block_args(D, n_qp=4, n_seg=(9, 7), n_unused=(3, 2), seed=0):
    """Rows: a bent wire above the ground plane; columns: a tilted straight wire
    below it (the image side of the reflection block)."""
    s = np.linspace(0.0, 1.0, n_seg[0] + 1)
    bent = np.stack([0.4 * np.cos(2 * s), 0.4 * np.sin(2 * s), 0.3 + 0.2 * s], axis=1)
    s = np.linspace(0.0, 1.0, n_seg[1] + 1)
    tilted = np.stack([0.1 + 0.3 * s, -0.2 + 0.1 * s, -0.25 - 0.5 * s], axis=1)
    rows = polyline_side(D, bent, n_unused[0], seed)
    cols = polyline_side(D, tilted, n_unused[1], seed + 1)
    gl_t, gl_w = gauss_legendre_01(n_qp)
    args = {f"{name}_I": value for name, value in rows.items()}
    args.update({f"{name}_J": value for name, value in cols.items()})
    return dict(args, a_squared=A_SQUARED, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=gl_t, gl_w=gl_w)


def refl_args(D, eps_t=7.0 - 2.5j, phi_c0=0.3 + 0.1j, phi_c1=0.8 - 0.2j, **sizes):
    return dict(block_args(D, **sizes), eps_t=eps_t, phi_c0=phi_c0, phi_c1=phi_c1)


def union_moments_numpy(args):
    """Moments (D+1, D+1, N_I, N_J) of every row-union against every column-union segment."""
    n_I = len(args["segl_I"])
    segl = np.vstack([args["segl_I"], args["segl_J"]])
    segr = np.vstack([args["segr_I"][:n_I], args["segr_J"][: len(args["segl_J"])]])
    J = full_moments_numpy(segl, segr, args["a_squared"], args["k"], args["max_d"], args["gl_t"], args["gl_w"])
    return J[:, :, :n_I, n_I:]


def block_combine_numpy(M, args, wA, wPhi):
    return combine_reference(M, args["supp_I"], args["polys_I"], wA, wPhi, args["omega"], args["eps"], args["mu"],
                             source=(args["supp_J"], args["polys_J"]))


def ground_weights_numpy(args):
    """Fresnel dyad and charge weight of every (row segment, image segment) pair,
    at the specular angle between the two midpoints."""
    n_I, n_J = len(args["segl_I"]), len(args["segl_J"])
    mid_I = 0.5 * args["segl_I"] + 0.5 * args["segr_I"][:n_I]
    mid_J = 0.5 * args["segl_J"] + 0.5 * args["segr_J"][:n_J]
    tI, tJ = args["tan_I"][:n_I], args["tan_J"][:n_J]
    d = mid_I[:, None, :] - mid_J[None, :, :]
    c = d[..., 2] / np.maximum(np.linalg.norm(d, axis=-1), 1e-30)
    rho = np.hypot(d[..., 0], d[..., 1])
    px = np.where(rho > 1e-30, -d[..., 1] / np.where(rho > 1e-30, rho, 1), 1.0)
    py = np.where(rho > 1e-30, d[..., 0] / np.where(rho > 1e-30, rho, 1), 0.0)
    eps_t = complex(args["eps_t"])
    s = np.sqrt(eps_t - (1 - c * c) + 0j)
    rho_v = (c * eps_t - s) / (c * eps_t + s)
    rho_h = (c - s) / (c + s)
    P = (px * tI[:, None, 0] + py * tI[:, None, 1]) * (px * tJ[None, :, 0] + py * tJ[None, :, 1])
    wA = rho_v * (tI @ tJ.T - P) - rho_h * P
    return wA, args["phi_c0"] + args["phi_c1"] * rho_v


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 3, 8])
def test_block_equals_moments_plus_assembly_on_global_indices(D, n_qp):
    args = block_args(D, n_qp=n_qp, seed=n_qp)
    Z = BLOCK(**args)
    n_I, N_I = len(args["supp_I"]), len(args["segl_I"])
    assert Z.shape == (n_I, len(args["supp_J"])) and Z.dtype == np.complex128
    segl = np.vstack([args["segl_I"], args["segl_J"]])
    segr = np.vstack([args["segr_I"], args["segr_J"]])
    tan = np.vstack([args["tan_I"], args["tan_J"]])
    J = acc.seg_seg_full_moments_bspline(segl, segr, segl, segr, A_SQUARED, K, D, args["gl_t"], args["gl_w"])
    support = np.vstack([args["supp_I"], args["supp_J"] + N_I])
    polys = np.vstack([args["polys_I"], args["polys_J"]])
    reference = acc.assemble_Z_bspline(J, support, polys, tan @ tan.T, OMEGA, EPS, MU, D)[:n_I, n_I:]
    assert_close(Z, reference, 1e-12)


@pytest.mark.parametrize("D", [1, 2])
def test_both_blocks_match_the_formulas_in_numpy(D):
    args = refl_args(D, n_qp=5, seed=4)
    M = union_moments_numpy(args)
    plain = block_combine_numpy(M, args, args["tan_I"] @ args["tan_J"].T, np.ones(M.shape[2:]))
    assert_close(BLOCK(**block_args(D, n_qp=5, seed=4)), plain, 1e-12)
    assert_close(REFL(**args), block_combine_numpy(M, args, *ground_weights_numpy(args)), 1e-12)


@pytest.mark.parametrize("D", [1, 2])
def test_very_large_permittivity_gives_the_perfect_ground_image_block(D):
    # rho_v -> 1, rho_h -> -1 as 1/sqrt(eps_t): the dyad becomes t_s . t_r and
    # the charge weight phi_c0 + phi_c1 = 1.
    args = refl_args(D, eps_t=1e16, phi_c0=0.25 - 0.5j, phi_c1=0.75 + 0.5j)
    plain = BLOCK(**block_args(D))
    assert_close(REFL(**args), plain, 1e-6)
    assert not np.allclose(REFL(**dict(args, eps_t=1e4)), plain, rtol=1e-3, atol=0)


@pytest.mark.parametrize("D", [1, 2])
def test_ground_without_contrast_keeps_only_the_weighted_charge_term(D):
    # eps_t = 1 with every row midpoint above every image midpoint (c > 0):
    # rho_v = rho_h = 0, so no A term and w_Phi = phi_c0.
    phi_c0 = 0.6 - 1.3j
    Z = REFL(**refl_args(D, eps_t=1.0, phi_c0=phi_c0, phi_c1=5.0 + 2j))
    charge_only = BLOCK(**dict(block_args(D), mu=0.0))
    assert_close(Z, phi_c0 * charge_only, 1e-13)


def test_row_segment_straight_above_its_image_takes_normal_incidence():
    # A horizontal dipole above the ground and its image straight below: every
    # pair of equal segments is vertical (c = 1, p_hat = x_hat).
    D, eps_t = 1, 4.0
    x = np.linspace(-0.25, 0.25, 6)
    points = np.stack([x, np.zeros_like(x), np.full_like(x, 0.3)], axis=1)
    image = points * [1, 1, -1]
    support, polys_unit, _ = bspline_wire_basis(5, D)
    polys = polys_unit / 0.1 ** np.arange(D + 1)
    tan = np.tile([1.0, 0.0, 0.0], (5, 1))
    gl_t, gl_w = gauss_legendre_01(3)
    args = dict(supp_I=support, polys_I=polys, segl_I=points[:-1], segr_I=points[1:], tan_I=tan,
                supp_J=support, polys_J=polys, segl_J=image[:-1], segr_J=image[1:], tan_J=tan,
                a_squared=A_SQUARED, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=gl_t, gl_w=gl_w,
                eps_t=eps_t, phi_c0=0.0, phi_c1=1.0)
    M = union_moments_numpy(args)
    wA, wPhi = ground_weights_numpy(args)
    # rho_v = 1/3 and rho_h = -1/3 at c = 1; t = x_hat = p_hat gives w_A = -rho_h.
    np.testing.assert_allclose(np.diag(wA), 1 / 3, rtol=1e-15)
    np.testing.assert_allclose(np.diag(wPhi), 1 / 3, rtol=1e-15)
    assert_close(REFL(**args), block_combine_numpy(M, args, wA, wPhi), 1e-12)


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
@pytest.mark.parametrize("D", [1, 2])
def test_empty_sides_give_empty_blocks(function, make_args, D):
    args = make_args(D)
    n_I, n_J = len(args["supp_I"]), len(args["supp_J"])
    none_I = dict(supp_I=np.zeros((0, D + 1), np.int64), polys_I=np.zeros((0, D + 1, D + 1)))
    none_J = dict(supp_J=np.zeros((0, D + 1), np.int64), polys_J=np.zeros((0, D + 1, D + 1)))
    assert function(**dict(args, **none_I)).shape == (0, n_J)
    assert function(**dict(args, **none_J)).shape == (n_I, 0)


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
def test_tables_longer_than_the_union_are_read_in_bounds(function, make_args):
    args = make_args(2)
    grown = {name: np.vstack([args[name], np.full((4, 3), np.nan)])
             for name in ("segr_I", "tan_I", "segr_J", "tan_J")}
    np.testing.assert_array_equal(function(**dict(args, **grown)), function(**args))


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
@pytest.mark.parametrize("D", [1, 2])
def test_a_few_bases_of_a_long_segment_table_give_the_same_block(function, make_args, D):
    # A cluster of a large structure passes the whole table: 3,000 rows, of
    # which the bases use 8-20.  The union is numbered in order of first use
    # whatever the table's length, so the block is equal bit for bit.
    short, long = make_args(D, seed=3), make_args(D, seed=3, n_unused=(3000, 3000))
    np.testing.assert_array_equal(function(**long), function(**short))


def wide_block_args(refl, n_I=400, n_J=1500, seed=7):
    """D = 1 bases on consecutive segments of two long random walks: 401 x 1501
    segment pairs, 38 MiB of moments (58 MiB with the ground weights), past the
    module's 32 MiB cap on the pair tables; 101 rows of them fit."""
    rng = np.random.default_rng(seed)
    args = {}
    for side, n, shift in (("I", n_I, 0.0), ("J", n_J, 3.0)):
        points = np.cumsum(0.01 * rng.normal(size=(n + 2, 3)), axis=0) + shift
        args.update({f"supp_{side}": np.arange(n)[:, None] + np.arange(2)[None, :],
                     f"polys_{side}": rng.normal(size=(n, 2, 2)),
                     f"segl_{side}": points[:-1], f"segr_{side}": points[1:],
                     f"tan_{side}": unit(points[1:] - points[:-1])})
    gl_t, gl_w = gauss_legendre_01(1)
    args.update(a_squared=A_SQUARED, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=1, gl_t=gl_t, gl_w=gl_w)
    return dict(args, eps_t=5 - 1j, phi_c0=0.5, phi_c1=0.5) if refl else args


@pytest.mark.parametrize("function", [BLOCK, REFL])
def test_block_done_in_bands_equals_the_blocks_of_its_row_ranges(function):
    # The whole block takes several bands of rows; each 100-row block fits in
    # one.  Same pairs, same combine: equal bit for bit.
    args = wide_block_args(function is REFL)
    Z = function(**args)
    parts = [function(**dict(args, supp_I=args["supp_I"][r:r + 100], polys_I=args["polys_I"][r:r + 100]))
             for r in range(0, 400, 100)]
    np.testing.assert_array_equal(Z, np.vstack(parts))


# Samples of adaptive cross approximation (rows, columns; None: all bases)
# take a thin path; a scrambled order spreads each chunk of the long side's
# bases over the whole wire, which sends the sample the wide way again.
SAMPLES = [([17], None), (None, [0]), (range(20, 28), None), (None, range(3, 11)), ([5, 40, 2], None),
           ([17], "scrambled"), ("scrambled", [0, 1])]


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
@pytest.mark.parametrize("D, n_qp", [(1, 4), (2, 4), (2, 2), (1, 8)])
def test_samples_equal_the_rows_and_columns_of_the_whole_block(function, make_args, D, n_qp):
    # The unions carry unused segments at random rows, so the used segments of
    # a side are scattered; the whole block has too many segments on both
    # sides to be thin, and the column wire is long enough for a scrambled
    # order to spread its chunks.  Rows and columns of pairs group their
    # lanes differently at each rule size.
    args = make_args(D, n_qp=n_qp, n_seg=(66, 600), n_unused=(9, 4))
    whole = function(**args)
    rng = np.random.default_rng(3)
    for rows, cols in SAMPLES:
        picks = {}
        for side, chosen in (("I", rows), ("J", cols)):
            n = len(args[f"supp_{side}"])
            picks[side] = (np.arange(n) if chosen is None else rng.permutation(n) if chosen == "scrambled"
                           else np.asarray(chosen))
        call = dict(args, **{f"{name}_{side}": args[f"{name}_{side}"][picks[side]]
                             for side in "IJ" for name in ("supp", "polys")})
        np.testing.assert_array_equal(function(**call), whole[np.ix_(picks["I"], picks["J"])],
                                      err_msg=f"rows {rows}, columns {cols}")


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
def test_one_and_two_threads_agree_bit_for_bit(threads, function, make_args):
    args = make_args(2, n_seg=(30, 25))
    threads(1)
    one = function(**args)
    threads(2)
    np.testing.assert_array_equal(function(**args), one)


# ----------------------------------------------------- checks and messages


def dims(found, expected):
    return f"^array has incorrect number of dimensions: {found}; expected {expected}$"


def replace(**changes):
    return lambda args: dict(args, **changes)


def entry(name, value):
    def change(args):
        support = args[name].copy()
        support[1, 1] = value
        return dict(args, **{name: support})

    return change


def junk_arrays(**changes):
    """Every array argument of the wrong rank: only max_d may decide the error."""
    names = ("supp_I", "polys_I", "segl_I", "segr_I", "tan_I", "supp_J", "polys_J", "segl_J", "segr_J",
             "tan_J", "gl_t", "gl_w")
    return replace(**{name: np.zeros((1, 1, 1, 1)) for name in names}, **changes)


def bad_cases(name):
    return [
        ("max_d-3", junk_arrays(max_d=3), RuntimeError, f"^{name}: max_d must be 1 or 2$"),
        ("max_d-0", junk_arrays(max_d=0), RuntimeError, f"^{name}: max_d must be 1 or 2$"),
        ("supp_I-rank", replace(supp_I=np.zeros(3), gl_t=np.zeros((2, 2))), ValueError, dims(1, 2)),
        ("polys_I-rank", replace(polys_I=np.zeros((3, 3)), segl_I=np.zeros(3)), ValueError, dims(2, 3)),
        ("segl_I-rank", replace(segl_I=np.zeros(3), tan_J=np.zeros(3)), ValueError, dims(1, 2)),
        ("segr_I-rank", replace(segr_I=np.zeros((3, 3, 1))), ValueError, dims(3, 2)),
        ("tan_I-rank", replace(tan_I=np.zeros(3), supp_J=np.zeros(3)), ValueError, dims(1, 2)),
        ("supp_J-rank", replace(supp_J=np.zeros((2, 3, 1)), polys_J=np.zeros(1)), ValueError, dims(3, 2)),
        ("polys_J-rank", replace(polys_J=np.zeros(1), gl_w=np.zeros((1, 1))), ValueError, dims(1, 3)),
        ("segl_J-rank", replace(segl_J=np.zeros((1, 1, 3))), ValueError, dims(3, 2)),
        ("segr_J-rank", replace(segr_J=np.zeros(3)), ValueError, dims(1, 2)),
        ("tan_J-rank", replace(tan_J=np.zeros(3), gl_t=np.zeros((1, 1))), ValueError, dims(1, 2)),
        ("gl_t-rank", replace(gl_t=np.zeros((4, 1)), gl_w=np.zeros((4, 1))), ValueError, dims(2, 1)),
        ("gl_w-rank", replace(gl_w=np.zeros((4, 1))), ValueError, dims(2, 1)),
        ("supp_I-width", replace(supp_I=np.zeros((4, 2), np.int64), gl_t=np.zeros(9)), RuntimeError,
         r"^support arrays must have shape \(n, D\+1\)$"),
        ("supp_J-width", replace(supp_J=np.zeros((4, 4), np.int64), gl_t=np.zeros(9)), RuntimeError,
         r"^support arrays must have shape \(n, D\+1\)$"),
        ("rule-empty-after-width", replace(supp_J=np.zeros((4, 4), np.int64), gl_t=[], gl_w=[]), RuntimeError,
         r"^support arrays must have shape \(n, D\+1\)$"),
        ("rule-empty", replace(gl_t=[], gl_w=[], polys_I=np.zeros((1, 1, 1))), RuntimeError,
         "^the quadrature rule must have at least one node$"),
        ("rule-empty-no-bases", replace(gl_t=[], gl_w=[], supp_I=np.zeros((0, 3), np.int64),
                                        polys_I=np.zeros((0, 3, 3))), RuntimeError,
         "^the quadrature rule must have at least one node$"),
        ("gl_t-empty", replace(gl_t=[]), RuntimeError, "^the quadrature rule must have at least one node$"),
        ("n_qp-9", replace(gl_t=np.full(9, 0.5), gl_w=np.zeros(2), polys_I=np.zeros((1, 1, 1))), RuntimeError,
         r"^n_qp > 8 not supported \(scratch buffer size\)$"),
        ("polys_I-shape", replace(polys_I=np.zeros((4, 3, 3)), segl_J=np.zeros((3, 2))), ValueError,
         r"^polys_I must have shape \(n_I, D\+1, D\+1\), n_I = supp_I\.shape\(0\)$"),
        ("polys_I-powers", lambda a: dict(a, polys_I=a["polys_I"][:, :, :2]), ValueError, "^polys_I must have shape"),
        ("segl_I-columns", lambda a: dict(a, segl_I=a["segl_I"][:, :2]), ValueError, r"^segl_I must have shape \(N_I, 3\)$"),
        ("segr_I-rows", lambda a: dict(a, segr_I=a["segr_I"][:-1]), ValueError,
         r"^segr_I must have 3 columns and at least N_I = segl_I\.shape\(0\) rows$"),
        ("tan_I-columns", lambda a: dict(a, tan_I=np.zeros((len(a["tan_I"]), 4))), ValueError,
         r"^tan_I must have 3 columns and at least N_I = segl_I\.shape\(0\) rows$"),
        ("polys_J-shape", lambda a: dict(a, polys_J=a["polys_J"][1:], supp_I=a["supp_I"] - 99), ValueError,
         r"^polys_J must have shape \(n_J, D\+1, D\+1\), n_J = supp_J\.shape\(0\)$"),
        ("segl_J-columns", lambda a: dict(a, segl_J=a["segl_J"][:, :1]), ValueError, r"^segl_J must have shape \(N_J, 3\)$"),
        ("segr_J-rows", lambda a: dict(a, segr_J=a["segr_J"][:2], gl_w=[]), ValueError,
         r"^segr_J must have 3 columns and at least N_J = segl_J\.shape\(0\) rows$"),
        ("tan_J-rows", lambda a: dict(a, tan_J=a["tan_J"][:-1]), ValueError,
         r"^tan_J must have 3 columns and at least N_J = segl_J\.shape\(0\) rows$"),
        ("gl_w-short", lambda a: dict(a, gl_w=a["gl_w"][:-1], supp_J=a["supp_J"] + 99), ValueError,
         "^gl_t and gl_w must have matching length$"),
        ("gl_w-long", lambda a: dict(a, gl_w=np.append(a["gl_w"], 0.0)), ValueError,
         "^gl_t and gl_w must have matching length$"),
        ("supp_I-negative", entry("supp_I", -1), ValueError, r"^supp_I entries must lie in 0\.\.N_I-1 \(rows of segl_I\)$"),
        ("supp_I-past-union", lambda a: entry("supp_I", len(a["segl_I"]))(a), ValueError, "^supp_I entries must lie"),
        ("supp_J-past-union", lambda a: dict(entry("supp_J", len(a["segl_J"]))(a), cancel_flag=3), ValueError,
         r"^supp_J entries must lie in 0\.\.N_J-1 \(rows of segl_J\)$"),
        ("misaligned-cell", replace(cancel_flag=3), ValueError,
         "^cancel_flag must be 0 or the address of an aligned 32-bit cell$"),
    ]


@pytest.mark.parametrize(
    "function, make_args, change, error, message",
    [pytest.param(BLOCK, block_args, *case[1:], id="block-" + case[0])
     for case in bad_cases("bspline_assemble_offedge_block")]
    + [pytest.param(REFL, refl_args, *case[1:], id="refl-" + case[0])
       for case in bad_cases("bspline_assemble_offedge_block_refl")],
)
def test_bad_inputs_raise_in_order(function, make_args, change, error, message):
    args = make_args(2)
    function(**args)  # the unchanged arguments are valid
    with pytest.raises(error, match=message):
        function(**change(args))


# ---------------------------------------------------------- cancellation


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
def test_preset_cell_aborts_and_a_cleared_cell_gives_the_full_result(function, make_args):
    args = make_args(1)
    expected = function(**args)
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        function(**args, cancel_flag=cell.address)
    cell.set(0)
    np.testing.assert_array_equal(function(**args, cancel_flag=cell.address), expected)


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
@pytest.mark.parametrize("side", ["I", "J"])
def test_zero_size_block_with_a_set_cell_returns(function, make_args, side):
    args = make_args(2)
    args.update({f"supp_{side}": np.zeros((0, 3), np.int64), f"polys_{side}": np.zeros((0, 3, 3))})
    assert 0 in function(**args, cancel_flag=CancelCell(1).address).shape


def many_pairs(function, make_args):
    # Long in the pair-table stage: 1000 x 1000 distinct segment pairs at 8 nodes.
    gl_t, gl_w = gauss_legendre_01(8)
    return dict(wide_block_args(function is REFL, n_I=1000, n_J=1000), gl_t=gl_t, gl_w=gl_w)


def many_entries(function, make_args):
    # Long in the combine stage: 2500 x 2500 entries on a few segments.
    args = make_args(2, n_qp=1, n_seg=(20, 20), n_unused=(0, 0))
    rng = np.random.default_rng(5)
    for side in "IJ":
        pick = rng.integers(0, len(args[f"supp_{side}"]), 2500)
        args[f"supp_{side}"], args[f"polys_{side}"] = args[f"supp_{side}"][pick], args[f"polys_{side}"][pick]
    return args


@pytest.mark.parametrize("function, make_args", [(BLOCK, block_args), (REFL, refl_args)])
@pytest.mark.parametrize("stage", [many_pairs, many_entries])
def test_cell_set_from_another_thread_stops_a_long_call(function, make_args, stage):
    # Either stage outlasts the setter by far: the setter can only run because
    # the call released the lock, and the call ends by the abort.
    args = stage(function, make_args)
    cell = CancelCell()
    setter = cell.set_after(0.02)
    with pytest.raises(acc.AcceleratorAborted):
        function(**args, cancel_flag=cell.address)
    setter.join()
    small = make_args(1)
    np.testing.assert_array_equal(function(**small), function(**small))
