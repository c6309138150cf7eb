"""The dipole sweep and the H-matrix assembly on one process against two
Dask worker processes.

    bash scripts/dev.sh shell python3 bench/bench_distributed.py [--n-seg N] [--n-freq F]
        [--side S] [--rounds R] [--only sweep|hmatrix] [--layout grid|random]

Contenders, alternated round by round: the serial path in this process with
one OpenMP thread, a LocalCluster of 2 workers x 1 thread, and one of 1
worker x 2 threads (both clusters on 127.0.0.1, started once before the
rounds; their start-up is reported apart). Every sweep's first impedance is
checked equal, bit for bit, to the serial one (the tests check whole
sweeps). The H-matrix is that of a planar S x S array of half-wave dipoles
(41 unknowns each), assembled with the same contenders; the cluster's
traffic (the problem once per worker, the block_specs, the blocks) is compared
with the compressed size. Reported: wall time (first task submitted to last
result gathered) and the speed-up over the serial path (median of round-wise
ratios, best round); the same in CPU seconds on the critical path (the
serial process, the busiest worker), which a machine shared with other work
distorts less; the overheads (wall time beyond the tasks' compute time
shared over the workers; CPU time beyond the serial path's, over the workers
and this process, which holds client and scheduler: serialisation,
scheduling, transfers), and the bytes of task inputs and results."""

import argparse
import os
import pickle
import statistics
import time

import numpy as np


from harness import ratio_summary, table_row  # noqa: E402
from thinwire import Feed, PlanarArray, StraightWires, wires_problem  # noqa: E402
from thinwire import hmatrix as hm  # noqa: E402
from thinwire.geometry.layouts import dipole_wires, random_layout  # noqa: E402
from thinwire.parallel import cluster as distributed  # noqa: E402
from thinwire.parallel import tasks  # noqa: E402
from thinwire.sweep import sweep_slices  # noqa: E402

F_LO, F_HI = 240e6, 320e6


def race_on_clusters(rounds, serial_run, cluster_run, clusters):
    """Samples per contender and round, the serial path and the clusters
    alternated round by round: wall seconds; CPU seconds on the critical
    path (the serial process, or the busiest worker); and for the clusters
    the overheads (wall beyond the tasks' compute time shared over the
    workers, and CPU beyond the serial path's, over the workers and this
    process, which holds the client and the scheduler)."""
    labels = ["serial 1 x 1"] + [label for label, _, _ in clusters]
    wall, cpu = {k: [] for k in labels}, {k: [] for k in labels}
    over_wall, over_cpu = {k: [] for k in labels[1:]}, {k: [] for k in labels[1:]}
    for round_ in range(rounds):
        seconds, serial_cpu = serial_run()
        wall["serial 1 x 1"].append(seconds)
        cpu["serial 1 x 1"].append(serial_cpu)
        for label, client, workers in clusters:
            before, local = client.run(time.process_time), time.process_time()
            seconds, overhead = cluster_run(client, workers)
            local = time.process_time() - local
            spent = [t - before[w] for w, t in client.run(time.process_time).items()]
            wall[label].append(seconds)
            over_wall[label].append(overhead)
            cpu[label].append(max(spent))
            over_cpu[label].append(sum(spent) + local - serial_cpu)
        print(f"  round {round_ + 1}: " + ", ".join(f"{k} {wall[k][-1]:.2f} s wall, {cpu[k][-1]:.2f} s CPU"
                                                    for k in labels)
              + f"; load average {os.getloadavg()[0]:.1f}", flush=True)
    return wall, cpu, over_wall, over_cpu


def report(wall, cpu, over_wall, over_cpu, what):
    print(f"{'contender':16s} {'wall':>9s} {'speed-up':>16s} {'overhead':>9s} {'CPU crit.':>10s} "
          f"{'CPU speed-up':>16s} {'CPU overhead':>13s}")
    for label in wall:
        row = f"{label:16s} {statistics.median(wall[label]):8.2f}s "
        if label in over_wall:
            row += "{:>16s} ".format("{:.2f}x ({:.2f}x)".format(*ratio_summary(wall["serial 1 x 1"], wall[label])))
            row += f"{statistics.median(over_wall[label]):8.2f}s "
        else:
            row += f"{'':16s} {'':9s} "
        row += f"{statistics.median(cpu[label]):9.2f}s "
        if label in over_cpu:
            row += "{:>16s} ".format("{:.2f}x ({:.2f}x)".format(*ratio_summary(cpu["serial 1 x 1"], cpu[label])))
            row += f"{statistics.median(over_cpu[label]):12.2f}s"
        print(row)
    print(f"load average {os.getloadavg()[0]:.1f}; target: 2 workers x 1 at least 1.7x the serial path; "
          "medians over rounds, best round in brackets")
    table_row(what[0], what[1], wall["serial 1 x 1"], wall["2 workers x 1"], None, note="(2 threads = 2 workers x 1)")


def compute_seconds(stream):
    return sum(part["stop"] - part["start"] for task in stream.data for part in task["startstops"]
               if part["action"] == "compute")


def bench_sweep(args, clusters):
    from distributed import get_task_stream

    freqs = np.linspace(F_LO, F_HI, args.n_freq)
    dipole = StraightWires.dipole(0.5, args.n_seg, args.radius)
    slices = sweep_slices(args.n_freq, args.n_seg)
    print(f"sweep: {args.n_freq} frequencies, {args.n_seg} unknowns, {len(slices)} tasks of "
          f"{len(slices[0])} frequencies; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    task_bytes = len(pickle.dumps(freqs[slices[0].start:slices[0].stop])) + 16 * len(slices[0])
    print(f"traffic per task: about {task_bytes} bytes of frequencies and impedances")
    reference = tasks.sweep(dipole, Feed(), freqs[:1])  # warm-up, and the first value to check

    def serial_run():
        start, cpu = time.perf_counter(), time.process_time()
        z = tasks.sweep(dipole, Feed(), freqs, threads=1)
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
        assert z[:1].tobytes() == reference.tobytes()
        return seconds, cpu

    def cluster_run(client, workers):
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            z = tasks.sweep(dipole, Feed(), freqs, client=client)
            wall = time.perf_counter() - start
        assert z[:1].tobytes() == reference.tobytes(), "the cluster's sweep differs from the serial one"
        return wall, wall - compute_seconds(stream) / workers

    report(*race_on_clusters(args.rounds, serial_run, cluster_run, clusters),
           ("distributed sweep", f"N={args.n_seg}, {args.n_freq} freq."))


def bench_hmatrix(args, clusters):
    from distributed import get_task_stream

    if args.layout == "grid":
        wires = PlanarArray(args.side, args.side).wires()
    else:
        wires = dipole_wires(random_layout(args.side**2), 1.0, 0.0, n_seg=PlanarArray.n_seg)
    reuse = args.layout == "grid"
    problem = wires_problem(wires)
    tree = hm.build_cluster_tree(problem)
    block_specs = hm.block_partition(tree)
    print(f"H-matrix: {problem.n_bases} unknowns ({args.layout} layout, translation reuse "
          f"{'on' if reuse else 'off'}), {len(block_specs)} blocks; load average {os.getloadavg()[0]:.1f}")
    reference = []

    def serial_run():
        start, cpu = time.perf_counter(), time.process_time()
        H = hm.assemble_hmatrix(problem, block_specs, 1e-6, map_blocks=tasks.serial_block_map(), tree=tree,
                                 reuse=reuse)
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
        if not reference:
            reference.append(H)
        return seconds, cpu

    def cluster_run(client, workers):
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            H = hm.assemble_hmatrix(problem, block_specs, 1e-6, map_blocks=tasks.block_map(client), tree=tree,
                                     reuse=reuse)
            wall = time.perf_counter() - start
        same = all(type(a) is type(b) and all(np.array_equal(x, y) for x, y in zip(vars(a).values(),
                                                                                   vars(b).values()))
                   for a, b in zip(H.blocks, reference[0].blocks))
        assert same, "the cluster's H-matrix differs from the serial one"
        return wall, wall - compute_seconds(stream) / workers

    samples = race_on_clusters(args.rounds, serial_run, cluster_run, clusters)
    H = reference[0]
    unique = {id(b): b for b in H.blocks}
    spec_bytes = sum(len(pickle.dumps(s)) for s in block_specs)
    print(f"traffic: problem {len(pickle.dumps(problem)) / 2**20:.2f} MiB once per worker, block_specs "
          f"{spec_bytes / 2**20:.2f} MiB, blocks {sum(len(pickle.dumps(b)) for b in unique.values()) / 2**20:.1f} "
          f"MiB; compressed H-matrix {H.compressed_bytes / 2**20:.1f} MiB, dense {H.dense_bytes / 2**20:.0f} MiB")
    report(*samples, ("distributed H-matrix assembly", f"N={problem.n_bases}"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n-seg", type=int, default=2000)
    parser.add_argument("--n-freq", type=int, default=64)
    parser.add_argument("--radius", type=float, default=1e-4, help="the dipole's radius in metres (below its segments)")
    parser.add_argument("--side", type=int, default=20, help="elements per side of the array (20: 16,400 unknowns)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["sweep", "hmatrix"])
    parser.add_argument("--layout", choices=["grid", "random"], default="grid",
                        help="the H-matrix's dipoles: a planar array (translated blocks shared) or at random "
                             "positions and rotations (every block assembled)")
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
