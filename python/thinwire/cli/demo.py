"""Demo of _accelerators: a thin half-wave dipole by every kernel family.

    thinwire-demo [--quick] [--no-sommerfeld] [--out DIR]
    bash scripts/dev.sh demo [--quick] [--no-sommerfeld] [--out DIR]

1. free space: B-spline Galerkin at degree 1 and 2, three-term sinusoidal
   basis, against nec2c;
2. a frequency sweep over the first resonance (swept moments, assembly per frequency),
   written as demo_output/dipole_sweep.png and .csv;
3. the dipole horizontal over a lossy ground: reflection coefficients
   (weighted assembly, fused reflection block, sinusoidal reflection tables)
   against nec2c GN 0, and the Sommerfeld ground (six integrals tabulated on
   the remainder grid, fused remainder block) against nec2c GN 2;
4. the off-diagonal block of two wires by the fused off-edge kernel against
   the dense assembly, and its adaptive cross approximation;
5. a small planar array of half-wave dipoles with a scanned beam, by the
   H-matrix (ACA on the fused blocks) and GMRES, in free space and over the
   lossy ground, against the dense solve (demo_output/array_*.png).

Every case prints the time of each kernel call and of the driver's dense
solve.  The cases are thinwire.demo.cases; docs/driver-physics.md derives
the ground model."""

import os
import platform
import sys
import time

import numpy as np

import _accelerators as acc

from ..demo import cases
from ..io import nec2c as nec
from .guard import ArgumentParser, check_output_dir, run_main


def main(argv=None):
    parser = ArgumentParser(prog="thinwire-demo", description=__doc__)
    parser.add_argument("--out", default="demo_output", help="folder of the sweep's PNG and CSV")
    parser.add_argument("--quick", action="store_true", help="fewer segments and frequencies")
    parser.add_argument("--no-sommerfeld", action="store_true", help="skip the Sommerfeld ground")
    args = parser.parse_args(argv)
    out = check_output_dir(args.out)
    start = time.perf_counter()
    print(f"_accelerators demo: Python {platform.python_version()}, NumPy {np.__version__} "
          f"(BLAS: {cases.blas_name()}), nec2c {'found' if nec.NEC2C else 'NOT installed: no references'}")
    threads = cases.openmp_threads()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"module: {acc.__file__}")
    print(f"OpenMP threads: {threads}; load average {load:.1f} on {os.cpu_count()} cores "
          "(kernel times of these small problems are dominated by waiting for a core when the load is high)\n")
    quick = args.quick
    cases.free_space_dipole(n_seg=21 if quick else 41, n_seg_sin=21)
    print()
    cases.frequency_sweep(out, n_seg=21 if quick else 41, n_freq=11 if quick else 41)
    print()
    has_sommerfeld = hasattr(acc, "sommerfeld_remainder_bspline_Q") and not args.no_sommerfeld
    cases.dipole_over_ground(n_seg=21, sommerfeld=has_sommerfeld)
    if not has_sommerfeld and not args.no_sommerfeld:
        print("  (this build has no Sommerfeld kernels: Sommerfeld ground skipped)")
    print()
    if hasattr(acc, "bspline_assemble_offedge_block"):
        cases.two_wire_block(n_seg=31 if quick else 61)
    else:
        print("4. (this build has no fused off-edge block: two-wire case skipped)")
    if hasattr(acc, "bspline_assemble_offedge_block_refl"):
        print()
        cases.planar_array(out, side=4 if quick else 5, n_seg=21 if quick else 41)
    print(f"\ndemo finished in {time.perf_counter() - start:.1f} s")
    return 0


def entry():
    return run_main(main)


if __name__ == "__main__":
    sys.exit(run_main(main))
