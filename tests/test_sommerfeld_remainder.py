"""Gridded ground remainder: interpolation, projection and the fused B-spline
block, against a NumPy evaluation of the defining formulas."""

import numpy as np
import pytest

from conftest import CancelCell, acc, assert_close

HALF_PI = np.pi / 2


def make_grid(rng, n_r=(9, 7, 8), n_th=(6, 5, 7), values=None):
    """A three-region grid: near R <= 2, far-low / far-high split at 0.6 rad."""
    grid = dict(
        r1_max=9.0,
        r_break=2.0,
        th_split=0.6,
        reg_r0=np.array([0.0, 1.8, 1.7]),
        reg_dr=np.array([0.25, 1.25, 1.2]),
        reg_th0=np.array([0.0, -0.05, 0.5]),
        reg_dth=np.array([0.3, 0.14, 0.2]),
    )
    if values is None:
        values = [rng.normal(size=(4, a, b)) + 1j * rng.normal(size=(4, a, b)) for a, b in zip(n_r, n_th)]
    grid["reg_vals"] = values
    return grid


def grid_args(grid):
    return [grid[name] for name in ("r1_max", "r_break", "th_split", "reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals")]


def lagrange(x):
    return np.array([-(x - 1) * (x - 2) * (x - 3) / 6, x * (x - 2) * (x - 3) / 2,
                     -x * (x - 1) * (x - 3) / 2, x * (x - 1) * (x - 2) / 6])


def reference_pair(grid, ground_z, k, rm, tm, rn, tn):
    """t_m . F . t_n of one pair, straight from the defining formulas."""
    d = rm[:2] - rn[:2]
    rho = np.hypot(*d)
    z = (rm[2] - ground_z) + (rn[2] - ground_z)
    r = np.sqrt(rho**2 + z**2)
    theta = np.arctan2(z, rho)
    theta_c = min(theta, HALF_PI) if theta >= 0 else 0.0
    r_c = min(r, grid["r1_max"])
    g = 0 if r_c <= grid["r_break"] else (2 if theta_c > grid["th_split"] else 1)
    table = grid["reg_vals"][g]
    s_r = (r_c - grid["reg_r0"][g]) / grid["reg_dr"][g]
    s_t = (theta_c - grid["reg_th0"][g]) / grid["reg_dth"][g]
    i_r = int(np.clip(np.floor(s_r) - 1, 0, table.shape[1] - 4))
    i_t = int(np.clip(np.floor(s_t) - 1, 0, table.shape[2] - 4))
    w_r, w_t = lagrange(s_r - i_r), lagrange(s_t - i_t)
    f = np.einsum("a,b,cab->c", w_r, w_t, table[:, i_r:i_r + 4, i_t:i_t + 4])
    t_h = np.hypot(tn[0], tn[1])
    s_hat = tn[:2] / t_h if t_h > 1e-12 else np.array([1.0, 0.0])
    rho_hat = d / rho if rho > 1e-12 * grid["r1_max"] else s_hat
    phi_hat = np.array([-rho_hat[1], rho_hat[0]])
    tm_r, tm_p = tm[:2] @ rho_hat, tm[:2] @ phi_hat
    tn_r, tn_p = t_h * (s_hat @ rho_hat), t_h * (s_hat @ phi_hat)
    value = f[2] * tm_r * tn_r - f[3] * tm_p * tn_p + f[1] * tm[2] * tn[2] + f[0] * (tm_r * tn[2] - tm[2] * tn_r)
    return np.exp(-1j * k * r) / r * value


def reference_batch(grid, ground_z, k, obs, t_obs, src, t_src):
    return np.array([[reference_pair(grid, ground_z, k, rm, tm, rn, tn) for rn, tn in zip(src, t_src)]
                     for rm, tm in zip(obs, t_obs)])


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def scene(rng, n_obs, n_src, ground_z=0.3):
    """Points above, on and below the ground, near and far, vertical pairs included."""
    obs = rng.uniform([-3, -3, ground_z - 0.2], [3, 3, ground_z + 3], (n_obs, 3))
    src = rng.uniform([-3, -3, ground_z - 0.2], [3, 3, ground_z + 3], (n_src, 3))
    src[0, :2] = obs[0, :2]  # vertically aligned with observer 0
    src[1] = [20.0, 1.0, ground_z + 0.5]  # beyond r1_max
    t_obs, t_src = unit(rng.normal(size=(n_obs, 3))), unit(rng.normal(size=(n_src, 3)))
    t_src[0] = [0.0, 0.0, 1.0]  # vertical source tangent
    return obs, t_obs, src, t_src


def test_projection_matches_the_defining_formulas():
    rng = np.random.default_rng(3)
    grid = make_grid(rng)
    obs, t_obs, src, t_src = scene(rng, 23, 19)
    obs[-1, 2] = src[-1, 2] = 0.0  # both below the ground: theta clamped to 0
    got = acc.remainder_field_proj_batch(obs, t_obs, src, t_src, 0.3, 5.0, *grid_args(grid))
    assert_close(got, reference_batch(grid, 0.3, 5.0, obs, t_obs, src, t_src), 1e-13)


def vertical_pair(r, ground_z=0.0):
    """Observer and source on one vertical with image distance r, theta = pi/2."""
    return np.array([[0.0, 0.0, ground_z + r / 2]]), np.array([[0.0, 0.0, ground_z + r / 2]])


ZZ = (np.array([[0.0, 0.0, 1.0]]), np.array([[0.0, 0.0, 1.0]]))


def zz_value(grid, rm, rn, k=0.0):
    """F1 of a pair with both tangents vertical, propagator divided out."""
    rm, rn = np.atleast_2d(rm), np.atleast_2d(rn)
    r = np.hypot(np.hypot(*(rm[0, :2] - rn[0, :2])), rm[0, 2] + rn[0, 2])
    value = acc.remainder_field_proj_batch(rm, ZZ[0], rn, ZZ[1], 0.0, k, *grid_args(grid))[0, 0]
    return value * r * np.exp(1j * k * r)


def test_grid_nodes_are_reproduced_exactly():
    rng = np.random.default_rng(5)
    grid = make_grid(rng)
    table = grid["reg_vals"][0]
    # Vertical pairs sit at theta = pi/2; put the near region's theta nodes there.
    grid["reg_th0"][0] = HALF_PI - 3 * 0.3
    for i in range(table.shape[1]):
        r = grid["reg_r0"][0] + i * grid["reg_dr"][0]
        if not 0 < r <= grid["r_break"]:
            continue
        rm, rn = vertical_pair(r)
        assert zz_value(grid, rm, rn) == pytest.approx(table[1, i, 3], rel=1e-14, abs=1e-14)


def test_interpolation_is_exact_for_cubics_and_fourth_order_for_smooth_fields():
    """A bicubic surface is reproduced to rounding; a smooth one converges as dr^4."""
    def tables(field, n_r, n_th, r0, dr, th0, dth):
        r = r0 + dr * np.arange(n_r)[:, None]
        th = th0 + dth * np.arange(n_th)[None, :]
        return np.stack([field(r, th)] * 4).astype(complex)

    cubic = lambda r, th: 1 + r - 0.3 * r**2 + 0.05 * r**3 * th**2 + th**3
    smooth = lambda r, th: np.exp(-0.7 * r) * np.cos(3 * th) + np.sin(r * th)
    rng = np.random.default_rng(0)
    errors = {}
    points = rng.uniform([0.3, 0.05], [1.95, 1.5], (40, 2))
    for (name, field), refine in [(("cubic", cubic), 1)] + [(("smooth", smooth), r) for r in (2, 4, 8)]:
        grid = make_grid(rng)
        n_r, n_th = 8 * refine + 1, 6 * refine + 1
        dr, dth = 2.0 / (n_r - 1), (HALF_PI + 0.1) / (n_th - 1)
        grid["reg_r0"][0], grid["reg_dr"][0], grid["reg_th0"][0], grid["reg_dth"][0] = 0.0, dr, 0.0, dth
        grid["reg_vals"][0] = tables(field, n_r, n_th, 0.0, dr, 0.0, dth)
        r, th = points[:, 0], points[:, 1]
        obs = np.stack([np.zeros_like(r), np.zeros_like(r), r * np.sin(th) / 2], axis=1)
        src = np.stack([r * np.cos(th), np.zeros_like(r), r * np.sin(th) / 2], axis=1)
        vertical = np.tile([0.0, 0.0, 1.0], (len(r), 1))
        values = np.diag(acc.remainder_field_proj_batch(obs, vertical, src, vertical, 0.0, 0.0, *grid_args(grid)))
        worst = np.max(np.abs(values * r - field(r, th)))  # k = 0: the propagator is 1/R
        errors[name, refine] = worst
    assert errors["cubic", 1] < 1e-12
    # fourth order: the error drops by about 16 per halving of both steps
    assert errors["smooth", 2] / errors["smooth", 4] > 10
    assert errors["smooth", 4] / errors["smooth", 8] > 10


def test_region_boundaries_and_clamping():
    """Rc = r_break is near; theta = th_split exactly is far-low; R > r1_max holds the surfaces."""
    constant = [np.full((4, n, m), g + 1.0, complex) for g, (n, m) in enumerate([(9, 6), (7, 5), (8, 7)])]
    grid = make_grid(None, values=constant)
    rm, rn = vertical_pair(grid["r_break"])
    assert zz_value(grid, rm, rn) == pytest.approx(1.0, rel=1e-14)
    rm, rn = vertical_pair(np.nextafter(grid["r_break"], 10.0))
    assert zz_value(grid, rm, rn) == pytest.approx(3.0, rel=1e-14)  # far and high (theta = pi/2)
    rho, z = 3.0, 3.0 * np.tan(0.6)
    grid["th_split"] = float(np.arctan2(z, rho))
    rm, rn = np.array([0.0, 0.0, z / 2]), np.array([rho, 0.0, z / 2])
    assert zz_value(grid, rm, rn) == pytest.approx(2.0, rel=1e-14)
    rm, rn = vertical_pair(50.0)
    assert zz_value(grid, rm, rn, k=3.0) == pytest.approx(3.0, rel=1e-14)


def test_vertical_alignment_takes_the_source_direction():
    """rho = 0: rho-hat is the source tangent's horizontal direction, (1, 0) for a vertical one."""
    grid = make_grid(np.random.default_rng(2))
    rm, rn = vertical_pair(1.0)
    for t_src in ([0.6, 0.8, 0.0], [0.0, 0.0, 1.0]):
        t_obs = np.array([[0.3, -0.4, np.sqrt(0.75)]])
        got = acc.remainder_field_proj_batch(rm, t_obs, rn, [t_src], 0.0, 2.0, *grid_args(grid))
        ref = reference_pair(grid, 0.0, 2.0, rm[0], t_obs[0], rn[0], np.array(t_src))
        assert got[0, 0] == pytest.approx(ref, rel=1e-13)


@pytest.mark.parametrize("n_obs, n_src", [(0, 4), (3, 0), (0, 0)])
def test_empty_sides(n_obs, n_src):
    grid = make_grid(np.random.default_rng(1))
    got = acc.remainder_field_proj_batch(np.zeros((n_obs, 3)), np.zeros((n_obs, 3)), np.zeros((n_src, 3)),
                                         np.zeros((n_src, 3)), 0.0, 1.0, *grid_args(grid))
    assert got.shape == (n_obs, n_src) and got.dtype == np.complex128


def test_threads_agree_bit_for_bit(threads):
    rng = np.random.default_rng(11)
    grid = make_grid(rng)
    args = (*scene(rng, 31, 17), 0.3, 4.0, *grid_args(grid))
    threads(1)
    one = acc.remainder_field_proj_batch(*args)
    threads(2)
    np.testing.assert_array_equal(acc.remainder_field_proj_batch(*args), one)


def test_cancellation():
    rng = np.random.default_rng(4)
    grid = make_grid(rng)
    args = (*scene(rng, 5, 4), 0.3, 4.0, *grid_args(grid))
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        acc.remainder_field_proj_batch(*args, cancel_flag=cell.address)
    cell.set(0)
    assert acc.remainder_field_proj_batch(*args, cancel_flag=cell.address).shape == (5, 4)


def _bad_proj_cases():
    p3, p2 = np.zeros((2, 3)), np.zeros((3, 3))
    good = dict(obs=p3, t_obs=p3, src=p2, t_src=p2)
    rank = "array has incorrect number of dimensions"
    return [
        (dict(good, t_src=np.zeros(3)), ValueError, rank + ": 1; expected 2"),
        (dict(good, obs=np.zeros((2, 2))), RuntimeError, r"obs/src/tangent arrays must have shape \(\*, 3\)"),
        (dict(good, t_obs=np.zeros((3, 3))), RuntimeError, "points and tangents must have matching length"),
        (dict(reg_r0=np.zeros((3, 1)), reg_dth=np.zeros((3, 1))), ValueError, rank + ": 2; expected 1"),
        (dict(reg_vals_count=2), RuntimeError, "expected 3 region value tables"),
        (dict(reg_vals_bad=(1, np.zeros((4, 5)))), ValueError, rank + ": 2; expected 3"),
        (dict(reg_vals_bad=(2, np.zeros((3, 5, 5)))), RuntimeError, r"region values must have shape \(4, n_r, n_th\)"),
        (dict(reg_vals_bad=(0, np.zeros((4, 3, 5)))), RuntimeError, "n_r >= 4 and n_th >= 4"),
        (dict(reg_th0=np.zeros(2)), RuntimeError, "one value per region"),
    ]


@pytest.mark.parametrize("change, error, message", _bad_proj_cases())
def test_bad_arguments_of_the_projection(change, error, message):
    grid = make_grid(np.random.default_rng(0))
    args = dict(obs=np.zeros((2, 3)), t_obs=np.zeros((2, 3)), src=np.zeros((3, 3)), t_src=np.zeros((3, 3)),
                ground_z=0.0, k=1.0, r1_max=grid["r1_max"], r_break=grid["r_break"], th_split=grid["th_split"],
                reg_r0=grid["reg_r0"], reg_dr=grid["reg_dr"], reg_th0=grid["reg_th0"], reg_dth=grid["reg_dth"],
                reg_vals=list(grid["reg_vals"]))
    change = dict(change)
    if "reg_vals_count" in change:
        args["reg_vals"] = args["reg_vals"][: change.pop("reg_vals_count")]
    if "reg_vals_bad" in change:
        g, table = change.pop("reg_vals_bad")
        args["reg_vals"][g] = table
    args.update(change)
    with pytest.raises(error, match=message):
        acc.remainder_field_proj_batch(**args)


# ---------------------------------------------------------------------------
# Fused B-spline block


def block_case(rng, n_d, n_obs=4, n_src=5, q=3, n_I=6, n_J=7):
    obs_nodes = rng.uniform([-2, -2, 0.1], [2, 2, 2], (n_obs, q, 3))
    src_nodes = rng.uniform([-2, -2, 0.1], [2, 2, 2], (n_src, q, 3))
    return dict(
        obs_nodes=obs_nodes, obs_tang=unit(rng.normal(size=(n_obs, 3))), W_obs=rng.normal(size=(n_d, n_obs, q)),
        src_nodes=src_nodes, src_tang=unit(rng.normal(size=(n_src, 3))), W_src=rng.normal(size=(n_d, n_src, q)),
        loc_I=rng.integers(0, n_obs, (n_I, n_d)), pI=rng.normal(size=(n_I, n_d, n_d)),
        loc_J=rng.integers(0, n_src, (n_J, n_d)), pJ=rng.normal(size=(n_J, n_d, n_d)),
    )


def composed_block(case, grid, ground_z, k):
    """Q from the projection kernel's node-pair values, the moment weights and the basis combine."""
    n_obs, q, _ = case["obs_nodes"].shape
    n_src = case["src_nodes"].shape[0]
    field = acc.remainder_field_proj_batch(
        case["obs_nodes"].reshape(-1, 3), np.repeat(case["obs_tang"], q, axis=0),
        case["src_nodes"].reshape(-1, 3), np.repeat(case["src_tang"], q, axis=0), ground_z, k, *grid_args(grid))
    field = field.reshape(n_obs, q, n_src, q)
    moments = np.einsum("pol,olsm,Psm->pPos", case["W_obs"], field, case["W_src"])
    pair_moments = moments[:, :, case["loc_I"][:, :, None, None], case["loc_J"][None, None, :, :]]
    return np.einsum("Iap,JbP,pPIaJb->IJ", case["pI"], case["pJ"], pair_moments)


def block_args(case, grid, ground_z=0.05, k=3.0):
    return dict(case, ground_z=ground_z, k=k, **{name: grid[name] for name in (
        "r1_max", "r_break", "th_split", "reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals")})


@pytest.mark.parametrize("n_d", [1, 2, 3, 5])
def test_block_equals_moments_and_combine(n_d):
    rng = np.random.default_rng(20 + n_d)
    grid = make_grid(rng)
    case = block_case(rng, n_d)
    case["loc_I"][0, :] = case["loc_I"][0, 0]  # one basis twice on the same segment
    got = acc.sommerfeld_remainder_bspline_Q(**block_args(case, grid))
    assert got.shape == (6, 7)
    assert_close(got, composed_block(case, grid, 0.05, 3.0), 1e-13)


def test_dense_block_and_threads(threads):
    """Same segments both sides, loc = the support map; 1 and 2 threads agree bit for bit."""
    rng = np.random.default_rng(8)
    grid = make_grid(rng)
    case = block_case(rng, 3, n_obs=9, n_src=9, q=4, n_I=10, n_J=10)
    for side in ("nodes", "tang"):
        case[f"src_{side}"] = case[f"obs_{side}"]
    case["W_src"], case["loc_J"], case["pJ"] = case["W_obs"], case["loc_I"], case["pI"]
    threads(1)
    one = acc.sommerfeld_remainder_bspline_Q(**block_args(case, grid))
    threads(2)
    np.testing.assert_array_equal(acc.sommerfeld_remainder_bspline_Q(**block_args(case, grid)), one)
    assert_close(one, composed_block(case, grid, 0.05, 3.0), 1e-13)


@pytest.mark.parametrize("n_d, n_I, n_J", [(2, 0, 3), (2, 3, 0), (0, 3, 4)])
def test_empty_block_and_no_powers(n_d, n_I, n_J):
    rng = np.random.default_rng(9)
    case = block_case(rng, n_d, n_I=n_I, n_J=n_J)
    got = acc.sommerfeld_remainder_bspline_Q(**block_args(case, make_grid(rng)))
    assert got.shape == (n_I, n_J) and np.all(got == 0)


def test_block_cancellation():
    rng = np.random.default_rng(10)
    grid = make_grid(rng)
    args = block_args(block_case(rng, 2), grid)
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        acc.sommerfeld_remainder_bspline_Q(**args, cancel_flag=cell.address)
    cell.set(0)
    assert acc.sommerfeld_remainder_bspline_Q(**args, cancel_flag=cell.address).shape == (6, 7)


def _bad_block_cases():
    rank = "array has incorrect number of dimensions"
    empty_rule = dict(obs_nodes=np.zeros((4, 0, 3)), W_obs=np.zeros((2, 4, 0)),
                      src_nodes=np.zeros((5, 0, 3)), W_src=np.zeros((2, 5, 0)))
    no_segments = dict(obs_nodes=np.zeros((0, 0, 3)), obs_tang=np.zeros((0, 3)), W_obs=np.zeros((2, 0, 0)),
                       src_nodes=np.zeros((0, 0, 3)), src_tang=np.zeros((0, 3)), W_src=np.zeros((2, 0, 0)),
                       loc_I=np.zeros((0, 2), int), pI=np.zeros((0, 2, 2)),
                       loc_J=np.zeros((0, 2), int), pJ=np.zeros((0, 2, 2)))
    return [
        (dict(obs_nodes=np.zeros((4, 3))), ValueError, rank + ": 2; expected 3"),
        (dict(W_src=np.zeros((2, 5))), ValueError, rank + ": 2; expected 3"),
        # ranks of loc_I, loc_J come before pI, pJ
        (dict(pI=np.zeros((6, 2)), loc_J=np.zeros(7, int)), ValueError, rank + ": 1; expected 2"),
        (dict(src_nodes=np.zeros((5, 4, 3))), RuntimeError, r"obs/src nodes must be \(n_seg, q, 3\), same q"),
        (dict(obs_nodes=np.zeros((4, 3, 2))), RuntimeError, r"obs/src nodes must be \(n_seg, q, 3\), same q"),
        (dict(W_obs=np.zeros((2, 4, 2))), RuntimeError, "W_obs/W_src inconsistent with nodes/degree"),
        (dict(W_src=np.zeros((3, 5, 3))), RuntimeError, "W_obs/W_src inconsistent with nodes/degree"),
        (dict(W_obs=np.zeros((2, 4, 4))), RuntimeError, "W_obs/W_src inconsistent with nodes/degree"),
        (dict(empty_rule, W_src=np.zeros((2, 5, 1))), RuntimeError, "W_obs/W_src inconsistent with nodes/degree"),
        (dict(empty_rule, pJ=np.zeros((7, 2, 3))), RuntimeError, "^the quadrature rule must have at least one node$"),
        (no_segments, RuntimeError, "^the quadrature rule must have at least one node$"),
        (dict(pJ=np.zeros((7, 2, 3))), RuntimeError, "loc/polys inconsistent with degree"),
        (dict(loc_I=np.zeros((6, 3), int)), RuntimeError, "loc/polys inconsistent with degree"),
        (dict(reg_dr=np.zeros((3, 1))), ValueError, rank + ": 2; expected 1"),
        (dict(reg_vals=[np.zeros((4, 5, 5))] * 2), RuntimeError, "expected 3 region value tables"),
        (dict(obs_tang=np.zeros((3, 3))), RuntimeError, r"obs_tang/src_tang must have shape \(n_seg, 3\)"),
        (dict(src_tang=np.zeros((5, 2))), RuntimeError, r"obs_tang/src_tang must have shape \(n_seg, 3\)"),
        (dict(pI=np.zeros((5, 2, 2))), RuntimeError, "pI/pJ must hold a row for every basis"),
        (dict(loc_J=np.full((7, 2), 5)), RuntimeError, r"loc_I/loc_J entries must lie in \[0, n_obs\)"),
        (dict(loc_I=np.full((6, 2), -1)), RuntimeError, r"loc_I/loc_J entries must lie in \[0, n_obs\)"),
        (dict(W_obs=np.zeros((9, 4, 3)), W_src=np.zeros((9, 5, 3)), loc_I=np.zeros((6, 9), int),
              loc_J=np.zeros((7, 9), int), pI=np.zeros((6, 9, 9)), pJ=np.zeros((7, 9, 9))),
         RuntimeError, r"at most 8 polynomial terms"),
    ]


@pytest.mark.parametrize("change, error, message", _bad_block_cases())
def test_bad_arguments_of_the_block(change, error, message):
    rng = np.random.default_rng(12)
    args = block_args(block_case(rng, 2), make_grid(rng))
    args.update(change)
    with pytest.raises(error, match=message):
        acc.sommerfeld_remainder_bspline_Q(**args)
