"""seg_seg_reg_moments_bspline_swept against the NumPy einsum of the same
formula, at 1 and 2 threads, and against the sine-cosine floor."""

import argparse
import json
import pathlib
import subprocess

import numpy as np

import _accelerators as acc
from harness import fmt_time, median, race, ratio_summary, table_row

FOUR_PI = 4.0 * np.pi


def edge_tables(n_seg, n_qp, n_d, length=2.0, radius=1e-3):
    h = length / n_seg
    t, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = 0.5 * (t + 1), 0.5 * w
    x = (np.arange(n_seg)[:, None] * h + h * t[None, :]).ravel()
    R = np.sqrt((x[:, None] - x[None, :]) ** 2 + radius**2)
    wu_pow = np.ascontiguousarray(
        np.stack([np.broadcast_to(h * w * (h * t) ** p, (n_seg, n_qp)) for p in range(n_d)])
    )
    return R, wu_pow


def numpy_reg_moments(R, wu_pow, k_array):
    n_d, n_seg, n_qp = wu_pow.shape
    out = np.empty((len(k_array), n_d, n_d, n_seg, n_seg), complex)
    inv = 1.0 / (FOUR_PI * R)
    for kk, k in enumerate(k_array):
        G = ((np.exp(-1j * k * R) - 1.0) * inv).reshape(n_seg, n_qp, n_seg, n_qp)
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", wu_pow, G, wu_pow, optimize=True)
    return out


def sincos_ns_per_value(batch):
    tool = pathlib.Path(acc.__file__).parent / "sincos_floor"
    if not tool.exists():
        return None, None
    result = json.loads(subprocess.run([str(tool), str(batch)], capture_output=True, text=True,
                                       check=True).stdout)
    return result["vector_ns"], result["variant"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--segments", type=int, default=200)
    parser.add_argument("--nodes", type=int, default=4)
    parser.add_argument("--powers", type=int, default=3)
    parser.add_argument("--wavenumbers", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    R, wu_pow = edge_tables(args.segments, args.nodes, args.powers)
    k = np.linspace(1.0, 2 * np.pi, args.wavenumbers)
    reference = numpy_reg_moments(R, wu_pow, k)
    got = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    error = np.max(np.abs(got - reference)) / np.max(np.abs(reference))

    times = race(
        {
            "module, 1 thread": (1, lambda: acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)),
            "module, 2 threads": (2, lambda: acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)),
            "numpy einsum": (1, lambda: numpy_reg_moments(R, wu_pow, k)),
        },
        rounds=args.rounds,
    )
    values = args.wavenumbers * (args.segments * args.nodes) ** 2
    floor_ns, variant = sincos_ns_per_value(args.wavenumbers * args.nodes**2)

    print(f"seg_seg_reg_moments_bspline_swept: N={args.segments} n_qp={args.nodes} "
          f"n_d={args.powers} n_k={args.wavenumbers}  ({values:.3g} kernel values; "
          f"max rel. difference to NumPy {error:.1e})")
    for name, samples in times.items():
        print(f"  {name:18s} median {fmt_time(median(samples))}  best {fmt_time(min(samples))}"
              f"  = {median(samples) / values * 1e9:6.2f} ns per kernel value")
    table_row("seg_seg_reg_moments_bspline_swept",
              f"N={args.segments}, n_qp={args.nodes}, n_d={args.powers}, n_k={args.wavenumbers}",
              times["module, 1 thread"], times["module, 2 threads"], times["numpy einsum"])
    speedup = ratio_summary(times["module, 1 thread"], times["module, 2 threads"])
    vs_numpy = ratio_summary(times["numpy einsum"], times["module, 2 threads"])
    print(f"  2 threads vs 1: median {speedup[0]:.2f}x, best round {speedup[1]:.2f}x")
    print(f"  module (2 threads) vs NumPy: median {vs_numpy[0]:.1f}x, best round {vs_numpy[1]:.1f}x")
    if floor_ns is not None:
        per_value = median(times["module, 1 thread"]) / values * 1e9
        best = min(times["module, 1 thread"]) / values * 1e9
        print(f"  sine-cosine floor ({variant}): {floor_ns:.2f} ns per value; module on 1 thread "
              f"is {per_value / floor_ns:.2f}x the floor (best round {best / floor_ns:.2f}x)")


if __name__ == "__main__":
    main()
