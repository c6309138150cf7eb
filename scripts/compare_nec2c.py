"""Input impedance of straight dipoles: point matching on the sinusoidal field
tables against nec2c (standard thin-wire kernel, no far-pair approximation),
in free space and for horizontal dipoles over a perfect and over finite
(reflection-coefficient) grounds.

    bash scripts/dev.sh shell python3 scripts/compare_nec2c.py

Prints one line per case with both impedances and their relative difference;
nec2c prints five significant digits, so differences near 1e-5 are at its
print resolution."""

import sys

from thinwire.constants import complex_permittivity
from thinwire.io.nec2c import NEC2C, nec2c_deck, run_nec2c
from thinwire.sinusoidal.dipole import dipole_impedance

# (length in wavelengths, segments, radius in wavelengths, feed segment or None for centre)
FREE_SPACE = [
    (0.5, 5, 1e-3, None), (0.5, 11, 1e-3, None), (0.5, 21, 1e-3, None), (0.5, 51, 1e-3, None),
    (0.5, 101, 1e-3, None), (0.5, 21, 1e-4, None), (0.5, 21, 5e-3, None), (0.25, 15, 2e-3, None),
    (0.3, 9, 5e-3, None), (1.0, 41, 2e-3, None), (1.5, 61, 1e-3, None), (2.5, 101, 1e-3, None),
    (0.5, 20, 1e-3, 7), (1.0, 40, 1e-3, 13),
]
# (height in wavelengths, NEC-2 ground card, permittivity or "perfect"); 0.5 wavelength, 21 segments
GROUNDS = [
    (h, card, ground)
    for h in (0.05, 0.1, 0.25, 0.6)
    for card, ground in [("GN 1", "perfect"),
                         ("GN 0 0 0 0 13 0.005", complex_permittivity(13, 0.005)),
                         ("GN 0 0 0 0 4 0.001", complex_permittivity(4, 0.001)),
                         ("GN 0 0 0 0 80 4", complex_permittivity(80, 4.0))]
]


def main():
    if NEC2C is None:
        sys.exit("nec2c is not on PATH")
    worst = 0.0
    print(f"{'case':42} {'nec2c':>24}  {'tables':>24}  rel.diff")

    def report(label, z_nec, z_tab):
        nonlocal worst
        diff = abs(z_tab - z_nec) / abs(z_nec)
        worst = max(worst, diff)
        print(f"{label:42} {z_nec:24.5f}  {z_tab:24.5f}  {diff:.2e}")

    for length, n_seg, radius, feed in FREE_SPACE:
        z_nec, _ = run_nec2c(nec2c_deck(length, n_seg, radius, feed=feed))
        z_tab = dipole_impedance(length, n_seg, radius, feed=feed)
        feed_text = "centre" if feed is None else f"seg {feed}"
        report(f"free L={length:g} N={n_seg} a={radius:.0e} {feed_text}", z_nec, z_tab)
    for height, card, ground in GROUNDS:
        z_nec, _ = run_nec2c(nec2c_deck(0.5, 21, 1e-3, height=height, ground_card=card))
        z_tab = dipole_impedance(0.5, 21, 1e-3, height=height, ground=ground)
        report(f"horizontal H={height:g} {card}", z_nec, z_tab)
    print(f"worst relative difference: {worst:.2e}")


if __name__ == "__main__":
    main()
