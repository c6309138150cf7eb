"""Scaling study of the H-matrix solve: stations of half-wave dipoles
(41 bases each) from about 1,000 to beyond 100,000 unknowns, on a regular
planar array or at random positions and rotations in a disc.

    thinwire-scale [--max-n N] [--ground | --perfect-ground] [--dense-max-n N]
        [--layout grid|random] [--seed S] [--spacing-min L] [--no-reuse]
        [--profile-dir DIR] [--out DIR] [--threads T]
        [--workers W] [--threads-per-worker T] [--scheduler ADDRESS]
    bash scripts/dev.sh scale ...

Every size runs in a fresh process (its peak resident memory is that of its
H-matrix assembly and solve alone, read before any dense comparison).  One
CSV row per size goes to standard output,

    layout,reuse,n_unknowns,assembly_s,kernel_s,python_s,solve_s,gmres_iters,peak_rss_mib,compressed_mib,rel_err_vs_dense

kernel_s being the assembly's time in the module's kernels and python_s
the rest (the problem, tree and partition, the blocks' arguments), split by
profiling the assembly (cProfile: its overhead is in python_s) when its
blocks run on one thread (--threads 1; empty otherwise); rel_err_vs_dense being the largest relative difference of the active
impedances from the dense solve (module kernels + LAPACK), run up to
--dense-max-n unknowns and empty beyond.  The study stops after the first
size above --max-n; the CSV, the dense timings and a log-log PNG (with the
dense path extrapolated as N^2 assembly and N^3 factorisation) are written
under the output folder.  Progress and details go to standard error.

With --workers W the blocks are tasks of a LocalCluster of W worker
processes on 127.0.0.1 started and stopped for each size (W = 0: serially
in the size's process, with T OpenMP threads), or of the cluster at
--scheduler; the cluster's start-up time and the assembly's wall time go to
standard error."""

import argparse
import cProfile
import json
import os
import pstats
import resource
import subprocess
import sys
import time
from pathlib import Path

import matplotlib
import numpy as np
from threadpoolctl import threadpool_limits

from ..bases.bspline import knot_feed
from ..constants import complex_permittivity
from ..geometry import PlanarArray
from ..geometry.layouts import dipole_wires, random_layout
from ..hmatrix import assemble_hmatrix, block_partition, build_cluster_tree, dense_matrix
from ..hmatrix.tree import ADMISSIBILITY
from ..memory import InsufficientMemory, require_memory
from ..parallel import cluster as dask_cluster
from ..parallel import tasks
from ..ports import active_impedances, element_excitation, scan_phases
from ..problem import wires_problem
from ..solve import solve_gmres, wire_block_preconditioner
from ..threads import omp_team_size, threaded_map
from .guard import (ArgumentParser, UsageError, check_output_dir, fraction, nonnegative_int, positive_float,
                    positive_int, run_main, scheduler_address, thread_count, warn_oversubscribed)

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

HEADER = ("layout,reuse,n_unknowns,assembly_s,kernel_s,python_s,solve_s,gmres_iters,peak_rss_mib,compressed_mib,"
          "rel_err_vs_dense")
# Elements per side (41 n^2 unknowns).  Sides with a large power-of-two
# factor bisect into clusters that are translates of each other, whose
# blocks are assembled once: 32 and 64 reuse far more than 35 or 50.
SIDES = (5, 7, 10, 14, 20, 28, 32, 64)
EPS_R, SIGMA, HEIGHT = 13.0, 0.005, 0.25  # the ground of the demo, at a 1 m wavelength; height in wavelengths


def assemble_on_cluster(problem, block_specs, tol, tree, workers, threads, scheduler, reuse=True):
    """The H-matrix with the blocks as cluster tasks (workers = 0: serially here)."""
    if scheduler is None and workers == 0:
        print(f"cluster: none, the serial path in this process with {threads} OpenMP threads, 0.0 s",
              file=sys.stderr)
        start = time.perf_counter()
        H = assemble_hmatrix(problem, block_specs, tol, map_blocks=tasks.serial_block_map(threads), tree=tree,
                             reuse=reuse)
    else:
        with dask_cluster.connect(workers, threads, scheduler) as (client, info):
            print(f"cluster: {info.workers} workers x {threads} OpenMP threads, "
                  f"{'started' if info.local else 'connected'} in {info.started_in:.1f} s", file=sys.stderr)
            workers = info.workers
            start = time.perf_counter()
            blocks = tasks.block_map(client, progress=sys.stderr.isatty())
            H = assemble_hmatrix(problem, block_specs, tol, map_blocks=blocks, tree=tree, reuse=reuse)
    print(f"assembly: {problem.n_bases} unknowns, {workers} workers, {time.perf_counter() - start:.1f} s",
          file=sys.stderr)
    return H


def kernel_seconds(profile):
    """Time spent inside the module's functions in a cProfile run."""
    stats = pstats.Stats(profile)
    return sum(entry[2] for (_, _, name), entry in stats.stats.items() if "_accelerators." in name)


def study_wires(side, layout, ground, seed, spacing_min):
    """side^2 dipoles (1 m wavelength): the planar array, or at random in a
    disc with random rotations; (wires, element centres)."""
    height = HEIGHT if ground else 0.0
    if layout == "grid":
        array = PlanarArray(side, side, height=height)
        return array.wires(), array.centres()
    wires = dipole_wires(random_layout(side * side, seed, spacing_min), 1.0, height, n_seg=PlanarArray.n_seg)
    return wires, 0.5 * (wires.starts + wires.ends)


def run_one(side, ground, dense_max_n, tol, eta, leaf_size, cluster=None, layout="grid", reuse=True, seed=0,
            spacing_min=0.5, profile_dir=None, threads=1):
    """One size in this process: a dict of its figures; cluster (workers,
    threads per worker, scheduler) puts the assembly on Dask, otherwise
    its blocks run on `threads` threads here (the kernel/Python split only
    with one: the profile sees the calling thread alone).  ground is None,
    "lossy" (the demo's ground) or "perfect"."""
    wires, centres = study_wires(side, layout, ground, seed, spacing_min)
    element_feed = knot_feed(wires.n_seg, PlanarArray.D, wires.n_seg // 2)
    split = cluster is None and threads == 1
    profile = cProfile.Profile()
    start = time.perf_counter()
    if split or profile_dir is not None:
        profile.enable()
    problem = wires_problem(wires, 1.0, PlanarArray.D,
                            eps_t=complex_permittivity(EPS_R, SIGMA, 1.0) if ground == "lossy" else None,
                            perfect_ground=ground == "perfect")
    tree = build_cluster_tree(problem, leaf_size)
    block_specs = block_partition(tree, eta)
    if cluster is None:
        H = assemble_hmatrix(problem, block_specs, tol, threaded_map(threads), progress=True, tree=tree, reuse=reuse)
    else:
        H = assemble_on_cluster(problem, block_specs, tol, tree, *cluster, reuse=reuse)
    profile.disable()
    assembly_s = time.perf_counter() - start
    kernel_s = kernel_seconds(profile) if split else None
    if profile_dir is not None:
        Path(profile_dir).mkdir(parents=True, exist_ok=True)
        profile.dump_stats(Path(profile_dir) / f"assembly_{layout}_{problem.n_bases}.prof")
    voltages = scan_phases(centres, 30.0)
    rhs = element_excitation(voltages, element_feed)
    start = time.perf_counter()
    preconditioner = wire_block_preconditioner(problem)
    solution = solve_gmres(H.as_linear_operator(), rhs, preconditioner, rtol=1e-6, progress=True)
    solve_s = time.perf_counter() - start
    peak_rss_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    z_active = active_impedances(solution.currents, voltages, element_feed)
    result = dict(layout=layout, reuse=reuse, n_unknowns=problem.n_bases, assembly_s=assembly_s,
                  kernel_s=kernel_s, python_s=None if kernel_s is None else assembly_s - kernel_s,
                  threads=threads if cluster is None else None, solve_s=solve_s,
                  gmres_iters=solution.iterations, converged=solution.converged, peak_rss_mib=peak_rss_mib,
                  compressed_mib=H.compressed_bytes / 2**20, unshared_mib=H.unshared_bytes / 2**20,
                  blocks=len(block_specs), stored_blocks=len({id(b) for b in H.blocks}),
                  z_active_mean=[float(np.mean(z_active.real)), float(np.mean(z_active.imag))],
                  load=os.getloadavg()[0], rel_err_vs_dense=None)
    # The size's figures reach the parent before the optional dense
    # comparison, which may not fit or may be interrupted.
    print(json.dumps(result), flush=True)
    if problem.n_bases <= dense_max_n:
        try:
            require_memory(32 * problem.n_bases**2, f"the dense comparison at {problem.n_bases} unknowns")
        except InsufficientMemory as exc:
            result["dense_skipped"] = str(exc)
            print(f"  dense comparison skipped: {exc}", file=sys.stderr, flush=True)
            return result
        start = time.perf_counter()
        Z = dense_matrix(problem, progress=True)
        result["dense_assembly_s"] = time.perf_counter() - start
        start = time.perf_counter()
        with threadpool_limits(os.cpu_count(), user_api="blas"):  # LAPACK on every core
            dense_currents = np.linalg.solve(Z, rhs)
        result["dense_solve_s"] = time.perf_counter() - start
        x = np.random.default_rng(0).normal(size=problem.n_bases) + 0j
        result["matvec_rel_err"] = float(np.linalg.norm(H.matvec(x) - Z @ x) / np.linalg.norm(Z @ x))
        z_dense = active_impedances(dense_currents, voltages, element_feed)
        result["rel_err_vs_dense"] = float(np.max(np.abs(z_active - z_dense) / np.abs(z_dense)))
    return result


def csv_row(r):
    err = "" if r["rel_err_vs_dense"] is None else f"{r['rel_err_vs_dense']:.3e}"
    split = "," if r["kernel_s"] is None else f"{r['kernel_s']:.2f},{r['python_s']:.2f}"
    return (f"{r['layout']},{'on' if r['reuse'] else 'off'},{r['n_unknowns']},{r['assembly_s']:.2f},"
            f"{split},{r['solve_s']:.2f},{r['gmres_iters']},"
            f"{r['peak_rss_mib']:.0f},{r['compressed_mib']:.1f},{err}")


def plot(path, results, ground, layout):
    n = np.array([r["n_unknowns"] for r in results], float)
    fig, (ax_t, ax_m) = plt.subplots(1, 2, figsize=(12, 4.5), dpi=100)
    ax_t.loglog(n, [r["assembly_s"] for r in results], "C0o-", label="H-matrix assembly")
    ax_t.loglog(n, [r["solve_s"] for r in results], "C1o-", label="GMRES solve (1e-6)")
    dense = [r for r in results if "dense_assembly_s" in r]
    if dense:
        nd = np.array([r["n_unknowns"] for r in dense], float)
        ta = np.array([r["dense_assembly_s"] for r in dense])
        ts = np.array([r["dense_solve_s"] for r in dense])
        ax_t.loglog(nd, ta, "C2s", label="dense assembly (measured)")
        ax_t.loglog(nd, ts, "C3s", label="dense LU solve (measured)")
        # Extrapolation from the largest measured size: N^2 entries, N^3 factorisation.
        grid = np.geomspace(nd[-1], n.max(), 20)
        ax_t.loglog(grid, ta[-1] * (grid / nd[-1]) ** 2, "C2--", label="dense assembly ~ N^2 (extrapolated)")
        ax_t.loglog(grid, ts[-1] * (grid / nd[-1]) ** 3, "C3--", label="dense LU ~ N^3 (extrapolated)")
    if len(n) > 1:
        ax_t.loglog(n, results[0]["assembly_s"] * (n / n[0]) ** 1.3, "0.6", lw=0.8, ls=":", label="N^1.3")
    ax_t.set_xlabel("unknowns N")
    ax_t.set_ylabel("seconds")
    ax_t.grid(alpha=0.3, which="both")
    ax_t.legend(fontsize=7)
    ax_m.loglog(n, [r["peak_rss_mib"] for r in results], "C0o-", label="peak RSS (assembly + solve)")
    ax_m.loglog(n, [r["compressed_mib"] for r in results], "C1o-", label="H-matrix storage")
    ax_m.loglog(n, [r["unshared_mib"] for r in results], "C4o--", label="H-matrix without block reuse")
    ax_m.loglog(n, 16 * n**2 / 2**20, "C3--", label="dense matrix 16 N^2")
    ax_m.axhline(24 * 1024, color="0.5", lw=0.8)
    ax_m.set_xlabel("unknowns N")
    ax_m.set_ylabel("MiB")
    ax_m.grid(alpha=0.3, which="both")
    ax_m.legend(fontsize=7)
    title = "Planar dipole arrays" if layout == "grid" else "Random dipole stations"
    fig.suptitle(title + ", 41 bases per element" + {None: "", "lossy": ", reflection ground",
                                                      "perfect": ", perfect ground"}[ground])
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = ArgumentParser(prog="thinwire-scale", description=__doc__)
    parser.add_argument("--max-n", type=positive_int, default=100_000, help="stop after the first size above this")
    grounds = parser.add_mutually_exclusive_group()
    grounds.add_argument("--ground", action="store_true", help="the arrays at 0.25 lambda over a lossy ground")
    grounds.add_argument("--perfect-ground", action="store_true", help="0.25 lambda over a perfect ground")
    parser.add_argument("--layout", choices=["grid", "random"], default="grid",
                        help="regular array, or random positions and rotations in a disc")
    parser.add_argument("--seed", type=nonnegative_int, default=0, help="seed of the random layout")
    parser.add_argument("--spacing-min", type=positive_float, default=0.5,
                        help="least spacing of a random layout, wavelengths")
    parser.add_argument("--no-reuse", action="store_true", help="assemble every block, translated or not")
    parser.add_argument("--profile-dir", help="write each size's cProfile of the assembly there")
    parser.add_argument("--dense-max-n", type=nonnegative_int, default=4_100,
                        help="largest size with the dense comparison (skipped, with a note, where it does not fit)")
    parser.add_argument("--tol", type=fraction, default=1e-6, help="ACA tolerance, in (0, 1)")
    parser.add_argument("--eta", type=positive_float, default=ADMISSIBILITY, help="admissibility parameter")
    parser.add_argument("--leaf-size", type=positive_int, default=48)
    parser.add_argument("--sides", type=positive_int, nargs="+", default=SIDES, help="elements per side of the sizes")
    parser.add_argument("--out", default="demo_output")
    parser.add_argument("--workers", type=nonnegative_int, help="the blocks on W Dask worker processes (0: serially)")
    parser.add_argument("--threads-per-worker", type=thread_count, default=1, help="OpenMP threads of each worker")
    parser.add_argument("--scheduler", type=scheduler_address, help="address of a running Dask scheduler")
    parser.add_argument("--threads", type=thread_count, default=omp_team_size(),
                        help="threads of the assembly without a cluster (default: the OpenMP team); "
                             "the kernel/Python split is measured with 1")
    parser.add_argument("--one", type=positive_int, help=argparse.SUPPRESS)  # elements per side, in a child
    args = parser.parse_args(argv)
    ground = "lossy" if args.ground else "perfect" if args.perfect_ground else None
    cluster = None
    if args.workers is not None or args.scheduler is not None:
        cluster = (args.workers or 0, args.threads_per_worker, args.scheduler)
    if args.one is not None:
        # The H-matrix's products are many small ones: one BLAS thread each
        # (a team would cost more than the product).
        with threadpool_limits(1, user_api="blas"):
            result = run_one(args.one, ground, args.dense_max_n, args.tol, args.eta, args.leaf_size, cluster,
                             args.layout, not args.no_reuse, args.seed, args.spacing_min, args.profile_dir,
                             args.threads)
        print(json.dumps(result))
        return 0
    out = check_output_dir(args.out)
    if args.workers:
        warn_oversubscribed(args.workers, args.threads_per_worker)
    stem = "_".join(["scale"] + (["ground"] if args.ground else ["perfect"] if args.perfect_ground else [])
                    + (["random"] if args.layout == "random" else []) + (["noreuse"] if args.no_reuse else []))
    print(HEADER, flush=True)
    results = []
    try:
        run_sizes(args, cluster, ground, out, stem, results)
    finally:
        if results:
            print(f"thinwire-scale: {len(results)} size(s) written to {out / stem}.csv, .json, .png",
                  file=sys.stderr)
    if len(results) > 1:
        n = np.log([r["n_unknowns"] for r in results])
        slope = np.polyfit(n, np.log([r["assembly_s"] for r in results]), 1)[0]
        print(f"assembly time ~ N^{slope:.2f} over the range", file=sys.stderr)
    return 0


def run_sizes(args, cluster, ground, out, stem, results):
    """Each size in a child process of its own; its figures appended to
    results and written out as soon as the child has given them."""
    for side in args.sides:
        command = [sys.executable, "-m", "thinwire.cli.scale", "--one", str(side), "--dense-max-n", str(args.dense_max_n),
                   "--tol", str(args.tol), "--eta", str(args.eta), "--leaf-size", str(args.leaf_size)]
        command += ["--ground"] if args.ground else ["--perfect-ground"] if args.perfect_ground else []
        command += ["--layout", args.layout, "--seed", str(args.seed), "--spacing-min", str(args.spacing_min)]
        command += ["--no-reuse"] if args.no_reuse else []
        command += ["--threads", str(args.threads)]
        command += ["--profile-dir", args.profile_dir] if args.profile_dir else []
        if cluster is not None:
            command += ["--workers", str(cluster[0]), "--threads-per-worker", str(cluster[1])]
            command += ["--scheduler", cluster[2]] if cluster[2] else []
        child = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        lines = [line for line in child.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise UsageError(f"the size of {side} x {side} elements failed (exit status {child.returncode}) "
                             "before its figures")
        result = json.loads(lines[-1])
        if child.returncode != 0:
            result["dense_skipped"] = f"the dense comparison failed (exit status {child.returncode})"
        results.append(result)
        print(csv_row(result), flush=True)
        print(f"  [{side} x {side} elements] {json.dumps(result)}", file=sys.stderr, flush=True)
        (out / f"{stem}.csv").write_text("\n".join([HEADER] + [csv_row(r) for r in results]) + "\n")
        (out / f"{stem}.json").write_text(json.dumps(results, indent=1) + "\n")
        plot(out / f"{stem}.png", results, ground, args.layout)
        if result["n_unknowns"] > args.max_n:
            break


def entry():
    return run_main(main)


if __name__ == "__main__":
    sys.exit(run_main(main))
