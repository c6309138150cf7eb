"""Speed of the Sommerfeld ground kernels.

* somm_six_integrals_batch over three grounds (13 - 9j, 4 - 0.1j, 80 - 1j) on
  a grid the size of nec2c's (267 (rho, h) nodes over its three (R, theta)
  regions, in wavelengths, k2 = 2 pi) and on the remainder grid of the demo's
  Sommerfeld case (551 nodes): time per call on one thread at rtol 1e-9,
  1e-6 and 1e-3 and on two threads at 1e-9, microseconds per node, and from
  the native probe the integrand evaluations per node (finite contour and
  rays) and the deepest bisection level.
* remainder_field_proj_batch and sommerfeld_remainder_bspline_Q against
  vectorised NumPy implementations of the same formulas, 1 vs 2 threads.

Contenders alternate round by round; medians and best rounds are reported.

    python3 bench/bench_sommerfeld.py [--rounds N]
"""

import argparse
import os
import subprocess
from pathlib import Path

import numpy as np

import _accelerators as acc
from harness import race, table_row
from thinwire.constants import complex_permittivity
from thinwire.demo import cases
from thinwire.geometry import StraightWires, tilted_wire_ends
from thinwire.ground.sommerfeld import wire_grid

PROBE = Path(acc.__file__).parent / "sommerfeld_probe"
GROUNDS = (13 - 9j, 4 - 0.1j, 80 - 1j)
RTOLS = (1e-9, 1e-6, 1e-3)


def nec2c_grid():
    """The (R, theta) grid of nec2c's ground tables: 11x10 + 17x5 + 9x8 = 267 nodes."""
    regions = [  # R start, R step, n_R, theta start, theta step, n_theta
        (0.0, 0.02, 11, 0.0, np.radians(10), 10),
        (0.2, 0.05, 17, 0.0, np.radians(5), 5),
        (0.2, 0.1, 9, np.radians(20), np.radians(10), 8),
    ]
    rho, h = [], []
    for r0, dr, nr, t0, dt, nt in regions:
        r = np.maximum(r0 + dr * np.arange(nr), 0.5 * dr)  # R = 0 is not a node of the integrals
        t = t0 + dt * np.arange(nt)
        rr, tt = np.meshgrid(r, t, indexing="ij")
        rho.append((rr * np.cos(tt)).ravel())
        h.append((rr * np.sin(tt)).ravel())
    return np.concatenate(rho), np.concatenate(h)


# CPU time per call (see harness.race): on a machine shared with other
# work, wall time / processor time shows how much of the two cores a call got.
CPU_TIMES = {}


def rounds(contenders, n_rounds):
    """One call per contender and round, alternated; returns {name: [seconds]}."""
    return race(contenders, n_rounds, min_seconds=0, cpu_times=CPU_TIMES)


def report(title, times, base):
    print(title)
    for name, t in times.items():
        ratio_med = np.median(times[base]) / np.median(t)
        ratio_best = min(times[base]) / min(t)
        print(f"  {name:20s} median {np.median(t) * 1e3:9.2f} ms  best {min(t) * 1e3:9.2f} ms"
              f"  (processor {np.median(CPU_TIMES[name]) * 1e3:9.2f} ms)"
              f"  speed-up vs {base}: median {ratio_med:5.2f}x  best {ratio_best:5.2f}x")


def demo_case_nodes():
    """(rho, h, k2) of the remainder grid of the demo's Sommerfeld case."""
    wl = cases.C0 / (cases.GROUND_MHZ * 1e6)
    eps_t = complex_permittivity(cases.EPS_R, cases.SIGMA, wl)
    wires = StraightWires(*tilted_wire_ends(cases.LENGTH * wl, cases.HEIGHT * wl), 21, cases.RADIUS * wl)
    grid = wire_grid(*wires.segments(), eps_t, wl)
    return grid.rho, grid.h, 2 * np.pi / wl


def probe_counts(eps_t, k2, rho, h, rtol):
    """(evaluations, finite-contour evaluations, ray evaluations, deepest level) of one batch, 1 thread."""
    text = "\n".join(f"{float(r)!r} {float(z)!r}" for r, z in zip(rho, h))
    out = subprocess.run([str(PROBE), "count", str(eps_t.real), str(eps_t.imag), str(k2), str(rtol), "0"],
                         input=text, capture_output=True, text=True, check=True,
                         env={"OMP_NUM_THREADS": "1"}).stdout.split()
    return int(out[0]), int(out[2]), int(out[3]), int(out[4])


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def bench_six(n_rounds):
    rho, h = nec2c_grid()
    grids = {"nec2c-style grid": (rho, h, 2 * np.pi), "demo grid": demo_case_nodes()}
    for grid_name, (rho, h, k2) in grids.items():
        n = len(rho)
        for eps_t in GROUNDS:
            contenders = {f"rtol {rtol:g}, 1 thread": (1, lambda rtol=rtol: acc.somm_six_integrals_batch(
                eps_t, k2, rho, h, rtol)) for rtol in RTOLS}
            contenders["rtol 1e-09, 2 threads"] = (2, lambda: acc.somm_six_integrals_batch(eps_t, k2, rho, h, 1e-9))
            times = rounds(contenders, n_rounds)
            print(f"somm_six_integrals_batch, {grid_name} ({n} nodes), eps_t {eps_t}  [load {load()}]")
            for (name, t), rtol in zip(times.items(), RTOLS + (1e-9,)):
                count, finite, rays, level = probe_counts(eps_t, k2, rho, h, rtol)
                print(f"  {name:22s} median {np.median(t) * 1e3:7.2f} ms  best {min(t) * 1e3:7.2f} ms "
                      f"({min(t) / n * 1e6:5.1f} us/node)  processor {np.median(CPU_TIMES[name]) * 1e3:7.2f} ms"
                      f"  | {count / n:5.0f} evaluations/node ({finite / n:.0f} finite, {rays / n:.0f} rays),"
                      f" deepest level {level}")
            if grid_name == "nec2c-style grid" and eps_t == GROUNDS[0]:
                table_row("somm_six_integrals_batch", f"{n} nodes, rtol 1e-9", times["rtol 1e-09, 1 thread"],
                          times["rtol 1e-09, 2 threads"], None, note="(no NumPy contender)")


def grid_tables(rng):
    grid = dict(r1_max=9.0, r_break=2.0, th_split=0.6, reg_r0=np.array([0.0, 1.8, 1.7]),
                reg_dr=np.array([0.05, 0.2, 0.2]), reg_th0=np.array([0.0, -0.05, 0.5]),
                reg_dth=np.array([0.1, 0.05, 0.1]))
    shapes = [(45, 18), (40, 14), (40, 12)]
    grid["reg_vals"] = [rng.normal(size=(4, a, b)) + 1j * rng.normal(size=(4, a, b)) for a, b in shapes]
    return grid


GRID_NAMES = ("r1_max", "r_break", "th_split", "reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals")


def numpy_projection(grid, ground_z, k, obs, t_obs, src, t_src):
    """Vectorised NumPy evaluation of the interpolation and projection (M, S)."""
    d = obs[:, None, :2] - src[None, :, :2]
    rho = np.hypot(d[..., 0], d[..., 1])
    z = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
    r = np.sqrt(rho**2 + z**2)
    theta = np.arctan2(z, rho)
    theta_c = np.where(theta >= 0, np.minimum(theta, np.pi / 2), 0.0)
    r_c = np.minimum(r, grid["r1_max"])
    g = np.where(r_c <= grid["r_break"], 0, np.where(theta_c > grid["th_split"], 2, 1))
    surfaces = np.zeros((4,) + r.shape, complex)
    for region in range(3):
        mask = g == region
        table = grid["reg_vals"][region]
        s_r = (r_c[mask] - grid["reg_r0"][region]) / grid["reg_dr"][region]
        s_t = (theta_c[mask] - grid["reg_th0"][region]) / grid["reg_dth"][region]
        i_r = np.clip(np.floor(s_r) - 1, 0, table.shape[1] - 4).astype(int)
        i_t = np.clip(np.floor(s_t) - 1, 0, table.shape[2] - 4).astype(int)
        x_r, x_t = s_r - i_r, s_t - i_t
        lag = lambda x: np.stack([-(x - 1) * (x - 2) * (x - 3) / 6, x * (x - 2) * (x - 3) / 2,
                                  -x * (x - 1) * (x - 3) / 2, x * (x - 1) * (x - 2) / 6])
        w_r, w_t = lag(x_r), lag(x_t)
        acc_region = np.zeros((4, mask.sum()), complex)
        for a in range(4):
            for b in range(4):
                acc_region += w_r[a] * w_t[b] * table[:, i_r + a, i_t + b]
        surfaces[:, mask] = acc_region
    t_h = np.hypot(t_src[:, 0], t_src[:, 1])
    s_hat = np.where(t_h[:, None] > 1e-12, t_src[:, :2] / np.where(t_h > 1e-12, t_h, 1)[:, None], [1.0, 0.0])
    safe = rho > 1e-12 * grid["r1_max"]
    rho_hat = np.where(safe[..., None], d / np.where(safe, rho, 1)[..., None], s_hat[None, :, :])
    phi_hat = np.stack([-rho_hat[..., 1], rho_hat[..., 0]], -1)
    tm_r = np.einsum("mc,mnc->mn", t_obs[:, :2], rho_hat)
    tm_p = np.einsum("mc,mnc->mn", t_obs[:, :2], phi_hat)
    tn_r = t_h[None] * np.einsum("nc,mnc->mn", s_hat, rho_hat)
    tn_p = t_h[None] * np.einsum("nc,mnc->mn", s_hat, phi_hat)
    tmz, tnz = t_obs[:, 2:3], t_src[None, :, 2]
    value = (surfaces[2] * tm_r * tn_r - surfaces[3] * tm_p * tn_p + surfaces[1] * tmz * tnz
             + surfaces[0] * (tm_r * tnz - tmz * tn_r))
    return np.exp(-1j * k * r) / r * value


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def bench_remainder(n_rounds):
    rng = np.random.default_rng(0)
    grid = grid_tables(rng)
    m = 800
    obs = rng.uniform([-3, -3, 0.0], [3, 3, 3], (m, 3))
    src = rng.uniform([-3, -3, 0.0], [3, 3, 3], (m, 3))
    t_obs, t_src = unit(rng.normal(size=(m, 3))), unit(rng.normal(size=(m, 3)))
    args = (obs, t_obs, src, t_src, 0.0, 4.0, *[grid[n] for n in GRID_NAMES])
    ours = acc.remainder_field_proj_batch(*args)
    ref = numpy_projection(grid, 0.0, 4.0, obs, t_obs, src, t_src)
    print(f"remainder_field_proj_batch {m}x{m}: max relative deviation from NumPy "
          f"{np.max(np.abs(ours - ref)) / np.max(np.abs(ref)):.1e}")
    times = rounds({"NumPy": (2, lambda: numpy_projection(grid, 0.0, 4.0, obs, t_obs, src, t_src)),
                    "module, 1 thread": (1, lambda: acc.remainder_field_proj_batch(*args)),
                    "module, 2 threads": (2, lambda: acc.remainder_field_proj_batch(*args))}, n_rounds)
    report(f"remainder_field_proj_batch, {m} x {m} pairs", times, "NumPy")
    table_row("remainder_field_proj_batch", f"{m}x{m} pairs", times["module, 1 thread"], times["module, 2 threads"],
              times["NumPy"])
    print(f"  2 threads vs 1: median {np.median(times['module, 1 thread']) / np.median(times['module, 2 threads']):.2f}x")

    # Fused block: dense case, 120 segments of 4 nodes, quadratic bases.
    n_seg, q, n_d = 120, 4, 3
    nodes = rng.uniform([-3, -3, 0.05], [3, 3, 2], (n_seg, q, 3))
    tang = unit(rng.normal(size=(n_seg, 3)))
    W = rng.normal(size=(n_d, n_seg, q))
    loc = np.stack([np.clip(np.arange(n_seg - 2) + a, 0, n_seg - 1) for a in range(n_d)], axis=1)
    polys = rng.normal(size=(len(loc), n_d, n_d))
    block_args = (nodes, tang, W, nodes, tang, W, loc, polys, loc, polys, 0.0, 4.0, *[grid[n] for n in GRID_NAMES])

    def numpy_block():
        field = numpy_projection(grid, 0.0, 4.0, nodes.reshape(-1, 3), np.repeat(tang, q, 0),
                                 nodes.reshape(-1, 3), np.repeat(tang, q, 0)).reshape(n_seg, q, n_seg, q)
        moments = np.einsum("pol,olsm,Psm->pPos", W, field, W, optimize=True)
        pair = moments[:, :, loc[:, :, None, None], loc[None, None, :, :]]
        return np.einsum("Iap,JbP,pPIaJb->IJ", polys, polys, pair, optimize=True)

    deviation = np.abs(acc.sommerfeld_remainder_bspline_Q(*block_args) - numpy_block())
    print(f"sommerfeld_remainder_bspline_Q dense {n_seg} segments x {q} nodes, D = 2: "
          f"max deviation from NumPy {deviation.max():.1e}")
    times = rounds({"NumPy": (2, numpy_block),
                    "module, 1 thread": (1, lambda: acc.sommerfeld_remainder_bspline_Q(*block_args)),
                    "module, 2 threads": (2, lambda: acc.sommerfeld_remainder_bspline_Q(*block_args))}, n_rounds)
    report("sommerfeld_remainder_bspline_Q", times, "NumPy")
    table_row("sommerfeld_remainder_bspline_Q", f"{n_seg} seg., q={q}, D=2", times["module, 1 thread"],
              times["module, 2 threads"], times["NumPy"])
    print(f"  2 threads vs 1: median {np.median(times['module, 1 thread']) / np.median(times['module, 2 threads']):.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    bench_six(args.rounds)
    bench_remainder(args.rounds)


if __name__ == "__main__":
    main()
