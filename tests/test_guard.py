"""The commands' shared checks: argument values, output paths, memory, and
how a command ends (exit status, one line, no process left behind)."""

import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from thinwire.cli import guard
from thinwire.cli.guard import (InsufficientMemory, UsageError, available_memory, check_output_dir,
                                check_output_file, format_bytes, fraction, nonnegative_int,
                                positive_float, positive_int, scheduler_address, thread_count,
                                warn_oversubscribed)

GiB = 2**30
MiB = 2**20
PYTHON_SOURCES = str(Path(guard.__file__).parents[2])


def child_env():
    """The environment of a child Python: the package importable, no sanitizer preloaded
    (its shadow memory would defeat an address-space limit)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = PYTHON_SOURCES
    return env


# ------------------------------------------------------------- value types

BAD_VALUES = [
    (positive_int, "0", r"expected an integer > 0, got '0'"),
    (positive_int, "-3", r"expected an integer > 0, got '-3'"),
    (positive_int, "2.5", r"expected an integer, got '2.5'"),
    (positive_int, "", r"expected an integer, got ''"),
    (nonnegative_int, "-1", r"expected an integer >= 0, got '-1'"),
    (nonnegative_int, "ten", r"expected an integer, got 'ten'"),
    (positive_float, "0", r"expected a number > 0, got '0'"),
    (positive_float, "-1e-9", r"expected a number > 0, got '-1e-9'"),
    (positive_float, "nan", r"expected a finite number, got 'nan'"),
    (positive_float, "inf", r"expected a finite number, got 'inf'"),
    (positive_float, "1MHz", r"expected a number, got '1MHz'"),
    (fraction, "0", r"expected a number between 0 and 1 \(exclusive\), got '0'"),
    (fraction, "1", r"expected a number between 0 and 1 \(exclusive\), got '1'"),
    (fraction, "1.5", r"between 0 and 1 \(exclusive\), got '1.5'"),
    (fraction, "-0.1", r"between 0 and 1 \(exclusive\), got '-0.1'"),
    (fraction, "nan", r"expected a finite number, got 'nan'"),
    (thread_count, "0", r"expected a thread count >= 1, got '0'"),
    (thread_count, "many", r"expected an integer, got 'many'"),
    (scheduler_address, "localhost", r"expected tcp://host:port, tls://host:port or host:port, got 'localhost'"),
    (scheduler_address, "tcp://host", r"expected tcp://host:port, .* got 'tcp://host'"),
    (scheduler_address, "ucx://host:8786", r"expected tcp://host:port, .* got 'ucx://host:8786'"),
    (scheduler_address, "host:port", r"expected tcp://host:port, .* got 'host:port'"),
    (scheduler_address, ":8786", r"expected tcp://host:port, .* got ':8786'"),
    (scheduler_address, "host:0", r"port 0 out of range 1-65535 in 'host:0'"),
    (scheduler_address, "tcp://host:65536", r"port 65536 out of range 1-65535"),
]


@pytest.mark.parametrize("helper, text, message", BAD_VALUES)
def test_bad_values_are_refused_in_one_line(helper, text, message):
    with pytest.raises(argparse.ArgumentTypeError, match=message) as caught:
        helper(text)
    assert "\n" not in str(caught.value)


GOOD_VALUES = [
    (positive_int, "7", 7),
    (nonnegative_int, "0", 0),
    (positive_float, "1e-12", 1e-12),
    (fraction, "1e-6", 1e-6),
    (fraction, "0.999", 0.999),
    (thread_count, "1", 1),
    (scheduler_address, "tcp://10.0.0.5:8786", "tcp://10.0.0.5:8786"),
    (scheduler_address, "tls://sched.example:443", "tls://sched.example:443"),
    (scheduler_address, "localhost:8786", "tcp://localhost:8786"),
    (scheduler_address, "[::1]:1", "tcp://[::1]:1"),
    (scheduler_address, "tcp://host:65535", "tcp://host:65535"),
]


@pytest.mark.parametrize("helper, text, value", GOOD_VALUES)
def test_good_values(helper, text, value):
    assert helper(text) == value


def test_a_parser_reports_the_helpers_message(capsys):
    parser = argparse.ArgumentParser(prog="thinwire-sweep")
    parser.add_argument("--threads", type=thread_count)
    with pytest.raises(SystemExit) as caught:
        parser.parse_args(["--threads", "0"])
    assert caught.value.code == 2
    assert "argument --threads: expected a thread count >= 1, got '0'" in capsys.readouterr().err


# ------------------------------------------------------------- output paths

@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """A fresh current directory with a file, a directory and nothing else."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "results").mkdir()
    (tmp_path / "notes.txt").write_text("x")
    return tmp_path


BAD_OUTPUT_FILES = [
    ("nodir/x.csv", r"^--out nodir/x.csv: directory nodir does not exist$"),
    ("a/b/c/x.csv", r"^--out a/b/c/x.csv: directory a/b/c does not exist$"),
    ("results", r"^--out results: is a directory$"),
    ("results/", r"^--out results/: is a directory$"),
    ("notes.txt/x.csv", r"^--out notes.txt/x.csv: notes.txt is not a directory$"),
    ("", r"^--out: empty path$"),
    # /proc takes no new files, even from root, for whom modes do not count.
    ("/proc/x.csv", r"^--out /proc/x.csv: directory /proc is not writable$"),
]


@pytest.mark.parametrize("path, message", BAD_OUTPUT_FILES)
def test_bad_output_files(in_tmp, path, message):
    with pytest.raises(UsageError, match=message):
        check_output_file(path)
    assert sorted(p.name for p in in_tmp.iterdir()) == ["notes.txt", "results"]


@pytest.mark.parametrize("path, expected", [
    ("x.csv", "x.csv"),
    ("results/x.csv", "results/x.csv"),
    ("./results/../notes.txt", "notes.txt"),
])
def test_output_file_resolves_against_the_current_directory(in_tmp, path, expected):
    assert check_output_file(path) == in_tmp / expected
    assert sorted(p.name for p in (in_tmp / "results").iterdir()) == []


def test_output_file_names_its_option(in_tmp):
    with pytest.raises(UsageError, match=r"^--pattern nodir/p.json: directory nodir does not exist$"):
        check_output_file("nodir/p.json", option="--pattern")


BAD_OUTPUT_DIRS = [
    ("nodir/plots", True, r"^--out nodir/plots: directory nodir does not exist$"),
    ("notes.txt", True, r"^--out notes.txt: is not a directory$"),
    ("fresh", False, r"^--out fresh: directory does not exist$"),
    ("/proc", True, r"^--out /proc: directory is not writable$"),
    ("/proc/plots", True, r"^--out /proc/plots: directory /proc is not writable$"),
]


@pytest.mark.parametrize("path, create, message", BAD_OUTPUT_DIRS)
def test_bad_output_dirs(in_tmp, path, create, message):
    with pytest.raises(UsageError, match=message):
        check_output_dir(path, create=create)
    assert sorted(p.name for p in in_tmp.iterdir()) == ["notes.txt", "results"]


@pytest.mark.parametrize("path", ["results", "plots"])
def test_output_dir_exists_after_the_check(in_tmp, path):
    assert check_output_dir(path) == in_tmp / path
    assert (in_tmp / path).is_dir()


# ------------------------------------------------------------------ memory

@pytest.mark.parametrize("nbytes, text", [
    (0, "0 B"),
    (1023, "1023 B"),
    (1024, "1.0 KiB"),
    (1536 * MiB, "1.5 GiB"),
    (int(15.4 * GiB), "15.4 GiB"),
    (3 * 2**40, "3.0 TiB"),
    (5000 * 2**40, "5000.0 TiB"),
])
def test_format_bytes(nbytes, text):
    assert format_bytes(nbytes) == text


def fake_system(tmp_path, mem_available_kib, cgroup_line, files):
    """A /proc and a cgroup tree with the given MemAvailable and limit files."""
    proc = tmp_path / "proc"
    (proc / "self").mkdir(parents=True)
    (proc / "meminfo").write_text(f"MemTotal: 99999999 kB\nMemAvailable: {mem_available_kib} kB\n")
    (proc / "self" / "cgroup").write_text(cgroup_line + "\n")
    cgroups = tmp_path / "cgroup"
    for relative, content in files.items():
        (cgroups / relative).parent.mkdir(parents=True, exist_ok=True)
        (cgroups / relative).write_text(content + "\n")
    return proc, cgroups


MEMORY_CASES = [
    # MemAvailable alone: no memory controller for this process
    (8 * MiB, "0::/", {}, 8 * GiB),
    # cgroup v2, unlimited
    (8 * MiB, "0::/job", {"job/memory.max": "max", "job/memory.current": "100"}, 8 * GiB),
    # cgroup v2: 2 GiB limit, 0.5 GiB used
    (8 * MiB, "0::/job", {"job/memory.max": str(2 * GiB), "job/memory.current": str(GiB // 2)}, 3 * GiB // 2),
    # cgroup v2: the limit sits on the parent, which counts its children's usage
    (8 * MiB, "0::/user/job", {"user/memory.max": str(GiB), "user/memory.current": str(GiB // 4),
                               "user/job/memory.max": "max", "user/job/memory.current": "7"}, 3 * GiB // 4),
    # cgroup v2: usage over the limit (reclaim pending) leaves nothing
    (8 * MiB, "0::/job", {"job/memory.max": str(GiB), "job/memory.current": str(GiB + 5)}, 0),
    # cgroup v1, the memory controller among others on its line
    (8 * MiB, "4:cpu,memory:/job\n3:pids:/job",
     {"memory/job/memory.limit_in_bytes": str(3 * GiB), "memory/job/memory.usage_in_bytes": str(GiB)}, 2 * GiB),
    # cgroup v1 unlimited: the kernel's page-rounded maximum
    (8 * MiB, "4:memory:/job", {"memory/job/memory.limit_in_bytes": "9223372036854771712",
                                "memory/job/memory.usage_in_bytes": str(GiB)}, 8 * GiB),
    # MemAvailable below the cgroup's headroom wins
    (MiB, "0::/job", {"job/memory.max": str(4 * GiB), "job/memory.current": "0"}, GiB),
]


@pytest.mark.parametrize("mem_available_kib, cgroup_line, files, expected", MEMORY_CASES)
def test_available_memory_is_the_tightest_bound(tmp_path, mem_available_kib, cgroup_line, files, expected):
    proc, cgroups = fake_system(tmp_path, mem_available_kib, cgroup_line, files)
    (proc / "self" / "status").write_text("VmSize: 1000 kB\n")
    # The test process has no address-space limit, so only the files count.
    assert available_memory(proc=proc, cgroup_root=cgroups) == expected


UNDER_ADDRESS_LIMIT = textwrap.dedent("""
    import resource
    import numpy as np
    from thinwire.cli.guard import InsufficientMemory, available_memory, require_memory

    vm_size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                   if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm_size + 768 * 2**20, resource.RLIM_INFINITY))
    available = available_memory()
    assert 640 * 2**20 < available <= 768 * 2**20, available
    require_memory(256 * 2**20, "a 256 MiB matrix")
    np.ones(256 * 2**20, dtype=np.uint8)  # what the check let through can be had
    try:
        require_memory(2**30, "the impedance matrix (8,192 unknowns)", hint="use --hmatrix")
    except InsufficientMemory as error:
        print(error)
    try:
        np.empty(2**30, dtype=np.uint8)  # and what it refused cannot
    except MemoryError:
        print("MemoryError")
""")


def test_require_memory_under_an_address_space_limit():
    result = subprocess.run([sys.executable, "-c", UNDER_ADDRESS_LIMIT], env=child_env(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    refusal, allocation = result.stdout.splitlines()
    assert refusal.startswith("needs 1.0 GiB, ")
    assert refusal.endswith(" MiB available: the impedance matrix (8,192 unknowns); use --hmatrix")
    assert allocation == "MemoryError"


def test_insufficient_memory_is_a_one_line_memory_error():
    # A MemoryError to the library's callers; the commands report it as a
    # usage error (exit 2, see the run_main table).
    with pytest.raises(InsufficientMemory, match=r"^needs 1024.0 TiB, .* available: a planet-sized matrix$"):
        guard.require_memory(2**50, "a planet-sized matrix")
    assert issubclass(InsufficientMemory, MemoryError)


@pytest.mark.parametrize("workers, threads, cpus, warns", [
    (1, 1, 2, False),
    (2, 1, 2, False),
    (1, 2, 2, False),
    (2, 2, 2, True),
    (3, 1, 2, True),
    (4, 8, 32, False),
])
def test_warn_oversubscribed(capsys, workers, threads, cpus, warns):
    assert warn_oversubscribed(workers, threads, cpus=cpus) is warns
    err = capsys.readouterr().err
    if warns:
        assert err == (f"warning: {workers} workers x {threads} threads = {workers * threads} "
                       f"exceeds the {cpus} CPUs; they will compete for cores\n")
    else:
        assert err == ""


# ------------------------------------------------------------ ending a command

def run_probe(body, tmp_path, send=None):
    """Run `body` (a main(argv) of a command module) under run_main in a child Python.

    The main may write 'ready' to the file READY; `send` is then sent to the child.
    """
    script = textwrap.dedent("""
        import multiprocessing, os, subprocess, sys, time
        from pathlib import Path
        from thinwire.cli.guard import InsufficientMemory, UsageError, run_main
        READY = Path(sys.argv[1]) / "ready"
        PIDS = Path(sys.argv[1]) / "pids"
        FINALLY = Path(sys.argv[1]) / "finally"

        def idle():
            time.sleep(60)

    """) + textwrap.dedent(body) + textwrap.dedent("""
        main.__module__ = "thinwire.cli.probe"
        if __name__ == "__main__":
            sys.exit(run_main(main, sys.argv[2:]))
    """)
    path = tmp_path / "probe.py"
    path.write_text(script)
    child = subprocess.Popen([sys.executable, str(path), str(tmp_path), "--arg"], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if send is not None:
        while not (tmp_path / "ready").exists():
            assert child.poll() is None, child.communicate()
            time.sleep(0.02)
        child.send_signal(send)
    out, err = child.communicate(timeout=60)
    return child.returncode, out, err


def ended(pid):
    """Whether a process is gone or a zombie waiting to be collected."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


OUTCOMES = [
    ("def main(argv):\n    raise UsageError('--out nodir/x.csv: directory nodir does not exist')\n",
     2, "thinwire-probe: --out nodir/x.csv: directory nodir does not exist\n"),
    ("def main(argv):\n    raise InsufficientMemory('needs 15.4 GiB, 9.8 GiB available: the matrix')\n",
     2, "thinwire-probe: needs 15.4 GiB, 9.8 GiB available: the matrix\n"),
    ("def main(argv):\n    raise KeyboardInterrupt\n", 130, "thinwire-probe: interrupted\n"),
    ("def main(argv):\n    print(argv)\n    return 3\n", 3, ""),
    ("def main(argv):\n    return None\n", 0, ""),
]


@pytest.mark.parametrize("body, status, err", OUTCOMES)
def test_run_main_outcomes(tmp_path, body, status, err):
    returncode, out, stderr = run_probe(body, tmp_path)
    assert (returncode, stderr) == (status, err)
    if status == 3:
        assert out == "['--arg']\n"


WORKING_WITH_CHILDREN = """
    def main(argv):
        worker = multiprocessing.get_context("spawn").Process(target=idle)
        worker.start()
        sleeper = subprocess.Popen(["sleep", "60"])
        # A grandchild whose parent exits at once: an orphan of this command.
        orphan = subprocess.run(["sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True)
        PIDS.write_text(f"{worker.pid} {sleeper.pid} {orphan.stdout.strip()}")
        try:
            READY.write_text("ready")
            time.sleep(60)
        finally:
            FINALLY.write_text("kept")
        return 0
"""


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
])
def test_signals_end_the_command_and_its_children(tmp_path, signum, status, word):
    returncode, _, err = run_probe(WORKING_WITH_CHILDREN, tmp_path, send=signum)
    assert (returncode, err) == (status, f"thinwire-probe: {word}\n")
    assert (tmp_path / "finally").read_text() == "kept"
    pids = [int(pid) for pid in (tmp_path / "pids").read_text().split()]
    assert len(pids) == 3
    assert [pid for pid in pids if not ended(pid)] == []


def test_children_end_when_the_command_returns(tmp_path):
    body = """
        def main(argv):
            sleeper = subprocess.Popen(["sleep", "60"])
            PIDS.write_text(str(sleeper.pid))
            return 0
    """
    returncode, _, err = run_probe(body, tmp_path)
    assert (returncode, err) == (0, "")
    assert ended(int((tmp_path / "pids").read_text()))
