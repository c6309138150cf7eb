"""Several interpreter threads in the module at once: every lock-releasing
kernel gives, under concurrent calls, exactly what it gives alone, and a
cancellation of one thread's call leaves the others to complete."""

import threading
import time

import numpy as np
import pytest

from conftest import CancelCell, acc
from fuzzing import CASES, registered

# Moderate problems of the lock-releasing kernels (the Sommerfeld six
# integrals keep the lock, so they cannot overlap with anything).
SIZES = dict(n=14, m=12, k=9, q=4)
CONCURRENT = [name for name in registered() if name != "somm_six_integrals_batch"]


def workload(name, seed):
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(seed), case.degrees[-1], dict(SIZES))
    return name, kwargs


def call(name, kwargs):
    result = getattr(acc, name)(**kwargs)
    return result if isinstance(result, tuple) else (result,)


def hammer(jobs, seconds, results, errors, index):
    """Call the jobs round-robin until time is up; keep any mismatch."""
    stop = time.monotonic() + seconds
    count = 0
    try:
        while time.monotonic() < stop:
            name, kwargs, reference = jobs[count % len(jobs)]
            for got, want in zip(call(name, kwargs), reference):
                if not np.array_equal(got, want, equal_nan=True):
                    errors.append(f"{name}: result differs from the serial call")
            count += 1
    except Exception as error:  # reported by the main thread
        errors.append(f"{type(error).__name__}: {error}")
    results[index] = count


def serial_jobs(seed_base=0):
    jobs = []
    for i, name in enumerate(CONCURRENT):
        name, kwargs = workload(name, seed_base + i)
        jobs.append((name, kwargs, call(name, kwargs)))
    return jobs


def start(threads):
    for t in threads:
        t.start()
    return threads


def test_concurrent_calls_equal_serial_calls():
    jobs = serial_jobs()
    n_threads = 4
    results, errors = [0] * n_threads, []
    # Each thread starts at another kernel, so different kernels overlap.
    threads = start([threading.Thread(target=hammer, args=(jobs[i:] + jobs[:i], 1.5, results, errors, i))
                     for i in range(n_threads)])
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert errors == []
    assert min(results) >= len(jobs)  # every thread went through every kernel at least once


def big_sinusoidal():
    n = 900
    kwargs = CASES["sinusoidal_field_tensor"].build(np.random.default_rng(7), 0, dict(n=n, m=n, k=0, q=8))
    del kwargs["cancel_flag"]
    return kwargs


def test_one_cancelled_call_among_running_ones():
    jobs = serial_jobs(seed_base=50)
    results, errors = [0] * 3, []
    workers = start([threading.Thread(target=hammer, args=(jobs[i:] + jobs[:i], 1.0, results, errors, i))
                     for i in range(3)])
    cell = CancelCell()
    outcome = []

    kwargs = big_sinusoidal()

    def cancelled_call():
        try:
            acc.sinusoidal_field_tensor(**kwargs, cancel_flag=cell.address)
            outcome.append("returned")
        except acc.AcceleratorAborted:
            outcome.append("aborted")
        except Exception as error:
            outcome.append(repr(error))

    victim = threading.Thread(target=cancelled_call)
    victim.start()
    time.sleep(0.05)
    cell.set()
    for t in [victim, *workers]:
        t.join(timeout=60)
    assert not victim.is_alive() and not any(t.is_alive() for t in workers), "deadlock"
    assert outcome == ["aborted"]
    assert errors == [] and min(results) > 0
    # The other callers' cells were never touched: the same call completes.
    assert call(*jobs[0][:2])[0].shape == jobs[0][2][0].shape


@pytest.mark.skipif("somm_six_integrals_batch" not in registered(), reason="not built")
def test_the_lock_keeping_kernel_beside_releasing_ones():
    """The six integrals hold the lock: other threads wait, then finish correctly."""
    jobs = serial_jobs(seed_base=80)
    name, kwargs = workload("somm_six_integrals_batch", 3)
    reference = call(name, kwargs)
    results, errors = [0] * 2, []
    workers = start([threading.Thread(target=hammer, args=(jobs[i:] + jobs[:i], 0.8, results, errors, i))
                     for i in range(2)])
    for _ in range(5):
        assert np.array_equal(call(name, kwargs)[0], reference[0])
    for t in workers:
        t.join(timeout=60)
    assert errors == [] and min(results) > 0
