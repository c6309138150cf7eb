"""What every thinwire command checks before its work, and how it ends.

A command refuses bad arguments, unusable output paths and a problem larger
than the memory it may use with one line on stderr and exit status 2, before
any work starts.  Interrupted (SIGINT, or SIGTERM taken the same way), it
unwinds through its ``finally`` blocks, so finished results are kept, says so
in one line and exits with 128 + the signal's number; the processes it started
end with it.  A command's module wires this as::

    def main(argv=None) -> int: ...

    def entry() -> int:          # the console script thinwire-NAME
        return run_main(main)

    if __name__ == "__main__":   # python -m thinwire.cli.NAME
        sys.exit(run_main(main))
"""

import argparse
import contextlib
import ctypes
import math
import os
import re
import signal
import sys
import threading
import time
from pathlib import Path

from ..memory import InsufficientMemory, available_memory, format_bytes, require_memory

# Exit statuses: a request the command cannot carry out, and the shell's
# convention for a death by signal N (128 + N).
USAGE_STATUS = 2
INTERRUPTED_STATUS = 128 + signal.SIGINT
TERMINATED_STATUS = 128 + signal.SIGTERM

# Time the started processes get to end after SIGTERM before SIGKILL, so that
# all of them are gone within 2 s of the command's end.
CHILD_GRACE_SECONDS = 1.5

_PR_SET_CHILD_SUBREAPER = 36  # prctl option, linux/prctl.h


class UsageError(Exception):
    """A request the command refuses before any work; the message is one line."""


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised in the main thread as Ctrl-C's KeyboardInterrupt is."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser whose errors are UsageErrors: one line, exit 2, from
    run_main; the description (a command's docstring) is printed as written."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message):
        raise UsageError(message)


# ---------------------------------------------------------------- output paths

def _writable_directory(directory):
    """Whether a file can be created in `directory`.

    Tried rather than asked of access(2): root passes its permission checks
    on any mode, yet cannot create files on a read-only mount or in /proc.
    """
    probe = directory / f".thinwire-write-probe-{os.getpid()}"
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except OSError:
        return False
    with contextlib.suppress(OSError):
        probe.unlink()
    return True


def _parent_directory(path, shown, option, writable=True):
    """The directory that will hold `path`, checked to exist (and take new files)."""
    parent = path.parent
    parent_shown = os.path.dirname(shown.rstrip("/")) or "."
    if not parent.exists():
        raise UsageError(f"{option} {shown}: directory {parent_shown} does not exist")
    if not parent.is_dir():
        raise UsageError(f"{option} {shown}: {parent_shown} is not a directory")
    if writable and not _writable_directory(parent):
        raise UsageError(f"{option} {shown}: directory {parent_shown} is not writable")
    return parent


def _absolute(path, option):
    shown = os.fspath(path)
    if not shown:
        raise UsageError(f"{option}: empty path")
    # Normalised, not resolved: a symbolic link is written through, as open() would.
    return Path(os.path.abspath(os.path.expanduser(shown))), shown


def check_output_file(path, option="--out"):
    """The absolute path of an output file, once it is known it can be written.

    Relative paths are taken from the current directory; `option` names the
    argument in the message.
    """
    target, shown = _absolute(path, option)
    if target.is_dir():
        raise UsageError(f"{option} {shown}: is a directory")
    # An existing file is overwritten in place: its directory need not take new files.
    _parent_directory(target, shown, option, writable=not target.exists())
    if target.exists():
        try:
            os.close(os.open(target, os.O_WRONLY))
        except OSError as error:
            raise UsageError(f"{option} {shown}: cannot be written ({error.strerror})") from None
    return target


def check_output_dir(path, create=True, option="--out"):
    """The absolute path of an output directory that takes new files.

    A missing directory is made when `create` (its parent must exist).
    """
    target, shown = _absolute(path, option)
    if target.exists():
        if not target.is_dir():
            raise UsageError(f"{option} {shown}: is not a directory")
        if not _writable_directory(target):
            raise UsageError(f"{option} {shown}: directory is not writable")
        return target
    _parent_directory(target, shown, option)
    if not create:
        raise UsageError(f"{option} {shown}: directory does not exist")
    target.mkdir()
    return target


# ------------------------------------------------------- argparse value types

def _number(text, kind):
    try:
        value = kind(text)
    except ValueError:
        noun = "an integer" if kind is int else "a number"
        raise argparse.ArgumentTypeError(f"expected {noun}, got {text!r}") from None
    if kind is float and not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def positive_int(text):
    value = _number(text, int)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected an integer > 0, got {text!r}")
    return value


def nonnegative_int(text):
    value = _number(text, int)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text!r}")
    return value


def positive_float(text):
    value = _number(text, float)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a number > 0, got {text!r}")
    return value


def fraction(text):
    """A number strictly between 0 and 1, such as a relative tolerance."""
    value = _number(text, float)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1 (exclusive), got {text!r}")
    return value


def thread_count(text):
    value = _number(text, int)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a thread count >= 1, got {text!r}")
    return value


_ADDRESS = re.compile(r"(?:(?P<scheme>[a-z]+)://)?(?P<host>\[[0-9A-Fa-f:.]+\]|[^:/\[\]\s]+):(?P<port>[0-9]+)")


def scheduler_address(text):
    """A Dask scheduler's address, tcp://host:port, tls://host:port or host:port.

    Returned with its scheme (tcp:// when none was given); IPv6 hosts in brackets.
    """
    match = _ADDRESS.fullmatch(text.strip())
    if match is None or match["scheme"] not in (None, "tcp", "tls"):
        raise argparse.ArgumentTypeError(
            f"expected tcp://host:port, tls://host:port or host:port, got {text!r}")
    port = int(match["port"])
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port {port} out of range 1-65535 in {text!r}")
    return f"{match['scheme'] or 'tcp'}://{match['host']}:{port}"


# ----------------------------------------------------------------------- memory

def warn_oversubscribed(workers, threads, cpus=None):
    """Warn on stderr when workers x threads exceed the CPUs this process may use.

    Returns whether it warned.
    """
    cpus = cpus or os.process_cpu_count() or 1
    if workers * threads <= cpus:
        return False
    print(f"warning: {workers} workers x {threads} threads = {workers * threads} "
          f"exceeds the {cpus} CPUs; they will compete for cores", file=sys.stderr)
    return True


# ------------------------------------------------------- ending a command

def _descendants(root_pid):
    """Live processes below `root_pid`, from the parent links in /proc."""
    children = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:
            continue
        # Fields after the command name, which may itself hold ') '.
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if state not in "ZX":
            children.setdefault(int(parent), []).append(int(entry.name))
    found, queue = [], [root_pid]
    while queue:
        for pid in children.get(queue.pop(), []):
            found.append(pid)
            queue.append(pid)
    return found


def _signal_all(pids, signum):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signum)


def end_children(grace=CHILD_GRACE_SECONDS):
    """Terminate every process below this one: SIGTERM, then SIGKILL after `grace` s."""
    pids = _descendants(os.getpid())
    _signal_all(pids, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while pids and time.monotonic() < deadline:
        time.sleep(0.02)
        pids = _descendants(os.getpid())
    _signal_all(pids, signal.SIGKILL)


def adopt_orphans():
    """Make this process a child subreaper.

    Workers whose own parent dies first (a Dask nanny's worker, a pool's
    process) are then re-parented here rather than to init, and end_children
    still finds them.
    """
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


@contextlib.contextmanager
def sigterm_as_interrupt():
    """SIGTERM raises Terminated (a KeyboardInterrupt) in the main thread."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminate(signum, frame):
        raise Terminated

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def signals_held():
    """INT and TERM ignored: a second Ctrl-C must not cut the clean-up short."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {signum: signal.signal(signum, signal.SIG_IGN) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def command_name(main):
    """The console script's name of a command: thinwire.cli.demo -> thinwire-demo."""
    module = getattr(main, "__module__", None) or "thinwire"
    if module == "__main__":  # python -m thinwire.cli.NAME
        found = getattr(sys.modules["__main__"], "__spec__", None)
        module = found.name if found is not None else module
    package, _, name = module.rpartition(".cli.")
    return f"{package}-{name}" if package and name else os.path.basename(sys.argv[0])


def run_main(main, argv=None):
    """Run a command's `main(argv)` and return its exit status.

    Usage errors and too little memory print one line and give 2; Ctrl-C
    gives 130 and SIGTERM 143, after the command's `finally` blocks have run;
    none of them prints a traceback.  The processes the command started end
    within 2 s of it.
    """
    name = command_name(main)
    adopt_orphans()
    try:
        with sigterm_as_interrupt():
            status = main(argv)
        return 0 if status is None else int(status)
    except (UsageError, InsufficientMemory) as error:
        # Too little memory is a usage error too: the remedy is a smaller
        # request (or a larger machine), not a retry.
        outcome, status = str(error), USAGE_STATUS
    except Terminated:
        outcome, status = "terminated", TERMINATED_STATUS
    except KeyboardInterrupt:
        outcome, status = "interrupted", INTERRUPTED_STATUS
    finally:
        with signals_held():
            end_children()
    print(f"{name}: {outcome}", file=sys.stderr)
    return status
