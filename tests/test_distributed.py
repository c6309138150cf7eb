"""The dipole sweep on a two-worker Dask cluster of this machine: equal to
the serial sweep bit for bit, cancelled within 50 ms on every worker, and
complete when a worker dies under it; clear errors for an unreachable
scheduler and for workers without the module."""

import os
import signal
import socket
import time

import numpy as np
import pytest

from thinwire import Feed, PlanarArray, StraightWires, impedance_sweep, wires_problem
from thinwire import hmatrix as hm
from thinwire.sweep import sweep_slices, write_sweep_csv

distributed = pytest.importorskip("thinwire.parallel.cluster", exc_type=ImportError)
tasks = pytest.importorskip("thinwire.parallel.tasks", exc_type=ImportError)

F_LO, F_HI = 240e6, 320e6


def dipole(n_seg):
    """The half-wave dipole of the sweeps (0.5 m, 1 mm radius)."""
    return StraightWires.dipole(0.5, n_seg, 1e-3)


@pytest.fixture(scope="module")
def client():
    with distributed.connect(workers=2, threads_per_worker=1, timeout=60) as (client, _):
        yield client


def serial(freqs, n_seg, threads=1, slices=None):
    return tasks.sweep(dipole(n_seg), Feed(), freqs, client=None, threads=threads, slices=slices)


def test_sweep_on_two_workers_equals_serial_bit_for_bit(client, tmp_path):
    freqs = np.linspace(F_LO, F_HI, 9)
    slices = sweep_slices(len(freqs), 41, size=2)
    reference = serial(freqs, 41, slices=slices)
    # One frequency's value depends on nothing else: not on the cut into
    # slices, the thread count, or the process that computes it.
    runs = {"one slice": serial(freqs, 41, slices=[range(9)]),
            "two threads": serial(freqs, 41, threads=2, slices=slices),
            "cluster": tasks.sweep(dipole(41), Feed(), freqs, client=client, slices=slices)}
    for label, z in runs.items():
        assert z.tobytes() == reference.tobytes(), label
    paths = [tmp_path / "serial.csv", tmp_path / "cluster.csv"]
    for path, z in zip(paths, (reference, runs["cluster"])):
        write_sweep_csv(path, freqs, z)
    assert paths[0].read_bytes() == paths[1].read_bytes()
    # The demo's dipole through its first resonance, in frequency order.
    assert np.all(np.diff(reference.imag) > 0) and reference.imag[0] < 0 < reference.imag[-1]


def _running_cells(dask_worker):
    return len(dask_worker.plugins[distributed.PLUGIN_NAME].cells._cells)


def running_tasks(client):
    """Tasks inside the module's task scope, on all workers."""
    return sum(client.run(_running_cells).values())


def test_cancel_aborts_the_kernels_of_every_worker_within_50_ms(client):
    workers = set(client.scheduler_info()["workers"])
    before = distributed.abort_times(client)
    # Slices of several seconds each, mostly swept moments (polled by bands of
    # rows) and cancellable assemblies; a dense solve, which nothing can stop,
    # takes a few ms at this size.
    freqs = np.linspace(F_LO, F_HI, 80)
    futures = client.map(distributed.run_cancellable, [impedance_sweep] * 2, [dipole(160)] * 2, [Feed()] * 2,
                         [freqs[:40], freqs[40:]], pure=False)
    deadline = time.monotonic() + 30
    while running_tasks(client) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert running_tasks(client) == 2, "the two slices did not start"
    time.sleep(0.2)
    cancelled_at = time.perf_counter()
    client.cancel(futures)
    while time.monotonic() < deadline:
        after = distributed.abort_times(client)
        if all(len(after[w]) > len(before[w]) for w in after):
            break
        time.sleep(0.02)
    aborts = [event for w in after for event in after[w][len(before[w]):]]
    assert len(aborts) == 2, "a running slice was not aborted"
    latencies = [aborted_at - cancelled_at for _, aborted_at in aborts]
    # 50 ms on a machine with a core per runnable thread; a machine loaded
    # beyond its cores hands each process a proportionally smaller share.
    bound = 0.05 * max(1.0, os.getloadavg()[0] / os.cpu_count())
    assert max(latencies) < bound, [(s - cancelled_at, a - cancelled_at) for s, a in aborts]
    # No worker lost, and the cluster computes again at once.
    assert set(client.scheduler_info()["workers"]) == workers
    freqs = np.linspace(F_LO, F_HI, 4)
    again = tasks.sweep(dipole(21), Feed(), freqs, client=client, slices=sweep_slices(4, 21, size=1))
    assert again.tobytes() == serial(freqs, 21).tobytes()


def test_a_worker_killed_mid_sweep_leaves_a_complete_equal_result(client):
    freqs = np.linspace(F_LO, F_HI, 16)
    slices = sweep_slices(len(freqs), 200, size=1)
    futures = client.map(distributed.run_cancellable, [impedance_sweep] * len(slices), [dipole(200)] * len(slices),
                         [Feed()] * len(slices), [freqs[s.start:s.stop] for s in slices], pure=False)
    deadline = time.monotonic() + 30
    while running_tasks(client) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    victim, pid = next(iter(client.run(os.getpid).items()))
    os.kill(pid, signal.SIGKILL)
    z = np.concatenate(client.gather(futures))
    assert z.tobytes() == serial(freqs, 200, slices=slices).tobytes()
    # The nanny brings a fresh worker back.
    client.wait_for_workers(2, timeout=30)


def blocks_bytes(H):
    return [(type(b).__name__, *(a.tobytes() for a in vars(b).values())) for b in H.blocks]


def test_hmatrix_on_two_workers_equals_serial_block_for_block(client):
    problem = wires_problem(PlanarArray(3, 3).wires())
    tree = hm.build_cluster_tree(problem)
    block_specs = hm.block_partition(tree)
    serial_H = hm.assemble_hmatrix(problem, block_specs, 1e-6, map_blocks=tasks.serial_block_map(), tree=tree)
    cluster_H = hm.assemble_hmatrix(problem, block_specs, 1e-6, map_blocks=tasks.block_map(client), tree=tree)
    assert blocks_bytes(cluster_H) == blocks_bytes(serial_H)
    assert any(isinstance(b, hm.LowRankBlock) for b in cluster_H.blocks)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_scheduler_is_one_clear_error_not_a_hang():
    address = f"tcp://127.0.0.1:{free_port()}"
    start = time.monotonic()
    # A refused connection is reported at once, not after the 30 s timeout.
    with pytest.raises(distributed.ClusterError, match=f"cannot reach the Dask scheduler at {address}: "
                                                       "connection refused"):
        with distributed.connect(scheduler=address, timeout=30):
            pass
    assert time.monotonic() - start < 15


def test_workers_without_a_module_are_named_with_the_missing_module(client):
    with pytest.raises(distributed.ClusterError,
                       match=r"worker tcp://127\.0\.0\.1:\d+ cannot import .*no_such_accelerators"):
        with distributed.connect(scheduler=client.scheduler.address, timeout=10,
                                 modules=("_accelerators", "no_such_accelerators")):
            pass
