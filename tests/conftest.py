"""Shared helpers of the test suite: thread count, cancellation cells."""

import ctypes
import ctypes.util
import threading
import time

import numpy as np
import pytest

import _accelerators as acc
from thinwire.quadrature import gauss_legendre_01  # the rule on [0, 1] the tests share

_gomp = None
for _name in ("libgomp.so.1", ctypes.util.find_library("gomp")):
    try:
        _gomp = ctypes.CDLL(_name) if _name else None
    except OSError:
        continue
    if _gomp is not None:
        break


def set_threads(count):
    """Set the OpenMP team size of the running process (no-op without OpenMP)."""
    if _gomp is not None:
        _gomp.omp_set_num_threads(int(count))


@pytest.fixture
def threads():
    """Run a test body at a chosen thread count; the default is restored after."""
    default = _gomp.omp_get_max_threads() if _gomp is not None else 1
    yield set_threads
    set_threads(default)


class CancelCell:
    """A caller-owned 32-bit cancellation cell, as the solver's driver keeps it."""

    def __init__(self, value=0):
        self._cell = ctypes.c_int32(value)

    @property
    def address(self):
        return ctypes.addressof(self._cell)

    def set(self, value=1):
        self._cell.value = value

    def set_after(self, seconds):
        """Set the cell from another thread after a delay; returns the thread."""
        def worker():
            time.sleep(seconds)
            self.set(1)

        thread = threading.Thread(target=worker)
        thread.start()
        return thread


@pytest.fixture
def cancel_cell():
    return CancelCell()


def assert_close(actual, reference, rtol, atol=0.0):
    """Relative error against the largest reference entry, with a useful message."""
    actual = np.asarray(actual)
    reference = np.asarray(reference)
    assert actual.shape == reference.shape
    scale = max(np.max(np.abs(reference)), atol) if reference.size else 1.0
    error = np.max(np.abs(actual - reference)) / scale if reference.size else 0.0
    assert error <= rtol, f"relative error {error:.3e} > {rtol:.1e}"


__all__ = ["acc", "CancelCell", "assert_close", "gauss_legendre_01", "set_threads"]
