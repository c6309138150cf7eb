"""Cancellation latency of every cancellable kernel.

    bash scripts/dev.sh shell python3 bench/bench_cancel_latency.py [scale] [rounds]

For each kernel with a cancel_flag, on a problem grown (up to 4x the given
scale) until it takes at least 0.2 s uncancelled on every thread count: the
time from the store into the cell to the arrival of AcceleratorAborted in the
caller, on one and on two OpenMP threads (rounds
alternate the thread counts).  The cell is set by a helper process writing
into a shared-memory page (tests/remote_cell.py), which also serves
somm_six_integrals_batch, whose call keeps the interpreter lock.  Printed:
the uncancelled time, the mean time of one work item (the polled grain), and
median and best latency; the target is under 50 ms, or under two work items
where one item is longer."""

import statistics
import sys
import time

import numpy as np

import _accelerators as acc
from fuzzing import LARGE, grown_call
from harness import max_threads, set_threads
from remote_cell import RemoteCell

def latency(fn, kwargs, cell, delay):
    cell.set_after(delay)
    try:
        fn(**kwargs, cancel_flag=cell.address)
    except acc.AcceleratorAborted:
        arrived = time.perf_counter()
        return arrived - cell.set_time()
    cell.set_time()
    return None  # finished before the cell was set


def main(min_full=0.2):
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    names = [name for name in LARGE if hasattr(acc, name)]
    counts = sorted({1, min(2, max_threads())})
    print(f"scale {scale}, {rounds} rounds, threads {counts}; latency = cell store -> AcceleratorAborted")
    print(f"{'function':38s} {'threads':>7s} {'full':>9s} {'per item':>10s} {'median':>9s} {'best':>9s} "
          f"{'items':>6s}  verdict")
    with RemoteCell() as cell:
        for name in names:
            # The problem grows until the fastest uncancelled call takes
            # min_full: the helper process needs time to set the cell.
            full, samples = {}, {t: [] for t in counts}

            def fastest(fn, kwargs):
                for t in counts:
                    set_threads(t)
                    start = time.perf_counter()
                    fn(**kwargs)
                    full[t] = time.perf_counter() - start
                return min(full.values())

            fn, kwargs, n_items, grain = grown_call(name, min_full, scale, max_growth=4.0, duration=fastest)
            for _ in range(rounds):
                for t in counts:
                    set_threads(t)
                    value = latency(fn, kwargs, cell, 0.4 * full[t])
                    if value is not None:
                        samples[t].append(value)
            for t in counts:
                item = full[t] / n_items * t  # one thread's time for one item
                if not samples[t]:
                    print(f"{name:38s} {t:7d} {full[t]:8.3f}s   (never cancelled in time)")
                    continue
                med, best = statistics.median(samples[t]), min(samples[t])
                ok = med < 0.05 or med < 2 * item
                print(f"{name:38s} {t:7d} {full[t]:8.3f}s {item * 1e3:8.3f}ms {med * 1e3:7.2f}ms "
                      f"{best * 1e3:7.2f}ms {med / item:6.1f}  {'ok' if ok else 'SLOW'} (item = one {grain})")
    set_threads(max_threads())


if __name__ == "__main__":
    main()
