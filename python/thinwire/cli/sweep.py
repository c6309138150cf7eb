"""Frequency sweep of a half-wave dipole, serially or on a Dask cluster.

    thinwire-sweep [--workers W] [--threads-per-worker T]
        [--scheduler ADDRESS] [--n-freq F] [--n-seg N] [--out FILE.csv]
    bash scripts/dev.sh sweep ...

W worker processes of a LocalCluster on 127.0.0.1, started and stopped here
(W = 0: no cluster, the serial path in this process), each running one task
at a time with an OpenMP team of T threads; or the workers of the running
cluster at ADDRESS.  The input impedance per frequency goes to the CSV with
every digit; the file is the same byte for byte for any W and T."""

import argparse
import sys
import time

import numpy as np

from ..geometry import StraightWires
from ..parallel import cluster, tasks
from ..ports import Feed
from ..sweep import write_sweep_csv

F_LO, F_HI = 240e6, 320e6  # the sweep over the dipole's first resonance
LENGTH, RADIUS = 0.5, 1e-3  # metres: half a wavelength at 300 MHz
DEGREE = 2


def main(argv=None):
    parser = argparse.ArgumentParser(prog="thinwire-sweep", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=2, help="worker processes (0: serial)")
    parser.add_argument("--threads-per-worker", type=int, default=1, help="OpenMP threads of each worker")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--n-freq", type=int, default=64, help="frequencies, 240-320 MHz")
    parser.add_argument("--n-seg", type=int, default=41, help="segments of the dipole")
    parser.add_argument("--out", default="sweep.csv", help="CSV of the input impedance per frequency")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to reach the cluster")
    args = parser.parse_args(argv)
    if args.workers < 0 or args.threads_per_worker < 1 or args.n_freq < 1 or args.n_seg < 3:
        parser.error("need --workers >= 0, --threads-per-worker >= 1, --n-freq >= 1 and --n-seg >= 3")
    freqs = np.linspace(F_LO, F_HI, args.n_freq)
    wires = StraightWires.dipole(LENGTH, args.n_seg, RADIUS)
    progress = sys.stdout.isatty()
    try:
        if args.scheduler is None and args.workers == 0:
            print(f"cluster: none, the serial path in this process with {args.threads_per_worker} "
                  "OpenMP threads, 0.0 s")
            z_in, seconds = timed_sweep(wires, freqs, None, args.threads_per_worker, progress)
            workers = 0
        else:
            with cluster.connect(args.workers, args.threads_per_worker, args.scheduler,
                                     args.timeout) as (client, info):
                how = "started" if info.local else f"connected to {info.address}"
                print(f"cluster: {info.workers} workers x {args.threads_per_worker} OpenMP threads, "
                      f"{how} in {info.started_in:.1f} s", flush=True)
                z_in, seconds = timed_sweep(wires, freqs, client, args.threads_per_worker, progress)
                workers = info.workers
    except cluster.ClusterError as exc:
        sys.exit(f"sweep: {exc}")
    except KeyboardInterrupt:
        sys.exit("sweep: interrupted; the running tasks were cancelled")
    write_sweep_csv(args.out, freqs, z_in)
    print(f"sweep: {len(freqs)} frequencies, {args.n_seg + DEGREE - 2} unknowns, {workers} workers, "
          f"{seconds:.1f} s")
    return 0


def timed_sweep(wires, freqs, client, threads, progress):
    """(impedances, seconds from the first task submitted to the last result gathered)."""
    start = time.perf_counter()
    z_in = tasks.sweep(wires, Feed(), freqs, DEGREE, client=client, threads=threads, progress=progress)
    return z_in, time.perf_counter() - start


if __name__ == "__main__":
    raise SystemExit(main())
