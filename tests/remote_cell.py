"""A cancellation cell that another process sets.

somm_six_integrals_batch keeps the interpreter lock for its whole call, so no
thread of this interpreter can set a cell while it runs.  Here the cell lives
in a shared-memory page; a helper process (no interpreter lock in common)
sleeps for the requested delay, stores 1 into the cell and records the
monotonic time of that store next to it.  CLOCK_MONOTONIC is system-wide, so
the caller's time.perf_counter() can be compared with it."""

import ctypes
import multiprocessing as mp
import struct
import time
from multiprocessing import shared_memory

# layout of the page: int32 cell at 0, float64 set-time at 8
_CELL, _STAMP = 0, 8


def _setter(name, commands, done):
    page = shared_memory.SharedMemory(name=name)
    try:
        while True:
            delay = commands.recv()
            if delay is None:
                break
            time.sleep(delay)
            stamp = time.perf_counter()
            struct.pack_into("d", page.buf, _STAMP, stamp)
            struct.pack_into("i", page.buf, _CELL, 1)
            done.send(stamp)
    finally:
        page.close()


class RemoteCell:
    def __init__(self):
        self._page = shared_memory.SharedMemory(create=True, size=64)
        self._word = ctypes.c_int32.from_buffer(self._page.buf, _CELL)
        self._word.value = 0
        context = mp.get_context("spawn")
        self._commands, remote_commands = context.Pipe()
        remote_done, self._done = context.Pipe()
        self._process = context.Process(target=_setter, args=(self._page.name, remote_commands, remote_done),
                                        daemon=True)
        self._process.start()

    @property
    def address(self):
        return ctypes.addressof(self._word)

    @property
    def value(self):
        return self._word.value

    def clear(self):
        self._word.value = 0

    def set_after(self, seconds):
        """Ask the helper to set the cell `seconds` from now (returns at once)."""
        self.clear()
        self._commands.send(float(seconds))

    def set_time(self):
        """perf_counter() value at which the helper set the cell (waits for it)."""
        return self._done.recv()

    def close(self):
        self._commands.send(None)
        self._process.join(timeout=10)
        del self._word
        self._page.close()
        self._page.unlink()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
