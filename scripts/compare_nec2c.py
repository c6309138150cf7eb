"""Input impedance of straight dipoles: point matching on the sinusoidal field
tables against nec2c (standard thin-wire kernel, no far-pair approximation).

    bash scripts/dev.sh shell python3 scripts/compare_nec2c.py

Prints one line per case with both impedances and their relative difference;
nec2c prints five significant digits, so differences near 1e-5 are at its
print resolution."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from test_sinusoidal_nec2c import NEC2C, dipole_impedance, nec2c_deck, run_nec2c  # noqa: E402

# (length in wavelengths, segments, radius in wavelengths, feed segment or None for centre)
CASES = [
    (0.5, 5, 1e-3, None), (0.5, 11, 1e-3, None), (0.5, 21, 1e-3, None), (0.5, 51, 1e-3, None),
    (0.5, 101, 1e-3, None), (0.5, 21, 1e-4, None), (0.5, 21, 5e-3, None), (0.25, 15, 2e-3, None),
    (0.3, 9, 5e-3, None), (1.0, 41, 2e-3, None), (1.5, 61, 1e-3, None), (2.5, 101, 1e-3, None),
    (0.5, 20, 1e-3, 7), (1.0, 40, 1e-3, 13),
]


def main():
    if NEC2C is None:
        sys.exit("nec2c is not on PATH")
    worst = 0.0
    print(f"{'L/lambda':>8} {'N':>4} {'a/lambda':>9} {'feed':>4}  {'nec2c':>24}  {'tables':>24}  rel.diff")
    for length, n_seg, radius, feed in CASES:
        z_nec, _ = run_nec2c(nec2c_deck(length, n_seg, radius, feed=feed))
        z_tab = dipole_impedance(length, n_seg, radius, feed=feed)
        diff = abs(z_tab - z_nec) / abs(z_nec)
        worst = max(worst, diff)
        feed_text = "mid" if feed is None else str(feed)
        print(f"{length:8.3g} {n_seg:4d} {radius:9.1e} {feed_text:>4}  {z_nec:24.5f}  {z_tab:24.5f}  {diff:.2e}")
    print(f"worst relative difference: {worst:.2e}")


if __name__ == "__main__":
    main()
