"""The Dask cluster of the driver's tasks: connection, worker plugin,
thread pins and cancellation cells.

A task is a pure module-level function over small arrays; the worker runs it
inside `task_scope`, which pins the OpenMP team and the BLAS pool of the
executing thread and hands the task the address of a fresh 32-bit
cancellation cell.  The worker plugin sets that cell when the scheduler takes
the task away (client.cancel of its future, or the driver interrupted), so the
module's kernels raise AcceleratorAborted at their next work item and the
worker is free at once.  The H-matrix's block function takes no cell: a
cancelled assembly drops its pending blocks and lets the running ones (small
blocks, short calls) complete.  The same functions run serially in this
process with the same pins, so a sweep gives the same bits with or without a
cluster and with any number of workers.
"""

import contextlib
import ctypes
import logging
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import dask
from distributed import Client, LocalCluster, WorkerPlugin, get_worker
from distributed.comm.addressing import parse_address, parse_host_port

import _accelerators as acc

from ..threads import pinned_threads

PLUGIN_NAME = "accelerators"
# What a worker must import to run the tasks of this package (imported once
# when the cluster is checked, so that no task pays for it).
REQUIRED_MODULES = ("_accelerators", "thinwire.parallel.tasks", "thinwire.sweep")


class ClusterError(RuntimeError):
    """The cluster cannot run the computation; the message names the cause."""


# ---------------------------------------------------------------- cells

class _Cells:
    """Cancellation cells of the tasks running in one process, by task key."""

    def __init__(self):
        self._lock = threading.Lock()
        self._cells = {}
        self._set_at = {}
        # (cell set, AcceleratorAborted reached the task), perf_counter seconds, of every aborted task
        self.aborts = []

    def open(self, key):
        cell = ctypes.c_int32(0)
        with self._lock:
            self._cells[key] = cell
        return cell

    def cancel(self, key):
        with self._lock:
            cell = self._cells.get(key)
            if cell is not None and not cell.value:
                self._set_at[key] = time.perf_counter()
                cell.value = 1

    def close(self, key, aborted):
        with self._lock:
            self._cells.pop(key, None)
            set_at = self._set_at.pop(key, None)
            if aborted and set_at is not None:
                self.aborts.append((set_at, time.perf_counter()))


@contextlib.contextmanager
def _scope(cells, key, omp_threads):
    cell = cells.open(key)
    aborted = False
    try:
        with pinned_threads(omp_threads):
            yield ctypes.addressof(cell)
    except acc.AcceleratorAborted:
        aborted = True
        raise
    finally:
        cells.close(key, aborted)


# ---------------------------------------------------------------- worker side

class AcceleratorPlugin(WorkerPlugin):
    """Per-worker state of the module's tasks: the OpenMP team size of the
    worker and the cancellation cells of its running tasks.

    The worker's state machine reports every task transition here; a task
    leaving "executing" for "released" was taken away by the scheduler
    (cancelled, or its client gone), and its cell is set."""

    name = PLUGIN_NAME

    def __init__(self, omp_threads=1):
        self.omp_threads = int(omp_threads)

    def setup(self, worker):
        self.worker = worker
        self.cells = _Cells()

    def transition(self, key, start, finish, *args, **kwargs):
        if start == "executing" and finish in ("released", "cancelled"):
            self.cells.cancel(key)

    @contextlib.contextmanager
    def task_scope(self, key):
        with _scope(self.cells, key, self.omp_threads) as cancel_flag:
            task = self.worker.state.tasks.get(key)
            if task is None or task.state == "cancelled":
                # Released between the start of the task and the opening of its cell.
                self.cells.cancel(key)
            yield cancel_flag


def run_cancellable(fn, *args, **kwargs):
    """Task body: fn(*args, cancel_flag=address, **kwargs) in the worker's scope."""
    worker = get_worker()
    with worker.plugins[PLUGIN_NAME].task_scope(worker.get_current_task()) as cancel_flag:
        return fn(*args, cancel_flag=cancel_flag, **kwargs)


def run_pinned(fn, *args, **kwargs):
    """Task body: fn(*args, **kwargs), with the worker's thread pins, for
    functions that take no cancellation cell."""
    worker = get_worker()
    with worker.plugins[PLUGIN_NAME].task_scope(worker.get_current_task()):
        return fn(*args, **kwargs)


class SerialRunner:
    """The serial path: tasks run one by one on a thread of this process, with
    the pins of a worker, so that the driver's thread stays free to take a
    Ctrl-C and set the running task's cell."""

    def __init__(self, omp_threads=1):
        self.omp_threads = int(omp_threads)
        self.cells = _Cells()
        self._count = 0

    def run(self, fn, *args, **kwargs):
        self._count += 1
        key = f"serial-{self._count}"

        def body():
            with _scope(self.cells, key, self.omp_threads) as cancel_flag:
                return fn(*args, cancel_flag=cancel_flag, **kwargs)

        with ThreadPoolExecutor(1) as pool:
            future = pool.submit(body)
            try:
                return future.result()
            except KeyboardInterrupt:
                self.cells.cancel(key)
                future.exception()
                raise


# ---------------------------------------------------------------- cluster

@dataclass
class ClusterInfo:
    address: str
    workers: int
    started_in: float  # seconds to start (or reach) the cluster and check its workers
    local: bool


def _module_problems(client, modules, timeout):
    """{worker address: message} of the workers that cannot import `modules`."""
    code = "\n".join(f"import {name}" for name in modules)
    try:
        replies = client.run(exec, code, on_error="return")
    except Exception as exc:
        raise ClusterError(f"the workers could not be asked for their modules: {exc}") from exc
    return {address: f"{type(reply).__name__}: {reply}" for address, reply in replies.items()
            if isinstance(reply, BaseException)}


@contextlib.contextmanager
def quiet_logger(name):
    """The logger `name` silent but for critical records, for the span of the context."""
    logger = logging.getLogger(name)
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        logger.setLevel(level)


def probe_scheduler(address, timeout):
    """Raise ClusterError at once when nothing listens at a TCP or TLS
    scheduler address: Dask's client would retry a refused connection for
    the whole timeout."""
    try:
        scheme, location = parse_address(address)
        host, port = parse_host_port(location)
    except ValueError as exc:
        raise ClusterError(f"malformed scheduler address {address!r}: {exc}") from exc
    if scheme not in ("tcp", "tls"):
        return
    try:
        socket.create_connection((host, port), timeout=min(timeout, 5.0)).close()
    except ConnectionRefusedError as exc:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: connection refused") from exc
    except OSError as exc:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {exc}") from exc


@contextlib.contextmanager
def connect(workers=2, threads_per_worker=1, scheduler=None, timeout=30.0, modules=REQUIRED_MODULES):
    """Yield (client, ClusterInfo) for a cluster ready to run the module's tasks.

    With scheduler=None: a LocalCluster of `workers` worker processes on
    127.0.0.1, no dashboard, one task at a time per worker, started here and
    closed on exit.  Otherwise a connection to the scheduler at that address.
    Every worker gets the plugin with an OpenMP team of threads_per_worker
    threads and is checked for the modules.  Failures raise ClusterError
    within about `timeout` seconds."""
    start = time.perf_counter()
    cluster = None
    # Dask's workers get MALLOC_TRIM_THRESHOLD_ by default; glibc then stops
    # raising its mmap threshold, so every array above 128 KiB is a fresh
    # mapping whose pages are faulted and zeroed again: the sweep's tasks
    # spent twice the CPU time of the serial path.  The thread variables stay.
    environ = {name: value for name, value in dask.config.get("distributed.nanny.pre-spawn-environ").items()
               if name != "MALLOC_TRIM_THRESHOLD_"}
    with dask.config.set({"distributed.comm.timeouts.connect": f"{timeout}s",
                          "distributed.nanny.pre-spawn-environ": environ}):
        try:
            if scheduler is None:
                # No dashboard; the scheduler's small HTTP server (health
                # checks) on a free loopback port rather than 8787, which
                # another cluster of this machine may hold.
                cluster = LocalCluster(n_workers=int(workers), threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR,
                                       timeout=timeout,
                                       scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"})
                client = Client(cluster, timeout=timeout)
            else:
                probe_scheduler(scheduler, timeout)
                client = Client(scheduler, timeout=timeout)
        except TypeError as exc:
            # Dask's TLS client without a certificate and key in its
            # configuration (distributed.comm.tls.client.cert / .key).
            if not str(scheduler).startswith("tls://"):
                raise
            raise ClusterError(f"cannot connect to the Dask scheduler at {scheduler}: no TLS client certificate "
                               f"in Dask's configuration ({exc})") from exc
        except (OSError, TimeoutError) as exc:
            if cluster is not None:
                cluster.close()
            where = f"the Dask scheduler at {scheduler}" if scheduler else "a local Dask cluster"
            raise ClusterError(f"cannot reach {where} within {timeout:g} s: {exc}") from exc
    try:
        try:
            client.wait_for_workers(1 if scheduler else int(workers), timeout=timeout)
        except (TimeoutError, OSError) as exc:
            raise ClusterError(f"no worker joined the scheduler at {client.scheduler.address} "
                               f"within {timeout:g} s") from exc
        problems = _module_problems(client, modules, timeout)
        if problems:
            address, message = next(iter(sorted(problems.items())))
            raise ClusterError(f"worker {address} cannot import the module's tasks ({message}); "
                               f"{len(problems)} of {len(client.scheduler_info()['workers'])} workers "
                               "lack them: put _accelerators and the driver package on their PYTHONPATH")
        client.register_plugin(AcceleratorPlugin(threads_per_worker), name=PLUGIN_NAME)
        info = ClusterInfo(client.scheduler.address, len(client.scheduler_info()["workers"]),
                           time.perf_counter() - start, scheduler is None)
        # A lost scheduler is reported once, as a ClusterError of the task
        # that meets it; the client's own reconnection log (while it runs
        # and while it closes) would print tracebacks first.  Likewise the
        # event loop's log of a failing callback: when an interrupt reaches
        # a call the client is waiting on, distributed's own clean-up
        # callback can fail (a NameError in its sync) and be logged with a
        # traceback, while the interrupt itself is what the command reports.
        with quiet_logger("distributed.client"), quiet_logger("tornado.application"):
            try:
                yield client, info
            finally:
                client.close()
    finally:
        if not client.status == "closed":
            client.close()
        if cluster is not None:
            cluster.close()


def _worker_aborts(dask_worker):
    return list(dask_worker.plugins[PLUGIN_NAME].cells.aborts)


def abort_times(client):
    """{worker: [(cell set, AcceleratorAborted in the task)]} of the aborted tasks,
    as time.perf_counter() values (one monotonic clock for all processes of
    the machine)."""
    return client.run(_worker_aborts)
