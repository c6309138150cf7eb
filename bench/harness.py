"""Timing harness of the benchmarks: contenders alternated round by round,
medians and best rounds, OpenMP thread count set in-process."""

import ctypes
import statistics
import time

try:
    _gomp = ctypes.CDLL("libgomp.so.1")
except OSError:
    _gomp = None


def set_threads(count):
    if _gomp is not None:
        _gomp.omp_set_num_threads(int(count))


def max_threads():
    return _gomp.omp_get_max_threads() if _gomp is not None else 1


def race(contenders, rounds=7, min_seconds=0.05, timer=time.perf_counter):
    """Time each contender once per round, in turn, so that drift of a noisy
    host hits all of them alike.  contenders: {name: (threads, callable)}.
    timer: time.thread_time gives the CPU time of the calling thread, which
    a one-thread call spends alone and a busy host does not inflate.
    Returns {name: list of seconds per call}."""
    times = {name: [] for name in contenders}
    repeats = {}
    for name, (threads, fn) in contenders.items():  # calibrate, warm up
        set_threads(threads)
        start = timer()
        fn()
        once = timer() - start
        repeats[name] = max(1, int(min_seconds / max(once, 1e-9)))
    for _ in range(rounds):
        for name, (threads, fn) in contenders.items():
            set_threads(threads)
            n = repeats[name]
            start = timer()
            for _ in range(n):
                fn()
            times[name].append((timer() - start) / n)
    set_threads(max_threads())
    return times


def median(samples):
    return statistics.median(samples)


def ratio_summary(numerator, denominator):
    """Ratio of two contenders' times: (median of round-wise ratios, best round)."""
    ratios = [n / d for n, d in zip(numerator, denominator)]
    return statistics.median(ratios), max(ratios)


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


# Rows of the summary table printed by bench/run.py: every bench script hands
# one row per kernel here; run alone, a script just prints its own report.
ROWS = []


def table_row(kernel, size, one_thread, two_threads, numpy_time, note="", shared=None):
    """Record a kernel's samples (seconds per call, one per round, in round
    order): the module at 1 and 2 threads and the vectorised NumPy
    implementation of the same formula (None where there is none); shared:
    the samples at 1 and 2 threads beside one CPU-bound competitor process.
    Ratios are taken round by round over the rounds the contenders share."""
    def summary(samples):
        return (median(samples), min(samples)) if samples else (None, None)

    row = {"kernel": kernel, "size": size, "note": note, "1 thread": summary(one_thread),
           "2 threads": summary(two_threads), "numpy": summary(numpy_time or []),
           "numpy/2": ratio_summary(numpy_time, two_threads) if numpy_time and two_threads else (None, None),
           "numpy/1": ratio_summary(numpy_time, one_thread) if numpy_time else (None, None),
           "1/2": ratio_summary(one_thread, two_threads) if two_threads else (None, None),
           "1/2 shared": ratio_summary(*shared) if shared else (None, None)}
    ROWS.append(row)
    return row
