"""Input impedance of a thin centre-fed half-wave dipole (0.5 lambda, radius
1e-3 lambda) from the B-spline Galerkin assembly, against nec2c for the same
wire and segment count.

    bash scripts/dev.sh shell python3 scripts/dipole_convergence.py [--numpy-moments] [--degree D] [N ...]

The moments come from the module (full kernel off the near pairs, static
closed form plus regular part on them); with --numpy-moments the full kernel
and the static part are computed in NumPy/SciPy instead.
"""

import time

from mom_demo.bspline import NEC2C_RECORDED, dipole_input_impedance, nec2c_dipole_impedance


def main(counts, source, degree):
    print(f"moments: {source}; degree-{degree} B-splines vanishing at the ends, "
          "delta gap on the knot next to the centre")
    print(f"{'N':>5} {'Z_bspline (ohm)':>22} {'Z_nec2c (ohm)':>22} {'|dZ|/|Z|':>9} {'time':>7}")
    for n_seg in counts:
        start = time.perf_counter()
        Z_in = dipole_input_impedance(n_seg, D=degree, source=source)
        elapsed = time.perf_counter() - start
        reference = nec2c_dipole_impedance(n_seg) or NEC2C_RECORDED.get((n_seg, 1e-3))
        error = abs(Z_in - reference) / abs(reference) if reference is not None else float("nan")
        ref_text = f"{reference.real:9.3f} {reference.imag:+9.3f}j" if reference is not None else "-"
        print(f"{n_seg:5d} {Z_in.real:9.3f} {Z_in.imag:+9.3f}j {ref_text:>22} {100 * error:8.2f}% {elapsed:6.2f}s")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("counts", type=int, nargs="*", default=[21, 41, 81, 161])
    parser.add_argument("--numpy-moments", action="store_true")
    parser.add_argument("--degree", type=int, choices=[1, 2], default=2)
    options = parser.parse_args()
    main(options.counts, "numpy" if options.numpy_moments else "module", options.degree)
