"""The parallel-loop pattern (every item once, cancellation poll, failures
handed back after the join, a parked thread's items taken over), checked by
the native program beside the module; thread control from Python."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import acc

CHECK = pathlib.Path(acc.__file__).parent / "run_pattern_check"


@pytest.mark.skipif(not CHECK.exists(), reason="native checks are built only in the CMake build tree")
@pytest.mark.parametrize("threads", ["1", "2", "3"])
def test_run_pattern(threads):
    result = subprocess.run([str(CHECK)], capture_output=True, text=True,
                            env={"OMP_NUM_THREADS": threads}, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "FAIL" not in result.stdout


# A fresh interpreter counts its own threads around a call long enough to
# start a team: the module's teams come from libgomp, whose worker threads
# exist only once a team of more than one thread has run.
THREAD_COUNT_SCRIPT = """
import os, sys
import numpy as np
import threadpoolctl
import _accelerators as acc

n = 240
s = np.linspace(0.0, 1.0, n + 1)
ends = np.stack([s, 0 * s, 0 * s], axis=1)
t, w = np.polynomial.legendre.leggauss(4)
args = (ends[:-1], ends[1:], ends[:-1] + [0, 0.5, 0], ends[1:] + [0, 0.5, 0], 1e-6, 6.0, 1, 0.5 * (t + 1), 0.5 * w)

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
if sys.argv[1] == "limit":
    with threadpoolctl.threadpool_limits(1):
        limited = acc.seg_seg_full_moments_bspline(*args)
        during = threads()
    openmp = [info for info in threadpoolctl.threadpool_info() if info["user_api"] == "openmp"]
    assert openmp, threadpoolctl.threadpool_info()
else:
    limited = acc.seg_seg_full_moments_bspline(*args)
    during = threads()
free = acc.seg_seg_full_moments_bspline(*args)
after = threads()
assert np.array_equal(limited, free)
print(before, during, after)
"""


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists() or (os.cpu_count() or 1) < 2,
                    reason="counts the threads of a process through /proc, needs two cores")
@pytest.mark.parametrize("bound", ["threadpoolctl", "OMP_NUM_THREADS"])
def test_thread_control_bounds_the_teams(bound):
    pytest.importorskip("threadpoolctl")
    env = {key: value for key, value in os.environ.items() if not key.startswith("OMP_")}
    if bound == "OMP_NUM_THREADS":
        env["OMP_NUM_THREADS"] = "1"
    result = subprocess.run([sys.executable, "-c", THREAD_COUNT_SCRIPT, "limit" if bound == "threadpoolctl" else "env"],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    before, during, after = map(int, result.stdout.split())
    assert during == before, "a call under the bound started worker threads"
    if bound == "threadpoolctl":
        assert after > during, "the call after the bound was lifted ran on one thread"
    else:
        assert after == before
