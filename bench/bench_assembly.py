"""Z assembly from moment tensors: the module against a vectorised NumPy
evaluation of the same combine formula, and 1 against 2 OpenMP threads.

    bash scripts/dev.sh shell python3 bench/bench_assembly.py [--n-basis 600] [--rounds 11]

Contenders alternate round by round; medians and best rounds are reported,
and every ratio comes from this one run.  The process CPU time beside the wall
time tells parallel overhead (CPU time growing with the thread count) from a
second core busy with other work (wall time not falling).
"""

import argparse
import os
import statistics

import numpy as np

import _accelerators as acc
from harness import max_threads, race, table_row
from reference import combine_reference
from thinwire.assembly import tangent_dots
from thinwire.bases.bspline import bspline_wire_basis, to_arc_length
from thinwire.geometry import straight_wire


def compare(name, numpy_call, module_call, rounds, numpy_rounds, size="", entries=None):
    results = {}

    def keep(who, call):
        return lambda: results.__setitem__(who, call())

    cpu = {}
    times = race({"numpy": (1, keep("numpy", numpy_call)), "1 thread": (1, keep("module", module_call)),
                  "2 threads": (2, keep("module", module_call))},
                 rounds, min_seconds=0, cpu_times=cpu, rounds_of={"numpy": numpy_rounds})
    reference, result = results["numpy"], results["module"]
    error = np.max(np.abs(result - reference)) / np.max(np.abs(reference))
    med = {k: statistics.median(v) for k, v in times.items()}
    best = {k: min(v) for k, v in times.items()}
    table_row(name, size, times["1 thread"], times["2 threads"], times["numpy"])
    print(f"\n{name}  (max relative difference module vs NumPy {error:.1e})")
    for who in times:
        print(f"  {who:10s} median {1e3 * med[who]:9.2f} ms   best {1e3 * best[who]:9.2f} ms   "
              f"CPU median {1e3 * statistics.median(cpu[who]):9.2f} ms   ({len(times[who])} rounds)")
    if entries:
        print(f"  per entry, 1 thread: {1e9 * med['1 thread'] / entries:6.1f} ns wall, "
              f"{1e9 * statistics.median(cpu['1 thread']) / entries:6.1f} ns CPU (medians)")
    print(f"  NumPy / module(2 threads): median {med['numpy'] / med['2 threads']:6.1f}x   best {best['numpy'] / best['2 threads']:6.1f}x")
    print(f"  NumPy / module(1 thread):  median {med['numpy'] / med['1 thread']:6.1f}x   best {best['numpy'] / best['1 thread']:6.1f}x")
    print(f"  1 thread / 2 threads:      median {med['1 thread'] / med['2 threads']:6.2f}x   best {best['1 thread'] / best['2 threads']:6.2f}x"
          "   (CPU time 2 threads / 1 thread: "
          f"{statistics.median(cpu['2 threads']) / statistics.median(cpu['1 thread']):.2f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n-basis", type=int, default=600)
    parser.add_argument("--degree", type=int, default=2)
    parser.add_argument("--n-k", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--numpy-rounds", type=int, default=3)
    args = parser.parse_args()
    D, n_seg = args.degree, args.n_basis + 2 - args.degree
    support, polys_unit, _ = bspline_wire_basis(n_seg, D)
    polys = to_arc_length(polys_unit, 1.0 / n_seg)
    seg_l, seg_r = straight_wire(n_seg, 1.0)
    td = tangent_dots(seg_l, seg_r) * np.cos(np.arange(n_seg))[:, None]  # not all ones
    rng = np.random.default_rng(0)
    shape = (args.n_k, D + 1, D + 1, n_seg, n_seg)
    J_swept = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    J = J_swept[0]
    wA, wPhi = td * (0.8 - 0.3j), np.exp(1j * td)
    omegas = np.linspace(1e9, 2e9, args.n_k)
    eps, mu = 8.854e-12, 1.2566e-6
    print(f"n_basis {len(support)}, segments {n_seg}, degree {D}, sweep of {args.n_k}; "
          f"max threads {max_threads()}; load average {os.getloadavg()[0]:.1f}")

    size = f"n_basis={len(support)}, D={D}"
    compare("assemble_Z_bspline",
            lambda: combine_reference(J, support, polys, td, np.ones_like(td), omegas[0], eps, mu),
            lambda: acc.assemble_Z_bspline(J, support, polys, td, omegas[0], eps, mu, D),
            args.rounds, args.numpy_rounds, size, len(support) ** 2)
    compare("assemble_Z_bspline_weighted",
            lambda: combine_reference(J, support, polys, wA, wPhi, omegas[0], eps, mu),
            lambda: acc.assemble_Z_bspline_weighted(J, support, polys, wA, wPhi, omegas[0], eps, mu, D),
            args.rounds, args.numpy_rounds, size, len(support) ** 2)
    compare("assemble_Z_bspline_swept",
            lambda: np.stack([combine_reference(J_swept[k], support, polys, td, np.ones_like(td), w, eps, mu)
                              for k, w in enumerate(omegas)]),
            lambda: acc.assemble_Z_bspline_swept(J_swept, support, polys, td, omegas, eps, mu, D),
            args.rounds, args.numpy_rounds, f"{size}, n_k={args.n_k}", args.n_k * len(support) ** 2)


if __name__ == "__main__":
    main()
