"""Speed of the segment-moment kernels against vectorised NumPy evaluations of
the same formulas, at 1 and 2 OpenMP threads, in one run.

Reported per contender: median and best of the rounds (wall time), the
median cost per segment pair per node pair (ns/(pair*n_qp^2); for the sweep
per wavenumber too) and, for serial contenders, the best CPU time of the
calling thread per unit.  The sine/cosine floor is np.sin + np.cos over the same number of phases
(NumPy's own SIMD routines); the module's phases go through libmvec.

The rule sweep times the full moments (single and swept, D = 1, 2) at every
n_qp from 2 to 8 on one thread, by the calling thread's CPU time per node
pair, against the module's own sine/cosine floor (bench/sincos_floor.cpp,
ns per value) measured in the same rounds.

    python3 bench/bench_moments.py [--n-seg 160] [--n-qp 8] [--rounds 7] [--sweep-rounds 5]
"""

import argparse
import os
import statistics
import time

import numpy as np

import _accelerators as acc
import harness
from bench_reg_moments import sincos_ns_per_value
from harness import table_row
from thinwire.quadrature import gauss_legendre_01


def numpy_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array, max_d, t, w):
    """The moment formula vectorised over all pairs: (n_k, D+1, D+1, N_i, N_j)."""
    h_i = np.linalg.norm(seg_r_i - seg_l_i, axis=1)
    h_j = np.linalg.norm(seg_r_j - seg_l_j, axis=1)
    x_i = seg_l_i[:, None, :] + t[None, :, None] * (seg_r_i - seg_l_i)[:, None, :]
    x_j = seg_l_j[:, None, :] + t[None, :, None] * (seg_r_j - seg_l_j)[:, None, :]
    d = x_i[:, :, None, None, :] - x_j[None, None, :, :, :]
    R = np.sqrt(np.einsum("iajbc,iajbc->iajb", d, d) + a_squared)
    inv = 1.0 / (4 * np.pi * R)
    P = np.stack([h_i[:, None] * w * (h_i[:, None] * t) ** p for p in range(max_d + 1)])
    Q = np.stack([h_j[:, None] * w * (h_j[:, None] * t) ** q for q in range(max_d + 1)])
    out = []
    for k in k_array:
        phase = k * R
        G = (np.cos(phase) - 1j * np.sin(phase)) * inv
        out.append(np.einsum("pia,iajb,qjb->pqij", P, G, Q, optimize=True))
    return np.stack(out)


def numpy_static(h, a, n, max_d):
    """Closed forms at |m| <= 1 are not the cost; time the offset rule of the
    far offsets over all n offsets, vectorised, then the Toeplitz spread."""
    t, w = gauss_legendre_01(14)
    y = np.concatenate([t - 1.0, t])
    wy = np.concatenate([w, w])
    lo = np.where(y < 0, -y, 0.0)
    width = 1.0 - np.abs(y)
    s3 = np.array([0.5 - 0.5 * np.sqrt(0.6), 0.5, 0.5 + 0.5 * np.sqrt(0.6)])
    w3 = np.array([5, 8, 5]) / 18
    s = lo[:, None] + width[:, None] * s3
    m = np.arange(n, dtype=float)
    x = h * (m[:, None] + y[None, :])
    inv_r = 1.0 / np.sqrt(x * x + a * a)
    J = np.empty((max_d + 1, max_d + 1, n, n))
    idx = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    for p in range(max_d + 1):
        for q in range(max_d + 1):
            W = wy * width * ((s**p * (s + y[:, None]) ** q) @ w3)
            values = h ** (p + q + 2) * (inv_r @ W) / (4 * np.pi)
            J[p, q] = values[idx]
    return J


# CPU time per call of the last race's contenders: for the serial ones the
# cost on a loaded host without the time spent waiting for a core.
CPU_TIMES = {}


def race(contenders, rounds):
    """One call per contender and round, alternated."""
    return harness.race(contenders, rounds, min_seconds=0, cpu_times=CPU_TIMES)


def report(title, times, per_unit, unit, baseline=None):
    print(f"\n{title}")
    for name, ts in times.items():
        med, best = statistics.median(ts), min(ts)
        line = f"  {name:34s} median {med*1e3:9.2f} ms  best {best*1e3:9.2f} ms  {med/per_unit*1e9:7.2f} ns/{unit}"
        if "2 threads" not in name:
            line += f"  cpu {min(CPU_TIMES[name])/per_unit*1e9:6.2f} ns"
        if baseline and name != baseline:
            line += f"  x{statistics.median(times[baseline])/med:5.1f} vs {baseline} (best x{min(times[baseline])/best:5.1f})"
        print(line)


def print_speedup(times):
    one, two = times["module, 1 thread"], times["module, 2 threads"]
    print(f"  2-thread speed-up: medians x{statistics.median(one) / statistics.median(two):.2f}, "
          f"best rounds x{min(one) / min(two):.2f}")


def rule_sweep(seg_l, seg_r, k, k_array, rounds):
    """ns per node pair (CPU time, one thread) of the single and swept full
    moments at n_qp = 2..8, D = 1, 2, and their ratio to the sine/cosine floor
    of the same round."""
    n = len(seg_l)
    initial_threads = harness.max_threads()
    harness.set_threads(1)
    cases = [(D, n_qp) for D in (1, 2) for n_qp in range(2, 9)]
    per_pair = {(case, kind): [] for case in cases for kind in ("single", "swept")}
    floors = []
    for _ in range(rounds):
        floors.append(sincos_ns_per_value(512)[0])
        for D, n_qp in cases:
            t, w = gauss_legendre_01(n_qp)
            node_pairs = n * n * n_qp * n_qp
            start = time.thread_time()
            acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, 1e-6, k, D, t, w)
            per_pair[(D, n_qp), "single"].append((time.thread_time() - start) / node_pairs * 1e9)
            start = time.thread_time()
            acc.seg_seg_full_moments_bspline_swept(seg_l, seg_r, seg_l, seg_r, 1e-6, k_array, D, t, w)
            per_pair[(D, n_qp), "swept"].append((time.thread_time() - start) / node_pairs / len(k_array) * 1e9)
    harness.set_threads(initial_threads)
    if floors[0] is None:
        print("\nrule sweep: the sincos_floor tool is not built")
        return
    print(f"\nfull moments per node pair, one thread (CPU time), {n} x {n} segments, load average "
          f"{os.getloadavg()[0]:.1f}; sine/cosine floor median {statistics.median(floors):.2f} ns per value")
    print("   D n_qp   single ns (x floor)   swept ns per k (x floor)   medians of the rounds")
    for D, n_qp in cases:
        cells = []
        for kind in ("single", "swept"):
            ns = per_pair[(D, n_qp), kind]
            ratio = statistics.median(v / f for v, f in zip(ns, floors))
            cells.append(f"{statistics.median(ns):6.2f} (x{ratio:4.2f})")
        print(f"   {D} {n_qp:4d}   {cells[0]:>19s}   {cells[1]:>24s}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n-seg", type=int, default=160)
    parser.add_argument("--n-qp", type=int, default=8)
    parser.add_argument("--n-k", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sweep-rounds", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    n, n_qp, D = args.n_seg, args.n_qp, 2
    seg_l = rng.uniform(-1, 1, (n, 3))
    seg_r = seg_l + 0.05 * rng.normal(size=(n, 3))
    t, w = gauss_legendre_01(n_qp)
    node_pairs = n * n * n_qp * n_qp
    k = 40.0  # kR of several radians: sine/cosine of general arguments
    k_array = np.linspace(5.0, 60.0, args.n_k)

    # Correctness of the NumPy contenders, once.
    ref = numpy_full_moments(seg_l[:20], seg_r[:20], seg_l[:20], seg_r[:20], 1e-6, [k], D, t, w)[0]
    got = acc.seg_seg_full_moments_bspline(seg_l[:20], seg_r[:20], seg_l[:20], seg_r[:20], 1e-6, k, D, t, w)
    assert np.max(np.abs(got - ref)) <= 1e-12 * np.max(np.abs(ref))

    single = lambda: acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, 1e-6, k, D, t, w)
    swept = lambda: acc.seg_seg_full_moments_bspline_swept(seg_l, seg_r, seg_l, seg_r, 1e-6, k_array, D, t, w)
    phases = rng.uniform(-200, 200, node_pairs)

    def floor():
        np.sin(phases)
        np.cos(phases)

    times = race(
        {
            "module, 1 thread": (1, single),
            "module, 2 threads": (2, single),
            "numpy (vectorised formula)": (1, lambda: numpy_full_moments(seg_l, seg_r, seg_l, seg_r, 1e-6, [k], D, t, w)),
            "np.sin + np.cos, same count": (1, floor),
        },
        args.rounds,
    )
    print(f"{n} x {n} segment pairs, n_qp = {n_qp}, D = {D}: {node_pairs} node pairs")
    report("seg_seg_full_moments_bspline (one wavenumber)", times, node_pairs, "node pair", "numpy (vectorised formula)")
    size = f"N={n}, n_qp={n_qp}, D={D}"
    table_row("seg_seg_full_moments_bspline", size, times["module, 1 thread"], times["module, 2 threads"],
              times["numpy (vectorised formula)"])
    print_speedup(times)

    times = race(
        {
            "module, 1 thread": (1, swept),
            "module, 2 threads": (2, swept),
            "numpy (vectorised formula)": (1, lambda: numpy_full_moments(seg_l, seg_r, seg_l, seg_r, 1e-6, k_array, D, t,
                                                                         w)),
        },
        max(3, args.rounds // 2),
    )
    report(f"seg_seg_full_moments_bspline_swept ({args.n_k} wavenumbers)", times, node_pairs * args.n_k,
           "node pair per k", "numpy (vectorised formula)")
    table_row("seg_seg_full_moments_bspline_swept", f"{size}, n_k={args.n_k}", times["module, 1 thread"],
              times["module, 2 threads"], times["numpy (vectorised formula)"])
    print_speedup(times)

    rule_sweep(seg_l, seg_r, k, k_array[:8], args.sweep_rounds)

    n_static = 2000
    static = lambda: acc.seg_seg_static_moments_bspline_uniform(0.01, 1e-4, n_static, 2)
    np.testing.assert_allclose(static()[:, :, 0, 2:], numpy_static(0.01, 1e-4, n_static, 2)[:, :, 0, 2:], rtol=1e-13)
    times = race({"module (serial)": (1, static),
                  "numpy (offset rule + spread)": (1, lambda: numpy_static(0.01, 1e-4, n_static, 2))}, args.rounds)
    report(f"seg_seg_static_moments_bspline_uniform (N = {n_static}, D = 2, incl. the N^2 spread)", times,
           9 * n_static * n_static, "element", "numpy (offset rule + spread)")
    table_row("seg_seg_static_moments_bspline_uniform", f"N={n_static}, D=2", times["module (serial)"], [],
              times["numpy (offset rule + spread)"], note="(serial)")


if __name__ == "__main__":
    main()
