"""Frequency sweeps and H-matrix blocks as tasks of a Dask cluster, or
serially in this process with the same pins (the same bits either way).

A task is a pure module-level function over small arrays; the worker runs it
inside the plugin's task scope (thinwire.parallel.cluster), which pins the
OpenMP team and the BLAS pool of the executing thread and hands the task the
address of a fresh 32-bit cancellation cell.  The H-matrix's block function
takes no cell: a cancelled assembly drops its pending blocks and lets the
running ones (small blocks, short calls) complete."""

import numpy as np
from distributed import KilledWorker
from distributed import progress as progress_bar
from distributed.client import FutureCancelledError
from distributed.comm import CommClosedError

from ..progress import Progress
from ..sweep import impedance_sweep, sweep_slices
from .cluster import ClusterError, SerialRunner, pinned_threads, run_cancellable, run_pinned


def task_result(future):
    """The result of a task, the cluster's own failures as ClusterError: a
    lost scheduler, and a task whose workers kept dying under it (killed by
    the system, most often for memory)."""
    try:
        return future.result()
    except (FutureCancelledError, CommClosedError) as exc:
        raise ClusterError(f"the connection to the Dask scheduler was lost ({one_line(exc)})") from exc
    except KilledWorker as exc:
        raise ClusterError(f"a task's workers died under it, each time (killed by the system, most often for "
                           f"lack of memory: give the workers more, or use fewer segments) ({one_line(exc)})") from exc


def one_line(exc):
    return " ".join(str(exc).split())


def sweep_in_order(wires, feed, freqs, D=2, client=None, threads=1, progress=False, slices=None):
    """(index range, impedances) of each slice of a sweep of the input
    impedance at the Feed of a StraightWires structure, in frequency order,
    each as soon as it and the slices before it are done: one task per slice
    (index ranges; default sweep_slices); client None: the serial path in this
    process with `threads` OpenMP threads.  Stopping the iteration (an
    interrupt, an error) cancels the tasks still pending."""
    freqs = np.asarray(freqs, dtype=float)
    slices = slices or sweep_slices(len(freqs), wires.n_wires * wires.n_seg, D)
    parts = [freqs[s.start:s.stop] for s in slices]
    with Progress(len(freqs), "sweep", enabled=progress) as bar:
        if client is None:
            runner = SerialRunner(threads)
            for index, part in zip(slices, parts):
                z = runner.run(impedance_sweep, wires, feed, part, D)
                bar.advance(len(part))
                yield index, z
            return
        futures = client.map(run_cancellable, [impedance_sweep] * len(parts), [wires] * len(parts),
                             [feed] * len(parts), parts, D=D, pure=False)
        try:
            # One future at a time: an interrupted gather of all of them
            # leaves distributed's per-future waiters to complain at exit.
            for index, future in zip(slices, futures):
                z = task_result(future)
                bar.advance(len(z))
                yield index, z
        except BaseException:
            client.cancel(futures)
            raise


def sweep(wires, feed, freqs, D=2, client=None, threads=1, progress=False, slices=None):
    """The impedances of sweep_in_order, all frequencies in order."""
    parts = [z for _, z in sweep_in_order(wires, feed, freqs, D, client, threads, progress, slices)]
    return np.concatenate(parts) if parts else np.empty(0, complex)


# ---------------------------------------------------------------- H-matrix blocks

def _blocks(block_fn, problem, block_specs, **kwargs):
    return [block_fn(problem, block_spec, **kwargs) for block_spec in block_specs]


def block_map(client, progress=False, tasks_per_worker=16):
    """A map_blocks for hmatrix.assemble_hmatrix that runs the blocks as
    tasks of the cluster and yields them in order.

    fn is assemble_block bound to the problem (functools.partial): the
    problem goes to every worker once, and each task carries the block_specs of a
    run of consecutive blocks (about tasks_per_worker tasks per worker: most
    blocks take a millisecond or two, less than a task's own cost) and
    returns the blocks, dense or as low-rank factors, so the traffic is the
    problem once per worker plus the compressed matrix."""

    def run(fn, items):
        items = list(items)
        if not items:
            return
        (problem_data,) = fn.args
        problem = client.scatter(problem_data, broadcast=True, hash=False)
        workers = max(1, len(client.scheduler_info()["workers"]))
        size = -(-len(items) // (tasks_per_worker * workers))
        # The runs of blocks go out as data of their own, not in the task
        # graph (16,400 unknowns: 20 MiB of index arrays).
        batches = client.scatter([items[i:i + size] for i in range(0, len(items), size)], hash=False)
        futures = client.map(run_pinned, [_blocks] * len(batches), [fn.func] * len(batches),
                             [problem] * len(batches), batches, pure=False, **fn.keywords)
        try:
            if progress:
                progress_bar(futures)
            for future in futures:
                yield from future.result()
                future.release()
        except BaseException:
            client.cancel(futures)
            raise

    return run


def serial_block_map(threads=1):
    """The serial counterpart of block_map: the blocks in this process, with
    the pins of a worker."""

    def run(fn, items):
        with pinned_threads(threads):
            yield from map(fn, items)

    return run
