"""Input impedance of a thin centre-fed half-wave dipole (0.5 lambda, radius
1e-3 lambda) from the B-spline Galerkin assembly, against nec2c for the same
wire and segment count.

    bash scripts/dev.sh shell python3 scripts/dipole_convergence.py [--degree D] [N ...]

The moments come from the module (full kernel off the near pairs, static
closed form plus regular part on them).
"""

import argparse
import time

from reference import NEC2C_RECORDED, nec2c_dipole_impedance
from thinwire import dipole_input_impedance


def main(counts, degree):
    print(f"degree-{degree} B-splines vanishing at the ends, delta gap on the knot next to the centre")
    print(f"{'N':>5} {'Z_bspline (ohm)':>22} {'Z_nec2c (ohm)':>22} {'|dZ|/|Z|':>9} {'time':>7}")
    for n_seg in counts:
        start = time.perf_counter()
        Z_in = dipole_input_impedance(n_seg, D=degree)
        elapsed = time.perf_counter() - start
        try:
            reference = nec2c_dipole_impedance(n_seg)
        except KeyError:  # no nec2c here, and no recorded value for this count
            reference = NEC2C_RECORDED.get((n_seg, 1e-3))
        error = abs(Z_in - reference) / abs(reference) if reference is not None else float("nan")
        ref_text = f"{reference.real:9.3f} {reference.imag:+9.3f}j" if reference is not None else "-"
        print(f"{n_seg:5d} {Z_in.real:9.3f} {Z_in.imag:+9.3f}j {ref_text:>22} {100 * error:8.2f}% {elapsed:6.2f}s")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("counts", type=int, nargs="*", default=[21, 41, 81, 161])
    parser.add_argument("--degree", type=int, choices=[1, 2], default=2)
    options = parser.parse_args()
    main(options.counts, options.degree)
