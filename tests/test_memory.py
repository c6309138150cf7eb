"""Repeated calls keep the process's memory flat: results returned, checks that
raise (before and after the result is allocated) and cancelled calls alike.
LeakSanitizer's view of the same loop is scripts/leak_check.sh."""

import ctypes
import os

import numpy as np
import pytest

from conftest import CancelCell, acc
from fuzzing import CASES, registered

PAGE = os.sysconf("SC_PAGE_SIZE")
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def call_mix(name):
    """A valid call, a rank error, an unconvertible argument and, where the
    function has a cell, a cancelled call; each as (kwargs, expected error)."""
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(2), case.degrees[-1], dict(n=16, m=16, k=3, q=3))
    first_array = next((arg for arg, kind in case.arg_kinds.items() if kind in ("r", "c", "i")), None)
    last = list(case.arg_kinds)[-1]
    # pybind11's TypeError text holds the repr of every argument: tiny arrays keep it cheap
    tiny = case.build(np.random.default_rng(2), case.degrees[-1], dict(n=2, m=2, k=1, q=2))
    mix = [(kwargs, None), (dict(tiny, **{last: object()}), TypeError)]
    if first_array is not None:
        mix.append((dict(kwargs, **{first_array: np.zeros((2,) * 6)}), ValueError))
    if "cancel_flag" in case.arg_kinds:
        mix.append((dict(kwargs, cancel_flag=CELL.address), acc.AcceleratorAborted))
    if name == "seg_seg_static_moments_bspline_uniform":  # fails after allocating its result
        mix.append((dict(kwargs, N=0), ValueError))
    return mix


CELL = CancelCell(1)


def run(fn, mix, repeats):
    for _ in range(repeats):
        for kwargs, error in mix:
            if error is None:
                fn(**kwargs)
            else:
                with pytest.raises(error):
                    fn(**kwargs)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's quarantine holds freed memory; see scripts/leak_check.py")
@pytest.mark.parametrize("name", registered())
def test_repeated_calls_keep_memory_flat(name, threads):
    threads(1)  # a team per call costs milliseconds on a loaded host; memory is per call
    fn, mix = getattr(acc, name), call_mix(name)
    run(fn, mix, 30)  # warm up: allocator pools, first-call caches of NumPy and OpenMP
    before = rss_bytes()
    run(fn, mix, 150)
    grown = rss_bytes() - before
    # Interpreter and allocator noise stays well under the bound; a leaked
    # result or scratch table per call (kilobytes here) accumulates past it.
    assert grown < 4 * 2**20, f"RSS grew by {grown / 2**20:.1f} MiB over {150 * len(mix)} calls"
