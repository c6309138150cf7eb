"""The dipole sweep and the H-matrix assembly on one process against two
Dask worker processes.

    bash scripts/dev.sh shell python3 bench/bench_distributed.py [--n-seg N] [--n-freq F]
        [--side S] [--rounds R] [--only sweep|hmatrix]

Contenders, alternated round by round: the serial path in this process with
one OpenMP thread, a LocalCluster of 2 workers x 1 thread, and one of
1 worker x 2 threads (both clusters on 127.0.0.1, started once before the
rounds; their start-up is reported apart).  Every sweep's first impedance is
checked equal, bit for bit, to the serial one (the tests check whole sweeps).  The H-matrix is that of
a planar S x S array of half-wave dipoles (41 unknowns each), assembled with
the same contenders; the cluster's traffic (the problem once per worker, the
specs, the blocks) is compared with the compressed size.  Reported: wall time of the
sweep (first task submitted to last result gathered), the speed-up over the
serial path (median of round-wise ratios, best round), and for the clusters
the overhead: wall time beyond the tasks' own compute time shared over the
workers (scheduling, serialisation, transfers, imbalance), and the bytes of
task inputs and results."""

import argparse
import os
import pickle
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from harness import ratio_summary, table_row  # noqa: E402
from mom_demo import distributed  # noqa: E402

F_LO, F_HI = 240e6, 320e6


def cluster_run(client, freqs, n_seg, workers):
    from distributed import get_task_stream

    with get_task_stream(client) as stream:
        start = time.perf_counter()
        z = distributed.sweep(freqs, n_seg, client=client)
        wall = time.perf_counter() - start
    compute = sum(part["stop"] - part["start"] for task in stream.data for part in task["startstops"]
                  if part["action"] == "compute")
    return z, wall, wall - compute / workers


def race_on_clusters(rounds, serial_run, cluster_run, clusters):
    """{contender: [seconds per round]}, {cluster contender: [overhead]}; the
    serial path and the clusters alternated round by round."""
    times = {"serial 1 x 1": []} | {label: [] for label, _, _ in clusters}
    overheads = {label: [] for label, _, _ in clusters}
    for round_ in range(rounds):
        times["serial 1 x 1"].append(serial_run())
        for label, client, workers in clusters:
            wall, overhead = cluster_run(client, workers)
            times[label].append(wall)
            overheads[label].append(overhead)
        print(f"  round {round_ + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items())
              + f"; load average {os.getloadavg()[0]:.1f}", flush=True)
    return times, overheads


def report(times, overheads, what):
    serial = times["serial 1 x 1"]
    print(f"{'contender':16s} {'median':>9s} {'best':>9s} {'speed-up (best round)':>24s} {'overhead':>10s}")
    for label, samples in times.items():
        speedup = "" if label.startswith("serial") else "{:.2f}x ({:.2f}x)".format(*ratio_summary(serial, samples))
        over = f"{statistics.median(overheads[label]):.2f} s" if label in overheads else ""
        print(f"{label:16s} {statistics.median(samples):8.2f}s {min(samples):8.2f}s {speedup:>24s} {over:>10s}")
    print(f"load average {os.getloadavg()[0]:.1f}; target: 2 workers x 1 at least 1.7x the serial path")
    table_row(what[0], what[1], serial, times["2 workers x 1"], None, note="(2 threads = 2 workers x 1)")


def compute_seconds(stream):
    return sum(part["stop"] - part["start"] for task in stream.data for part in task["startstops"]
               if part["action"] == "compute")


def bench_sweep(args, clusters):
    from distributed import get_task_stream

    freqs = np.linspace(F_LO, F_HI, args.n_freq)
    slices = distributed.sweep_slices(args.n_freq, args.n_seg)
    print(f"sweep: {args.n_freq} frequencies, {args.n_seg} unknowns, {len(slices)} tasks of "
          f"{len(slices[0])} frequencies; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    task_bytes = len(pickle.dumps(freqs[slices[0].start:slices[0].stop])) + 16 * len(slices[0])
    print(f"traffic per task: about {task_bytes} bytes of frequencies and impedances")
    reference = distributed.sweep(freqs[:1], args.n_seg)  # warm-up, and the first value to check

    def serial_run():
        start = time.perf_counter()
        z = distributed.sweep(freqs, args.n_seg, threads=1)
        seconds = time.perf_counter() - start
        assert z[:1].tobytes() == reference.tobytes()
        return seconds

    def cluster_run(client, workers):
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            z = distributed.sweep(freqs, args.n_seg, client=client)
            wall = time.perf_counter() - start
        assert z[:1].tobytes() == reference.tobytes(), "the cluster's sweep differs from the serial one"
        return wall, wall - compute_seconds(stream) / workers

    report(*race_on_clusters(args.rounds, serial_run, cluster_run, clusters),
           ("distributed sweep", f"N={args.n_seg}, {args.n_freq} freq."))


def bench_hmatrix(args, clusters):
    from distributed import get_task_stream

    from mom_demo import array as ar
    from mom_demo import hmatrix as hm

    problem = ar.array_problem(ar.PlanarArray(args.side, args.side))
    tree = hm.build_cluster_tree(problem)
    specs = hm.block_partition(tree)
    print(f"H-matrix: {problem.n_bases} unknowns, {len(specs)} blocks; load average {os.getloadavg()[0]:.1f}")
    reference = []

    def serial_run():
        start = time.perf_counter()
        H = hm.assemble_hmatrix(problem, specs, 1e-6, map_blocks=distributed.serial_block_map(), tree=tree)
        seconds = time.perf_counter() - start
        if not reference:
            reference.append(H)
        return seconds

    def cluster_run(client, workers):
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            H = hm.assemble_hmatrix(problem, specs, 1e-6, map_blocks=distributed.block_map(client), tree=tree)
            wall = time.perf_counter() - start
        same = all(type(a) is type(b) and all(np.array_equal(x, y) for x, y in zip(vars(a).values(),
                                                                                   vars(b).values()))
                   for a, b in zip(H.blocks, reference[0].blocks))
        assert same, "the cluster's H-matrix differs from the serial one"
        return wall, wall - compute_seconds(stream) / workers

    times, overheads = race_on_clusters(args.rounds, serial_run, cluster_run, clusters)
    H = reference[0]
    unique = {id(b): b for b in H.blocks}
    spec_bytes = sum(len(pickle.dumps(s)) for s in specs)
    print(f"traffic: problem {len(pickle.dumps(problem)) / 2**20:.2f} MiB once per worker, specs "
          f"{spec_bytes / 2**20:.2f} MiB, blocks {sum(len(pickle.dumps(b)) for b in unique.values()) / 2**20:.1f} "
          f"MiB; compressed H-matrix {H.compressed_bytes / 2**20:.1f} MiB, dense {H.dense_bytes / 2**20:.0f} MiB")
    report(times, overheads, ("distributed H-matrix assembly", f"N={problem.n_bases}"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n-seg", type=int, default=2000)
    parser.add_argument("--n-freq", type=int, default=64)
    parser.add_argument("--side", type=int, default=20, help="elements per side of the array (20: 16,400 unknowns)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["sweep", "hmatrix"])
    args = parser.parse_args()
    with distributed.connect(2, 1) as (two, info2), distributed.connect(1, 2) as (one, info1):
        print(f"cluster start-up: 2 workers x 1 thread {info2.started_in:.1f} s, "
              f"1 worker x 2 threads {info1.started_in:.1f} s")
        clusters = [("2 workers x 1", two, 2), ("1 worker x 2", one, 1)]
        if args.only in (None, "sweep"):
            bench_sweep(args, clusters)
        if args.only in (None, "hmatrix"):
            bench_hmatrix(args, clusters)


if __name__ == "__main__":
    main()
