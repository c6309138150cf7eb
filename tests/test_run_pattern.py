"""The parallel-loop pattern (every item once, cancellation poll, failures
handed back after the join), checked by the native program beside the module."""

import pathlib
import subprocess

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
