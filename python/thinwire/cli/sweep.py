"""Frequency sweep of a half-wave dipole, serially or on a Dask cluster.

    thinwire-sweep [--workers W] [--threads-per-worker T] [--scheduler ADDRESS]
        [--n-freq F] [--n-seg N] [--radius A] [--out FILE.csv] [--resume] [--timeout S]
    bash scripts/dev.sh sweep ...

W worker processes of a LocalCluster on 127.0.0.1, started and stopped here
(W = 0: no cluster, the serial path in this process), each running one task
at a time with an OpenMP team of T threads; or the workers of the running
cluster at ADDRESS.  The input impedance per frequency goes to the CSV with
every digit, each row as soon as it and the rows before it exist; the file is
the same byte for byte for any W and T.  --resume continues a sweep from the
rows its CSV already holds (the same bytes as an uninterrupted run)."""

import argparse
import sys
import time

import numpy as np

from ..geometry import StraightWires
from ..memory import InsufficientMemory
from ..parallel import cluster, tasks
from ..ports import Feed
from ..sweep import sweep_csv_rows, sweep_slices
from .guard import (ArgumentParser, UsageError, check_output_file, nonnegative_int, positive_float,
                    positive_int, require_memory, run_main, scheduler_address, thread_count, warn_oversubscribed)

F_LO, F_HI = 240e6, 320e6  # the sweep over the dipole's first resonance
LENGTH, RADIUS = 0.5, 1e-3  # metres: half a wavelength at 300 MHz, the default radius
DEGREE = 2


def segment_count(text):
    value = positive_int(text)
    if value < 3:
        raise argparse.ArgumentTypeError(f"expected at least 3 segments, got {text!r}")
    return value


def slice_bytes(n_freq, n_seg, D=DEGREE):
    """Peak bytes of one task: the moment tensor of a slice, its matrices and a dense solve."""
    size = len(sweep_slices(n_freq, n_seg, D)[0])
    n_bases = n_seg + D - 2
    return 16 * size * ((D + 1) ** 2 * n_seg**2 + n_bases**2) + 32 * n_bases**2


def finished_rows(path, freqs):
    """How many leading rows of a sweep's CSV at `path` are complete and belong
    to the frequencies `freqs`; the file is cut back to them."""
    expected = list(sweep_csv_rows(freqs, np.zeros(len(freqs), complex)))
    with open(path, "r+") as csv:
        lines = csv.readlines()
        if not lines:
            return 0
        if lines[0] != expected[0]:
            raise UsageError(f"--resume: {path} is not a sweep CSV (its header is {lines[0].strip()!r})")
        done, kept = 0, len(lines[0])
        for line, want in zip(lines[1:], expected[1:]):
            if not line.endswith("\n") or line.split(",")[0] != want.split(",")[0]:
                break
            done, kept = done + 1, kept + len(line)
        if done < len(lines) - 1 and lines[done + 1].endswith("\n"):
            raise UsageError(f"--resume: row {done + 1} of {path} is not frequency {freqs[done]!r} of this sweep")
        csv.truncate(kept)
    return done


def main(argv=None):
    parser = ArgumentParser(prog="thinwire-sweep", description=__doc__)
    parser.add_argument("--workers", type=nonnegative_int, default=2, help="worker processes (0: serial)")
    parser.add_argument("--threads-per-worker", type=thread_count, default=1, help="OpenMP threads of each worker")
    parser.add_argument("--scheduler", type=scheduler_address, help="address of a running Dask scheduler")
    parser.add_argument("--n-freq", type=positive_int, default=64, help="frequencies, 240-320 MHz")
    parser.add_argument("--n-seg", type=segment_count, default=41, help="segments of the dipole (at least 3)")
    parser.add_argument("--radius", type=positive_float, default=RADIUS,
                        help=f"radius of the dipole in metres (default {RADIUS}; below the segments' length)")
    parser.add_argument("--out", default="sweep.csv", help="CSV of the input impedance per frequency")
    parser.add_argument("--resume", action="store_true", help="continue the sweep whose rows --out holds")
    parser.add_argument("--timeout", type=positive_float, default=30.0, help="seconds to reach the cluster")
    args = parser.parse_args(argv)
    out = check_output_file(args.out)
    freqs = np.linspace(F_LO, F_HI, args.n_freq)
    local_workers = args.workers if args.scheduler is None else 0
    require_memory(max(1, local_workers) * slice_bytes(args.n_freq, args.n_seg),
                   f"the moment tensors of {max(1, local_workers)} sweep task(s) at {args.n_seg} segments",
                   "fewer segments or fewer workers")
    if LENGTH / args.n_seg <= args.radius:
        raise UsageError(f"--n-seg {args.n_seg}: segments of {LENGTH / args.n_seg:.3g} m on the {LENGTH} m dipole are "
                         f"not longer than its radius {args.radius:g} m (thin-wire kernel); use fewer segments or a "
                         "smaller --radius")
    if local_workers:
        warn_oversubscribed(local_workers, args.threads_per_worker)
    done = finished_rows(out, freqs) if args.resume and out.exists() else 0
    wires = StraightWires.dipole(LENGTH, args.n_seg, args.radius)
    progress = sys.stderr.isatty()
    written = done
    with open(out, "a" if done else "w") as csv:
        if not done:
            csv.write(next(sweep_csv_rows([], [])))
        try:
            if args.scheduler is None and args.workers == 0:
                print(f"cluster: none, the serial path in this process with {args.threads_per_worker} "
                      "OpenMP threads, 0.0 s", flush=True)
                written, seconds = write_rows(csv, wires, freqs, done, None, args.threads_per_worker, progress)
                workers = 0
            else:
                with cluster.connect(args.workers, args.threads_per_worker, args.scheduler,
                                     args.timeout) as (client, info):
                    how = "started" if info.local else f"connected to {info.address}"
                    print(f"cluster: {info.workers} workers x {args.threads_per_worker} OpenMP threads, "
                          f"{how} in {info.started_in:.1f} s", flush=True)
                    written, seconds = write_rows(csv, wires, freqs, done, client, args.threads_per_worker,
                                                  progress)
                    workers = info.workers
        except (cluster.ClusterError, InsufficientMemory) as exc:
            # A worker's own memory check refuses a task the same way.
            raise UsageError(f"{exc}; {csv_state(out, csv, args.n_freq)}") from exc
        except KeyboardInterrupt:
            print(f"thinwire-sweep: {csv_state(out, csv, args.n_freq)}", file=sys.stderr)
            raise
    resumed = f", {done} resumed from the file" if done else ""
    print(f"sweep: {len(freqs)} frequencies, {args.n_seg + DEGREE - 2} unknowns, {workers} workers, "
          f"{seconds:.1f} s{resumed}; written {out}")
    return 0


def csv_state(path, csv, n_freq):
    csv.flush()
    rows = sum(1 for _ in open(path)) - 1
    return f"{rows} of {n_freq} frequencies kept in {path} (--resume continues)"


def write_rows(csv, wires, freqs, done, client, threads, progress):
    """Sweep freqs[done:] and append each slice's rows as it arrives: (rows in
    the file, seconds from the first task submitted to the last row written)."""
    start = time.perf_counter()
    rest = freqs[done:]
    for index, z in tasks.sweep_in_order(wires, Feed(), rest, DEGREE, client=client, threads=threads,
                                         progress=progress):
        csv.writelines(list(sweep_csv_rows(rest[index.start:index.stop], z))[1:])
        csv.flush()
        done += len(z)
    return done, time.perf_counter() - start


def entry():
    return run_main(main)


if __name__ == "__main__":
    sys.exit(run_main(main))
