"""The thinwire commands as a user runs them: bad arguments and paths are one
line and exit 2 before any work, a sweep too large for the memory is refused
with its estimate, an interrupted sweep keeps its finished rows, and --resume
completes it byte for byte."""

import os
import re
import resource
import signal
import subprocess
import sys
import time

import pytest

from thinwire.cli import sweep as sweep_command


def child_env():
    """This process's environment: the package and the module importable (and
    the sanitizer runtime preloaded where the module needs it)."""
    return dict(os.environ)


# AddressSanitizer reserves terabytes of shadow address space at start.
under_address_limit = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                         reason="a sanitizer build cannot run under an address-space limit")


def run(command, *args, cwd, limit_bytes=None):
    def limit():
        if limit_bytes is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    return subprocess.run([sys.executable, "-m", f"thinwire.cli.{command}", *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=120, preexec_fn=limit)


BAD = [
    ("sweep", ["--n-freq", "0"], r"--n-freq: expected an integer > 0"),
    ("sweep", ["--n-freq", "many"], r"--n-freq: expected an integer, got 'many'"),
    ("sweep", ["--workers", "-1"], r"--workers: expected an integer >= 0"),
    ("sweep", ["--threads-per-worker", "0"], r"--threads-per-worker"),
    ("sweep", ["--n-seg", "2"], r"--n-seg: expected at least 3 segments"),
    ("sweep", ["--workers", "0", "--n-seg", "800"], r"--n-seg 800: segments of 0.000625 m .* not longer than its radius 0.001 m"),
    ("sweep", ["--radius", "0"], r"--radius: expected a number > 0"),
    ("sweep", ["--timeout", "0"], r"--timeout: expected a number > 0"),
    ("sweep", ["--scheduler", "tcp://127.0.0.1:99999"], r"port 99999 out of range"),
    ("sweep", ["--scheduler", "tcp://"], r"--scheduler"),
    ("sweep", ["--out", "nodir/x.csv"], r"--out nodir/x.csv: directory nodir does not exist"),
    ("sweep", ["--out", "."], r"--out \.: is a directory"),
    ("sweep", ["--out", "/proc/x.csv"], r"--out /proc/x.csv: "),
    ("sweep", ["--no-such-flag"], r"unrecognized arguments: --no-such-flag"),
    ("sweep", ["--workers", "0", "--n-seg", "1000000"], r"needs .* available: the moment tensors"),
    ("scale", ["--tol", "-1"], r"--tol: expected a number between 0 and 1"),
    ("scale", ["--tol", "1"], r"--tol: expected a number between 0 and 1"),
    ("scale", ["--sides", "0"], r"--sides: expected an integer > 0"),
    ("scale", ["--dense-max-n", "-5"], r"--dense-max-n: expected an integer >= 0"),
    ("scale", ["--scheduler", "tcp://host:0"], r"port 0 out of range"),
    ("scale", ["--out", "nodir/sub"], r"--out nodir/sub: "),
    ("scale", ["--layout", "spiral"], r"invalid choice: 'spiral'"),
    ("station", ["--elements", "0"], r"--elements: expected an integer > 0"),
    ("station", ["--out-dir", "nodir/sub"], r"--out-dir nodir/sub: "),
    ("run", ["nodeck.nec"], r"nodeck.nec: no such deck file"),
    ("demo", ["--out", "nodir/sub"], r"--out nodir/sub: "),
    ("demo", ["--out", "/proc/sub"], r"--out /proc/sub: "),
]


@pytest.mark.parametrize("command, args, message", BAD)
def test_bad_arguments_are_one_line_and_exit_2(tmp_path, command, args, message):
    result = run(command, *args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"thinwire-{command}: "), result.stderr
    assert re.search(message, lines[0]), lines[0]
    assert list(tmp_path.iterdir()) == []  # nothing written


@under_address_limit
def test_a_sweep_beyond_the_memory_limit_is_refused_before_allocating(tmp_path):
    # 2 GiB of address space; one frequency at 6,000 segments needs 5.2 GB.
    result = run("sweep", "--workers", "0", "--n-seg", "6000", "--n-freq", "2", cwd=tmp_path,
                 limit_bytes=2 << 30)
    assert result.returncode == 2, result.stderr
    assert "needs " in result.stderr and "available" in result.stderr, result.stderr
    assert "MemoryError" not in result.stderr and "Traceback" not in result.stderr


def sweep(tmp_path, name, *args):
    out = tmp_path / name
    assert sweep_command.main(["--workers", "0", "--n-freq", "7", "--out", str(out), *args]) == 0
    return out


def test_resume_completes_a_cut_sweep_byte_for_byte(tmp_path):
    whole = sweep(tmp_path, "whole.csv")
    lines = whole.read_text().splitlines(keepends=True)
    cut = tmp_path / "cut.csv"
    for kept in (0, 3):  # a header alone; three rows and half of the fourth
        cut.write_text("".join(lines[:1 + kept]) + lines[1 + kept][:9])
        sweep(tmp_path, "cut.csv", "--resume")
        assert cut.read_bytes() == whole.read_bytes()
    # A finished file resumes to itself; another sweep's file is refused.
    sweep(tmp_path, "cut.csv", "--resume")
    assert cut.read_bytes() == whole.read_bytes()
    other = tmp_path / "other.csv"
    other.write_text("frequency_Hz,R_ohm,X_ohm\n1.0,2.0,3.0\n")
    with pytest.raises(sweep_command.UsageError, match="row 1 of .* is not frequency"):
        sweep(tmp_path, "other.csv", "--resume")


INTERRUPTED_SWEEP = ["--n-seg", "201", "--n-freq", "24", "--out"]


@pytest.fixture(scope="module")
def whole_sweep(tmp_path_factory):
    """The bytes of the uninterrupted sweep of the interruption tests."""
    directory = tmp_path_factory.mktemp("whole")
    assert run("sweep", "--workers", "0", *INTERRUPTED_SWEEP, "whole.csv", cwd=directory).returncode == 0
    return (directory / "whole.csv").read_bytes()


@pytest.mark.parametrize("workers, signum, status", [("0", signal.SIGINT, 130), ("0", signal.SIGTERM, 143),
                                                     ("2", signal.SIGINT, 130), ("2", signal.SIGTERM, 143)])
def test_an_interrupted_sweep_keeps_its_rows_and_resumes_to_the_same_bytes(tmp_path, whole_sweep, workers, signum,
                                                                          status):
    args = ["--workers", workers, *INTERRUPTED_SWEEP, "s.csv"]
    mark = f"THINWIRE_TEST_MARK={os.getpid()}-sweep-{workers}-{signum}"
    process = subprocess.Popen([sys.executable, "-m", "thinwire.cli.sweep", *args], cwd=tmp_path,
                               env=dict(child_env(), **dict([mark.split("=")])), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out = tmp_path / "s.csv"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and (not out.exists() or out.read_text().count("\n") < 3):
        time.sleep(0.02)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == status, stderr
    assert "frequencies kept in" in stderr and "Traceback" not in stderr, stderr
    kept = out.read_text().count("\n") - 1
    assert 2 <= kept < 24
    deadline = time.monotonic() + 2  # the cluster's processes end with the command
    while processes_marked(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_marked(mark) == []
    assert run("sweep", "--workers", "0", *INTERRUPTED_SWEEP, "s.csv", "--resume", cwd=tmp_path).returncode == 0
    assert out.read_bytes() == whole_sweep


@under_address_limit
def test_a_dense_solve_beyond_the_memory_limit_is_refused_before_allocating(tmp_path):
    # 10,496 unknowns: 1.8 GB of matrix and as much of LU factors, in 2 GiB of address space.
    code = ("import numpy as np, thinwire as tw\n"
            "problem = tw.wires_problem(tw.PlanarArray(16, 16).wires())\n"
            "try:\n"
            "    tw.solve_dense(problem, np.ones(problem.n_bases, complex))\n"
            "except MemoryError as error:\n"
            "    print(type(error).__name__, error)\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=child_env(), capture_output=True,
                            text=True, timeout=120, preexec_fn=limit)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("InsufficientMemory needs 3.3 GiB"), result.stdout
    assert "the dense matrix of 10496 unknowns and its LU factors" in result.stdout


@under_address_limit
def test_a_scaling_study_keeps_each_size_and_skips_a_dense_comparison_that_does_not_fit(tmp_path):
    # 8,036 unknowns: the H-matrix fits in 2.4 GB of address space, the dense comparison (2.1 GB) does not.
    result = run("scale", "--sides", "14", "--dense-max-n", "200000", "--out", "out", cwd=tmp_path,
                 limit_bytes=2_400_000_000)
    assert result.returncode == 0, result.stderr
    assert "dense comparison skipped: needs" in result.stderr
    rows = (tmp_path / "out" / "scale.csv").read_text().splitlines()
    assert len(rows) == 2 and rows[1].startswith("grid,on,8036,") and rows[1].endswith(",")


def processes_marked(mark):
    """Processes whose environment carries `mark` (this test's children and theirs)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if mark.encode() in environ.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_to_the_scaling_study_ends_it_and_its_size_process(tmp_path, signum, status):
    mark = f"THINWIRE_TEST_MARK={os.getpid()}-{signum}"
    env = dict(child_env(), **dict([mark.split("=")]))
    process = subprocess.Popen([sys.executable, "-m", "thinwire.cli.scale", "--sides", "5", "20", "--out", "out"],
                               cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    csv = tmp_path / "out" / "scale.csv"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not csv.exists():  # the first size is written, the second runs
        time.sleep(0.05)
    time.sleep(0.5)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == status, stderr
    assert "1 size(s) written to" in stderr and "Traceback" not in stderr, stderr
    deadline = time.monotonic() + 2
    while processes_marked(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_marked(mark) == []
