"""Progress of a long stage: a bar on a terminal, nothing otherwise."""

import sys
import time


class Progress:
    """Counts steps of a stage of `total` steps.

        with Progress(len(items), "assembly") as bar:
            for item in items:
                ...
                bar.advance()

    The bar is drawn on stream (standard error) only when it is a terminal
    and enabled is true, redrawn at most ten times a second; elsewhere (logs,
    pipes, tests) the helper is silent.  `done` and `elapsed` stay readable."""

    def __init__(self, total, label, enabled=True, stream=None, width=30):
        self.total, self.label, self.width = max(int(total), 0), label, width
        self.stream = sys.stderr if stream is None else stream
        self.shown = bool(enabled) and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.done = 0
        self.start = time.perf_counter()
        self._drawn = 0.0

    @property
    def elapsed(self):
        return time.perf_counter() - self.start

    def advance(self, steps=1, note=""):
        self.done += steps
        if self.shown and (time.perf_counter() - self._drawn > 0.1 or self.done >= self.total):
            self._draw(note)

    def _draw(self, note):
        fraction = min(1.0, self.done / self.total) if self.total else 1.0
        filled = int(round(self.width * fraction))
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {self.done}/{self.total} {self.elapsed:6.1f} s {note}\033[K")
        self.stream.flush()
        self._drawn = time.perf_counter()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.shown:
            self._draw("")
            self.stream.write("\n")
            self.stream.flush()
        return False
