"""Memory before work: what the process may still allocate, and a check of
a problem's estimated peak against it before any allocation."""

import resource
from pathlib import Path


class InsufficientMemory(MemoryError):
    """A problem larger than the memory the process may still use; the
    message is one line: 'needs 15.4 GiB, 9.8 GiB available: what; hint'."""


def format_bytes(nbytes):
    """A byte count in binary units, one decimal: '15.4 GiB', '512 B'."""
    value = float(nbytes)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            return f"{int(value)} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024


def _read_int(path):
    """An integer file of /proc or the cgroup tree; None when absent or 'max'."""
    try:
        text = Path(path).read_text().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _status_kib(path, key):
    """A 'Key: N kB' line of /proc/meminfo or /proc/self/status, in bytes."""
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        name, _, rest = line.partition(":")
        if name == key:
            return int(rest.split()[0]) * 1024
    return None


def _cgroup_headroom(proc, cgroup_root):
    """Bytes left under the memory limits of this process's cgroup and its ancestors."""
    try:
        lines = (Path(proc) / "self" / "cgroup").read_text().splitlines()
    except OSError:
        return None
    headroom = []
    for line in lines:
        _, controllers, group = line.split(":", 2)
        if controllers == "":  # cgroup v2: memory.max over memory.current
            base, limit_file, usage_file = Path(cgroup_root), "memory.max", "memory.current"
        elif "memory" in controllers.split(","):  # cgroup v1
            base = Path(cgroup_root) / "memory"
            limit_file, usage_file = "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        # A limit set on an ancestor binds as well; in a cgroup namespace the
        # path may not exist below the mount, whose root is then the group.
        directory = base / group.lstrip("/")
        while True:
            limit, usage = _read_int(directory / limit_file), _read_int(directory / usage_file)
            if limit is not None and usage is not None:
                headroom.append(max(limit - usage, 0))
            if directory == base:
                break
            directory = directory.parent
    return min(headroom) if headroom else None


def available_memory(proc="/proc", cgroup_root="/sys/fs/cgroup"):
    """Bytes this process may still allocate.

    The least of the kernel's estimate of memory available without swapping
    (MemAvailable), the headroom under the cgroup's memory limit, and the
    address-space limit (RLIMIT_AS) less the present virtual size.
    """
    bounds = [_status_kib(Path(proc) / "meminfo", "MemAvailable"), _cgroup_headroom(proc, cgroup_root)]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    virtual_size = _status_kib(Path(proc) / "self" / "status", "VmSize")
    if soft != resource.RLIM_INFINITY and virtual_size is not None:
        bounds.append(max(soft - virtual_size, 0))
    known = [bound for bound in bounds if bound is not None]
    if not known:
        raise OSError("no memory figure readable from /proc")
    return min(known)


def require_memory(nbytes, what, hint=""):
    """Raise InsufficientMemory when `nbytes` exceed what the process may use.

    `what` names the thing that needs the memory, `hint` how to need less.
    """
    available = available_memory()
    if nbytes > available:
        message = f"needs {format_bytes(nbytes)}, {format_bytes(available)} available: {what}"
        raise InsufficientMemory(f"{message}; {hint}" if hint else message)
