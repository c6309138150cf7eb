"""The threads of this process: the OpenMP team and BLAS pool of the
thread that runs the kernels, and a map of independent pieces of work over
a few threads.

The module's kernels run without the interpreter lock, so Python threads
that spend their time in kernels run in parallel.  The OpenMP team size is
a per-thread setting: a thread of the map runs its kernels with a team of
its own size, so that the map's threads times their teams stay within the
cores."""

import collections
import contextlib
import functools
from concurrent.futures import ThreadPoolExecutor

from threadpoolctl import ThreadpoolController

import _accelerators as acc  # noqa: F401  (maps the module's OpenMP run time before threadpoolctl looks)


@functools.cache
def thread_pools():
    """This process's OpenMP and BLAS libraries, found once: the search walks
    every loaded library and costs milliseconds, more than a small block."""
    return ThreadpoolController()


@contextlib.contextmanager
def pinned_threads(omp_threads, blas_threads=1):
    """The OpenMP team of the calling thread and the BLAS pool, sized for the
    span of the context.

    The OpenMP team size is a per-thread setting, so it is set in the thread
    that runs the kernels.  BLAS stays at one thread everywhere: LAPACK's
    blocked LU sums in an order that depends on its thread count, and the
    solves must give the same bits in every process."""
    pools = thread_pools()
    with pools.limit(limits=int(omp_threads), user_api="openmp"), \
            pools.limit(limits=int(blas_threads), user_api="blas"):
        yield


def omp_team_size():
    """The OpenMP team a kernel called from this thread would take."""
    teams = [info["num_threads"] for info in thread_pools().select(user_api="openmp").info()]
    return max(teams, default=1)


def threaded_map(threads):
    """map(fn, items) over `threads` threads of this process, each with an
    OpenMP team of one, the results in the items' order.  At most a few
    items per thread are in flight: an interrupted map cancels the rest and
    waits only for the running ones."""
    if threads <= 1:
        return map

    def one_omp_thread():
        thread_pools().limit(limits=1, user_api="openmp")

    def run(fn, items):
        with ThreadPoolExecutor(threads, initializer=one_omp_thread) as pool:
            pending = collections.deque()
            try:
                for item in items:
                    pending.append(pool.submit(fn, item))
                    if len(pending) >= 4 * threads:
                        yield pending.popleft().result()
                while pending:
                    yield pending.popleft().result()
            finally:
                for future in pending:
                    future.cancel()

    return run


def local_map():
    """The map of independent kernels calls on this process's cores: one
    thread per member of the OpenMP team a kernel would take here."""
    return threaded_map(omp_team_size())
