"""Wall-clock times of the kernel calls and solves of one demo case."""

import contextlib
import time


class Timings:
    """Ordered record of (label, seconds); a label met twice adds up."""

    def __init__(self):
        self.seconds = {}

    @contextlib.contextmanager
    def __call__(self, label):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[label] = self.seconds.get(label, 0.0) + time.perf_counter() - start


def timed(timer, label):
    """timer(label) when a Timings is given, else a context that does nothing."""
    return timer(label) if timer is not None else contextlib.nullcontext()
