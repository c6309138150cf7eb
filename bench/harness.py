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


def race(contenders, rounds=7, min_seconds=0.05, cpu_times=None, rounds_of=None):
    """Time each contender once per round, in turn, so that drift of a noisy
    host hits all of them alike.  contenders: {name: (threads, callable)}.
    Returns {name: list of seconds per call}.

    Each contender is first called once to warm up and to fix how many calls
    make up one timing (at least min_seconds); min_seconds=0 times single
    calls and skips the warm-up.  rounds_of: {name: n} for contenders too slow
    to run every round, which then run in the first n rounds only.  cpu_times:
    a dict that receives per contender the CPU time per call, of the calling
    thread for one thread and of the process otherwise: on a loaded host the
    cost of a call without the time spent waiting for a core."""
    initial_threads = max_threads()
    times = {name: [] for name in contenders}
    cpu = {name: [] for name in contenders}
    repeats = {}
    for name, (threads, fn) in contenders.items():
        repeats[name] = 1
        if min_seconds > 0:  # calibrate, warm up
            set_threads(threads)
            start = time.perf_counter()
            fn()
            once = time.perf_counter() - start
            repeats[name] = max(1, int(min_seconds / max(once, 1e-9)))
    for r in range(rounds):
        for name, (threads, fn) in contenders.items():
            if rounds_of is not None and r >= rounds_of.get(name, rounds):
                continue
            set_threads(threads)
            cpu_clock = time.thread_time if threads == 1 else time.process_time
            n = repeats[name]
            start, cpu_start = time.perf_counter(), cpu_clock()
            for _ in range(n):
                fn()
            times[name].append((time.perf_counter() - start) / n)
            cpu[name].append((cpu_clock() - cpu_start) / n)
    set_threads(initial_threads)
    if cpu_times is not None:
        cpu_times.update(cpu)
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
