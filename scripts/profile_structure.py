"""Where the time of one large wire structure goes: a whip over a wire-grid
ground plane (junctions of four wires), solved by the B-spline Galerkin path
and by NEC-2's sinusoidal method, profiled into the module's kernels, LAPACK
and the driver's own Python.

    bash scripts/dev.sh shell python3 scripts/profile_structure.py [--cells N] [--seg-per-cell S]
"""

import argparse
import cProfile
import os
import pstats
import time

import numpy as np

from thinwire import galerkin, sinusoidal
from thinwire.geometry import Wire, build_structure

FREQUENCY = 150e6  # 2 m wavelength


def whip_over_grid(cells, seg_per_cell, cell=0.2, radius=1e-3):
    """A 0.5 m whip at the centre of a cells x cells grid of `cell`-metre
    squares in z = 0 (grid lines of cells segments x seg_per_cell)."""
    half = 0.5 * cells * cell
    lines = np.linspace(-half, half, cells + 1)
    wires, tag = [], 1
    for y in lines:
        for x0, x1 in zip(lines[:-1], lines[1:]):
            wires.append(Wire.straight((x0, y, 0.0), (x1, y, 0.0), seg_per_cell, radius, tag))
            tag += 1
    for x in lines:
        for y0, y1 in zip(lines[:-1], lines[1:]):
            wires.append(Wire.straight((x, y0, 0.0), (x, y1, 0.0), seg_per_cell, radius, tag))
            tag += 1
    centre = lines[cells // 2]
    wires.append(Wire.straight((centre, centre, 0.0), (centre, centre, 0.5), 5, radius, tag))
    return build_structure(wires), len(wires) - 1


def kernel_seconds(stats):
    """Seconds inside the module's functions and inside LAPACK's solve, from a profile."""
    kernels = solve = 0.0
    for (filename, _, name), (_, _, tottime, _, _) in stats.stats.items():
        if "_accelerators" in name or filename.startswith("<built-in method _accelerators"):
            kernels += tottime
        elif name in ("solve", "<built-in method numpy.linalg._umath_linalg.solve>") or "_umath_linalg" in name:
            solve += tottime
    return kernels, solve


def profile(label, fn):
    profiler = cProfile.Profile()
    start = time.perf_counter()
    profiler.runcall(fn)
    wall = time.perf_counter() - start
    stats = pstats.Stats(profiler)
    kernels, solve = kernel_seconds(stats)
    print(f"{label}: {wall:.2f} s wall; module kernels {kernels:.2f} s ({100 * kernels / wall:.0f} %), "
          f"LAPACK solve {solve:.2f} s ({100 * solve / wall:.0f} %), the rest (driver Python, NumPy) "
          f"{wall - kernels - solve:.2f} s ({100 * (wall - kernels - solve) / wall:.0f} %)")
    stats.sort_stats("tottime").print_stats(8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=8)
    parser.add_argument("--seg-per-cell", type=int, default=3)
    args = parser.parse_args()
    structure, whip = whip_over_grid(args.cells, args.seg_per_cell)
    base = int(np.flatnonzero(structure.wire_index == whip)[0])
    print(f"whip over a {args.cells} x {args.cells} grid: {structure.n_segments} segments; "
          f"load average {os.getloadavg()[0]:.1f}")
    profile("B-spline Galerkin, degree 2",
            lambda: galerkin.solve(structure, FREQUENCY, [galerkin.Gap(base, 0)], ground=None))
    profile("sinusoidal (NEC-2's method)",
            lambda: sinusoidal.solve(structure, FREQUENCY, [sinusoidal.VoltageSource(base)], ground=None))


if __name__ == "__main__":
    main()
