"""Every parallel kernel on 1 and 2 threads, idle and beside one CPU-bound
competitor process (which this script starts and stops itself).

    bash scripts/dev.sh shell python3 bench/bench_shared_core.py [--rounds 15] [--only NAME]

For each kernel, a small call (a fraction of a millisecond) and a larger one
(a few milliseconds), built with the fuzzing call table.  Each round times
one call per contender, the contenders alternating (1 thread, 2 threads);
the idle rounds run first, then the same rounds beside the competitor.
Printed per call: the medians, the 1 / 2 threads ratio (median of round-wise
ratios), and the 90th percentile over the median.  Targets: beside the
competitor, calls with 1 ms of work or more at least 1.2x faster on 2
threads, smaller calls never slower, 90th percentile within 2x of the
median; idle, the larger calls at least 1.8x faster on 2 threads.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from fuzzing import CASES, registered
from harness import fmt_time, median, race, ratio_summary, table_row

# Builder sizes (see tests/fuzzing.py) of a small and a larger call.
SIZES = {
    "seg_seg_reg_moments_bspline_swept": (dict(n=16, m=0, k=4, q=4), dict(n=60, m=0, k=8, q=4)),
    "seg_seg_full_moments_bspline": (dict(n=40, m=40, k=0, q=8), dict(n=160, m=160, k=0, q=8)),
    "seg_seg_full_moments_bspline_swept": (dict(n=20, m=20, k=4, q=4), dict(n=80, m=80, k=8, q=4)),
    "assemble_Z_bspline": (dict(n=60, m=60, k=0, q=0), dict(n=300, m=300, k=0, q=0)),
    "assemble_Z_bspline_weighted": (dict(n=60, m=60, k=0, q=0), dict(n=300, m=300, k=0, q=0)),
    "assemble_Z_bspline_swept": (dict(n=30, m=30, k=4, q=0), dict(n=150, m=150, k=8, q=0)),
    "bspline_assemble_offedge_block": (dict(n=24, m=24, k=0, q=4), dict(n=150, m=150, k=0, q=4)),
    "bspline_assemble_offedge_block_refl": (dict(n=24, m=24, k=0, q=4), dict(n=150, m=150, k=0, q=4)),
    "assemble_Z_enrich": (dict(n=20, m=4, k=20, q=8), dict(n=100, m=8, k=100, q=16)),
    "somm_six_integrals_batch": (dict(n=2, m=0, k=0, q=0), dict(n=24, m=0, k=0, q=0)),
    "sinusoidal_field_tensor": (dict(n=40, m=40, k=0, q=8), dict(n=200, m=200, k=0, q=8)),
    "sinusoidal_field_tensor_refl": (dict(n=40, m=40, k=0, q=8), dict(n=200, m=200, k=0, q=8)),
    "remainder_field_proj_batch": (dict(n=60, m=60, k=0, q=0), dict(n=300, m=300, k=0, q=0)),
    "sommerfeld_remainder_bspline_Q": (dict(n=16, m=16, k=16, q=4), dict(n=60, m=60, k=60, q=4)),
}


def build(name, sizes):
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(0), case.degrees[-1], dict(sizes))
    function = case.function
    return lambda: function(**kwargs)


def p90_over_median(samples):
    return statistics.quantiles(samples, n=10)[-1] / median(samples)


class Competitor:
    """One CPU-bound process spinning in its own interpreter."""

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", action="append", default=[])
    args = parser.parse_args()
    names = [n for n in SIZES if n in registered() and (not args.only or any(o in n for o in args.only))]
    print(f"load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds of one call per contender")
    print(f"{'kernel':38s} {'size':6s} | idle: 1 thr   2 thr   1/2 | shared: 1 thr   2 thr   1/2   p90/med(2 thr)")
    misses = []
    for name in names:
        for label, sizes in zip(("small", "larger"), SIZES[name]):
            call = build(name, sizes)
            contenders = {"1 thread": (1, call), "2 threads": (2, call)}
            idle = race(contenders, rounds=args.rounds, min_seconds=0.0)
            with Competitor():
                shared = race(contenders, rounds=args.rounds, min_seconds=0.0)
            one, two = median(shared["1 thread"]), median(shared["2 threads"])
            idle_ratio, _ = ratio_summary(idle["1 thread"], idle["2 threads"])
            shared_ratio, _ = ratio_summary(shared["1 thread"], shared["2 threads"])
            spread = p90_over_median(shared["2 threads"])
            print(f"{name:38s} {label:6s} | {fmt_time(median(idle['1 thread']))} {fmt_time(median(idle['2 threads']))} "
                  f"{idle_ratio:4.2f}x | {fmt_time(one)} {fmt_time(two)} {shared_ratio:4.2f}x  {spread:4.1f}x", flush=True)
            work = median(idle["1 thread"])
            if work >= 1e-3 and shared_ratio < 1.2:
                misses.append(f"{name} {label}: beside a competitor 2 threads only {shared_ratio:.2f}x faster")
            if work < 1e-3 and shared_ratio < 1.0:
                misses.append(f"{name} {label}: beside a competitor slower on 2 threads ({shared_ratio:.2f}x)")
            if spread > 2.0:
                misses.append(f"{name} {label}: 90th percentile {spread:.1f}x the median")
            if work >= 1e-3 and idle_ratio < 1.8:
                misses.append(f"{name} {label}: idle scaling {idle_ratio:.2f}x")
            table_row(name, f"{label} ({fmt_time(work).strip()})", idle["1 thread"], idle["2 threads"], None,
                      shared=(shared["1 thread"], shared["2 threads"]))
    print("targets missed:" if misses else "all targets met")
    for miss in misses:
        print("  " + miss)


if __name__ == "__main__":
    main()
