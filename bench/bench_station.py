"""Irregular stations: the far blocks of a random layout by cross
approximation row by row (aca_partial_pivoting) and in batches of rows
(aca_batched), and the port matrix of every port by block GMRES, by one
GMRES per port and by the dense solve.

    bash scripts/dev.sh shell 'python3 bench/bench_station.py [--elements 100] [--ports 49] [--rounds 3]'

ACA: the far blocks of --elements random dipoles (41 bases each, no ground),
both variants alternated round by round, CPU time of the process on one
OpenMP thread (a busy host inflates it little), with the number of kernel
calls and entries sampled, the stored entries after recompression and the
largest relative error of a block against the fused kernel's whole block.
Ports: --ports dipoles 0.25 lambda over a perfect ground, wall and CPU
times, GMRES steps and the largest port-impedance difference from the dense
solve (relative to the largest impedance).  The load average is printed
before and after: figures from a loaded host say so."""

import argparse
import os
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import fmt_time, median, race, set_threads
from thinwire.geometry.layouts import dipole_wires, random_layout
from thinwire.hmatrix import (aca_batched, aca_partial_pivoting, assemble_hmatrix, block_partition,
                              build_cluster_tree, dense_matrix, recompress)
from thinwire.hmatrix.blocks import block_side, fused_block, sub_side
from thinwire.port_matrix import port_feeds, port_impedance_matrix, solve_ports
from thinwire.problem import wires_problem
from thinwire.solve import wire_block_preconditioner


def far_block_runs(problem, block_specs, tol):
    """{variant: function assembling the far blocks}, and the counters of the last run."""
    counters = {}

    def run(variant):
        calls = entries = stored = 0
        for block_spec in block_specs:
            rows, cols = block_side(problem, block_spec.rows), block_side(problem, block_spec.cols)
            rule = (problem.far_gl_t, problem.far_gl_w)

            def row(picks):
                nonlocal calls, entries
                Z = fused_block(problem, sub_side(rows, picks), cols, rule, problem.radius**2)
                calls, entries = calls + 1, entries + Z.size
                return Z

            def col(picks):
                nonlocal calls, entries
                Z = fused_block(problem, rows, sub_side(cols, picks), rule, problem.radius**2)
                calls, entries = calls + 1, entries + Z.size
                return Z

            if variant == "row by row":
                U, V = aca_partial_pivoting(lambda i: row(slice(i, i + 1))[0], lambda j: col(slice(j, j + 1))[:, 0],
                                            len(block_spec.rows), len(block_spec.cols), tol)
            else:
                U, V = aca_batched(row, col, len(block_spec.rows), len(block_spec.cols), tol)
            U, V = recompress(U, V, tol)
            stored += U.size + V.size
        counters[variant] = (calls, entries, stored)

    return {"row by row": (1, lambda: run("row by row")), "batched": (1, lambda: run("batched"))}, counters


def worst_block_error(problem, block_specs, tol, variant):
    worst = 0.0
    for block_spec in block_specs:
        rows, cols = block_side(problem, block_spec.rows), block_side(problem, block_spec.cols)
        rule = (problem.far_gl_t, problem.far_gl_w)
        Z = fused_block(problem, rows, cols, rule, problem.radius**2)
        if variant == "batched":
            U, V = aca_batched(lambda p: Z[p], lambda p: Z[:, p], *Z.shape, tol)
        else:
            U, V = aca_partial_pivoting(lambda i: Z[i], lambda j: Z[:, j], *Z.shape, tol)
        U, V = recompress(U, V, tol)
        worst = max(worst, np.linalg.norm(U @ V - Z) / np.linalg.norm(Z))
    return worst


def bench_aca(n_elements, rounds, tol):
    wires = dipole_wires(random_layout(n_elements, seed=0), 1.0, 0.0, n_seg=41)
    problem = wires_problem(wires, 1.0)
    block_specs = [s for s in block_partition(build_cluster_tree(problem)) if s.admissible]
    print(f"ACA: {problem.n_bases} unknowns, {len(block_specs)} far blocks, tol {tol:g}")
    contenders, counters = far_block_runs(problem, block_specs, tol)
    cpu = {}
    times = race(contenders, rounds=rounds, min_seconds=0, cpu_times=cpu)
    for name in contenders:
        calls, entries, stored = counters[name]
        print(f"  {name:11s} wall {fmt_time(median(times[name]))}  cpu {fmt_time(median(cpu[name]))}  "
              f"{calls} calls, {entries} entries sampled, {stored} stored, "
              f"worst block error {worst_block_error(problem, block_specs[:200], tol, name):.1e} (first 200 blocks)")


def bench_ports(n_ports, tol, rtol):
    wires = dipole_wires(random_layout(n_ports, seed=1), 1.0, 0.25, n_seg=40)
    problem = wires_problem(wires, 1.0, perfect_ground=True)
    F = port_feeds(wires, problem.D)
    print(f"ports: {n_ports} dipoles over a perfect ground, {problem.n_bases} unknowns")
    start, cpu0 = time.perf_counter(), time.process_time()
    Z = dense_matrix(problem)
    with threadpool_limits(os.cpu_count(), user_api="blas"):
        reference = port_impedance_matrix(F, np.linalg.solve(Z, F))
    print(f"  dense: assembly + LU {time.perf_counter() - start:.2f} s wall, {time.process_time() - cpu0:.2f} s cpu")
    del Z
    with threadpool_limits(1, user_api="blas"):
        start = time.perf_counter()
        tree = build_cluster_tree(problem)
        H = assemble_hmatrix(problem, block_partition(tree), tol, tree=tree, reuse=False)
        print(f"  H-matrix assembly {time.perf_counter() - start:.2f} s, {H.compressed_bytes / 2**20:.1f} MiB")
        M = wire_block_preconditioner(problem)
        for method in ("block", "each"):
            start, cpu0 = time.perf_counter(), time.process_time()
            solution = solve_ports(H.as_linear_operator(), F, M, rtol=rtol, method=method)
            wall, cpu_s = time.perf_counter() - start, time.process_time() - cpu0
            ports_z = port_impedance_matrix(F, solution.currents)
            err = np.abs(ports_z - reference).max() / np.abs(reference).max()
            asym = np.abs(ports_z - ports_z.T).max() / np.abs(ports_z).max()
            print(f"  {method:5s} GMRES: {wall:.2f} s wall, {cpu_s:.2f} s cpu, {solution.iterations} steps, "
                  f"converged {solution.converged}, |Z - Z_dense| {err:.1e}, |Z - Z^T| {asym:.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--elements", type=int, default=100, help="dipoles of the ACA comparison")
    parser.add_argument("--ports", type=int, default=49, help="dipoles of the port-solve comparison")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tol", type=float, default=1e-6)
    parser.add_argument("--rtol", type=float, default=1e-6)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}")
    set_threads(1)
    with threadpool_limits(1, user_api="blas"):
        bench_aca(args.elements, args.rounds, args.tol)
    bench_ports(args.ports, args.tol, args.rtol)
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
