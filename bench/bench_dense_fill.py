"""Dense Galerkin fill per matrix entry beside nec2c's fill of the same wire.

The module's fill is the full-kernel moment tensor and the assembly of Z
(seg_seg_full_moments_bspline + assemble_Z_bspline, D = 2) of a half-wave
dipole and of two parallel wires; nec2c fills the matrix of the same wire and
segment count with its default kernel and with the exact thin-wire kernel
(EK -1, no far-pair approximation), and prints the time of its fill.  Rounds
alternate the contenders; the module runs on one thread and is timed by the
calling thread's CPU time (core-ns per entry of its n_basis x n_basis Z, with
the part spent in the kernel of the OS, the first touch of the fresh moment
tensor and Z, beside it);
nec2c's figure is its own FILL time over its N x N matrix.

    bash scripts/dev.sh shell python3 bench/bench_dense_fill.py [--sizes 400 800 1600] [--rounds 3]
"""

import argparse
import os
import re
import resource
import statistics
import time

import numpy as np

import _accelerators as acc
from harness import set_threads, table_row
from thinwire.assembly import tangent_dots
from thinwire.bases.bspline import bspline_wire_basis, to_arc_length
from thinwire.constants import C0, EPS0, MU0
from thinwire.io.nec2c import NEC2C, nec2c_output
from thinwire.quadrature import gauss_legendre_01

WAVELENGTH, RADIUS, D = 1.0, 1e-3, 2


def wires(n_seg, n_wires, length=0.5, spacing=0.1):
    """End points, support map and arc-length pieces of n_wires parallel
    straight wires along z (x = 0, spacing, ...), n_seg / n_wires segments each."""
    per_wire = n_seg // n_wires
    z = np.linspace(-0.5 * length, 0.5 * length, per_wire + 1)
    seg_l, seg_r, support, polys = [], [], [], []
    supp_one, polys_unit, _ = bspline_wire_basis(per_wire, D)
    for w in range(n_wires):
        ends = np.stack([np.full(per_wire + 1, w * spacing), np.zeros(per_wire + 1), z], axis=1)
        seg_l.append(ends[:-1])
        seg_r.append(ends[1:])
        support.append(supp_one + w * per_wire)
        polys.append(to_arc_length(polys_unit, length / per_wire))
    return (np.ascontiguousarray(np.concatenate(seg_l)), np.ascontiguousarray(np.concatenate(seg_r)),
            np.concatenate(support), np.concatenate(polys))


def module_fill(geometry, n_qp):
    seg_l, seg_r, support, polys = geometry
    k = 2 * np.pi / WAVELENGTH
    t, w = gauss_legendre_01(n_qp)
    td = tangent_dots(seg_l, seg_r)

    def fill():
        J = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, RADIUS**2, k, D, t, w)
        return acc.assemble_Z_bspline(J, support, polys, td, k * C0, EPS0, MU0, D)
    return fill


def nec2c_deck(n_seg, n_wires, exact, length=0.5, spacing=0.1):
    per_wire = n_seg // n_wires
    lines = ["CM fill", "CE"]
    for w in range(n_wires):
        x = w * spacing
        lines.append(f"GW {w + 1} {per_wire} {x!r} 0 {-0.5 * length!r} {x!r} 0 {0.5 * length!r} {RADIUS!r}")
    lines.append("GE 0")
    if exact:
        lines += ["EK -1", "KH 0 0 0 0 1e9"]
    lines += [f"EX 0 1 {per_wire // 2 + 1} 0 1 0", f"FR 0 1 0 0 {C0 / WAVELENGTH / 1e6!r} 0", "XQ", "EN"]
    return "\n".join(lines) + "\n"


def nec2c_fill_seconds(deck):
    """nec2c's own timing of its matrix fill."""
    return float(re.search(r"FILL:\s*([0-9.]+)\s*msec", nec2c_output(deck)).group(1)) * 1e-3


def timed(call):
    """(wall seconds, CPU seconds of the calling thread, of which in the
    kernel: the first touch of the fresh result pages) of one call."""
    before = resource.getrusage(resource.RUSAGE_THREAD)
    start, start_cpu = time.perf_counter(), time.thread_time()
    call()
    wall, cpu = time.perf_counter() - start, time.thread_time() - start_cpu
    return wall, cpu, resource.getrusage(resource.RUSAGE_THREAD).ru_stime - before.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[400, 800, 1600])
    parser.add_argument("--n-qp", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}; module on 1 thread (CPU time of the calling thread), "
          f"nec2c {'found' if NEC2C else 'not on PATH'}")
    print(f"{'case':8s} {'N':>5s} {'n_qp':>4s} {'module ns/entry':>16s} {'nec2c default':>14s} "
          f"{'nec2c exact':>12s} {'module sys':>10s}  (medians, best round in brackets; sys: page faults)")
    for case, n_wires in (("dipole", 1), ("two-wire", 2)):
        for n_seg in args.sizes:
            geometry = wires(n_seg, n_wires)
            n_basis = len(geometry[2])
            fills = {n_qp: module_fill(geometry, n_qp) for n_qp in args.n_qp}
            decks = {"default": nec2c_deck(n_seg, n_wires, False), "exact": nec2c_deck(n_seg, n_wires, True)}
            module = {n_qp: [] for n_qp in args.n_qp}  # CPU seconds, 1 thread
            system = {n_qp: [] for n_qp in args.n_qp}  # of which in the kernel
            one_thread = {n_qp: [] for n_qp in args.n_qp}  # wall seconds
            two_threads = {n_qp: [] for n_qp in args.n_qp}
            nec = {name: [] for name in decks}
            for _ in range(args.rounds):
                for n_qp, fill in fills.items():
                    set_threads(1)
                    wall, cpu, sys_cpu = timed(fill)
                    one_thread[n_qp].append(wall)
                    module[n_qp].append(cpu)
                    system[n_qp].append(sys_cpu)
                    set_threads(2)
                    two_threads[n_qp].append(timed(fill)[0])
                if NEC2C:
                    for name, deck in decks.items():
                        nec[name].append(nec2c_fill_seconds(deck))
            set_threads(2)
            per_nec = {name: [s / n_seg**2 * 1e9 for s in times] for name, times in nec.items()}
            for n_qp in args.n_qp:
                per_entry = [s / n_basis**2 * 1e9 for s in module[n_qp]]

                def fmt(values):
                    return f"{statistics.median(values):7.1f} ({min(values):5.1f})" if values else "-"
                sys_ns = statistics.median(system[n_qp]) / n_basis**2 * 1e9
                print(f"{case:8s} {n_seg:5d} {n_qp:4d} {fmt(per_entry):>16s} {fmt(per_nec['default']):>14s} "
                      f"{fmt(per_nec['exact']):>12s} {sys_ns:10.1f}")
                note = (f"core-ns/entry {statistics.median(per_entry):.0f}, nec2c fill "
                        + (f"{statistics.median(per_nec['default']):.0f} (default) / "
                           f"{statistics.median(per_nec['exact']):.0f} (exact)" if NEC2C else "not run"))
                table_row(f"dense fill, {case}", f"N={n_seg}, n_qp={n_qp}, D={D}",
                          one_thread[n_qp], two_threads[n_qp], None, note=note)


if __name__ == "__main__":
    main()
