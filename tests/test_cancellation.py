"""Cancellation of every cancellable kernel through its cell: a cell set before
the call, a cell set from elsewhere while a long call runs, a cleared cell.
Only that cancellation happens is checked here; how fast is measured by
bench/bench_cancel_latency.py."""

import threading

import numpy as np
import pytest

from conftest import CancelCell, acc
from fuzzing import CASES, LARGE, grown_call, registered
from remote_cell import RemoteCell

CANCELLABLE = [name for name in LARGE if name in registered()]
SMALL = dict(n=3, m=3, k=2, q=3)


def small_call(name):
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(1), case.degrees[-1], dict(SMALL))
    kwargs.pop("cancel_flag")
    return getattr(acc, name), kwargs


def test_the_table_lists_every_function_with_a_cell():
    with_cell = [name for name in registered() if "cancel_flag" in CASES[name].arg_kinds]
    assert sorted(with_cell) == sorted(CANCELLABLE)


@pytest.mark.parametrize("name", CANCELLABLE)
def test_a_set_cell_aborts_and_a_cleared_cell_completes(name):
    fn, kwargs = small_call(name)
    cell = CancelCell(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        fn(**kwargs, cancel_flag=cell.address)
    cell.set(0)
    got, want = fn(**kwargs, cancel_flag=cell.address), fn(**kwargs)
    for got, want in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
        assert np.array_equal(got, want, equal_nan=True)


@pytest.fixture(scope="module")
def remote_cell():
    with RemoteCell() as cell:
        yield cell


@pytest.mark.parametrize("name", CANCELLABLE)
def test_a_cell_set_during_a_long_call_aborts_it(name, remote_cell):
    fn, kwargs, _, _ = grown_call(name, min_seconds=0.1)
    if name == "somm_six_integrals_batch":
        # The call keeps the interpreter lock: the cell is set by another process.
        remote_cell.set_after(0.02)
        with pytest.raises(acc.AcceleratorAborted):
            fn(**kwargs, cancel_flag=remote_cell.address)
        remote_cell.set_time()
        return
    cell = CancelCell()
    setter = cell.set_after(0.02)
    with pytest.raises(acc.AcceleratorAborted):
        fn(**kwargs, cancel_flag=cell.address)
    setter.join()
