"""scripts/dev.sh where python3.14 is at hand: its usage text, the argument
boundaries of `shell`, the caller's directory, and signals reaching the
command's whole process group.  (Its Debian-unstable root is not reachable
from inside that root, where the suite runs.)"""

import importlib.util
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
DEV_SH = REPO / "scripts" / "dev.sh"

pytestmark = pytest.mark.skipif(
    not all(shutil.which(tool) for tool in ("python3.14", "cmake", "ninja")),
    reason="dev.sh uses the machine as it is only where python3.14, CMake and Ninja are")


def dev_env():
    """The module as last built (no build per call), no sanitizer runtime preloaded."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["ACCEL_SKIP_BUILD"] = "1"
    return env


def dev_sh(*args, cwd):
    return subprocess.run(["bash", str(DEV_SH), *args], cwd=cwd, env=dev_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


SUBCOMMANDS = ["build", "test", "sanitize", "dev-test", "compare-builds", "bench",
               "demo", "sweep", "scale", "run", "station", "shell"]


@pytest.mark.parametrize("args", [(), ("no-such-command",)])
def test_usage_lists_every_subcommand(tmp_path, args):
    result = dev_sh(*args, cwd=tmp_path)
    assert result.returncode == 2
    listed = [line.split()[2] for line in result.stdout.splitlines() if line.startswith("  bash scripts/dev.sh ")]
    assert listed == SUBCOMMANDS
    assert "shell takes ONE" in result.stdout


SHELL_CASES = [
    # several arguments: a command and its arguments, each kept whole
    (["python3", "-c", "print(1+2)"], "3\n"),
    (["printf", "%s|", "a b", "", "c"], "a b||c|"),
    (["python3", "-c", "import sys; print(sys.argv[1:])", "$HOME", "*", "it's", "a;b"],
     "['$HOME', '*', \"it's\", 'a;b']\n"),
    # one argument: a bash command line
    (["cd sub && pwd -P | sed 's|.*/||'"], "sub\n"),
    (["echo $((1 + 2)) | tr 3 x; echo after"], "x\nafter\n"),
    (["python3 -c 'print(1+2)'"], "3\n"),
]


@pytest.mark.parametrize("args, out", SHELL_CASES)
def test_shell_argument_boundaries(tmp_path, args, out):
    (tmp_path / "sub").mkdir()
    result = dev_sh("shell", *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, out), result.stderr


def test_shell_status_is_the_commands(tmp_path):
    assert dev_sh("shell", "exit 7", cwd=tmp_path).returncode == 7
    assert dev_sh("shell", "false", "ignored", cwd=tmp_path).returncode == 1


def test_relative_paths_are_the_callers(tmp_path):
    (tmp_path / "input.txt").write_text("from the caller\n")
    result = dev_sh("shell", "python3", "-c",
                    "import sys; open(sys.argv[2], 'w').write(open(sys.argv[1]).read())",
                    "input.txt", "copy.txt", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "copy.txt").read_text() == "from the caller\n"


def test_the_package_is_importable_from_anywhere(tmp_path):
    result = dev_sh("shell", "python3", "-c", "import thinwire.cli.guard as g; print(g.__file__)", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()) == REPO / "python" / "thinwire" / "cli" / "guard.py"


@pytest.mark.parametrize("name", ["demo", "sweep", "scale", "run", "station"])
def test_driver_commands_run_their_module(tmp_path, name):
    if importlib.util.find_spec(f"thinwire.cli.{name}") is None:
        pytest.skip(f"thinwire.cli.{name} not written yet")
    if not any((REPO / "build" / "release").glob("_accelerators*.so")):
        pytest.skip("dev.sh runs the commands on the release build, not built here")
    result = dev_sh(name, "--help", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "usage:" in result.stdout


def alive(pid):
    """Whether a process exists and is not a zombie waiting to be collected."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def written_pids(path):
    return [int(pid) for pid in path.read_text().split()] if path.exists() else []


def start_tree(tmp_path, line):
    """dev.sh shell running `line`, once the two processes it starts have written their pids."""
    child = subprocess.Popen(["bash", str(DEV_SH), "shell", line], cwd=tmp_path, env=dev_env(),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
    while len(written_pids(tmp_path / "pids")) < 2:
        assert child.poll() is None, child.communicate()
        time.sleep(0.05)
    return child, written_pids(tmp_path / "pids")


# A background sleeper and a foreground Python, as a command line would start them.
TREE = ("sleep 300 & echo $! >> pids; "
        "python3 -c 'import os, time; open(\"pids\", \"a\").write(f\"{os.getpid()}\\n\"); time.sleep(300)'")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_to_dev_sh_reaches_the_whole_command(tmp_path, signum):
    child, pids = start_tree(tmp_path, TREE)
    child.send_signal(signum)
    child.communicate(timeout=30)
    assert child.returncode in (-signum, 128 + signum)
    assert [pid for pid in pids if alive(pid)] == []


def test_what_the_command_leaves_running_is_ended(tmp_path):
    result = dev_sh("shell", "sleep 300 & echo $! >> pids; sleep 300 & echo $! >> pids", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    pids = written_pids(tmp_path / "pids")
    assert len(pids) == 2
    assert [pid for pid in pids if alive(pid)] == []
