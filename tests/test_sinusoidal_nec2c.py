"""Straight dipoles solved by point matching on the sinusoidal tables
(thinwire.sinusoidal.dipole), against
nec2c (a NEC-2 engine) for the same wire, segmentation and radius: in free
space, over a perfect ground (image sources) and over a finite ground
(reflection-coefficient images).

Each segment carries A + B sin(k s) + C cos(k s) (s from the segment centre);
the current and its derivative are continuous at every junction, each free
end satisfies NEC-2's end-cap condition I = -(xi/k) dI/dn (outward normal
derivative), and the source is a field V/Delta along the feed segment."""

import pytest

from thinwire.constants import complex_permittivity
from thinwire.io.nec2c import NEC2C, nec2c_deck, run_nec2c
from thinwire.sinusoidal.dipole import dipole_impedance

needs_nec2c = pytest.mark.skipif(NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")


@needs_nec2c
@pytest.mark.parametrize("length, n_seg, radius", [(0.5, 21, 1e-3), (0.3, 9, 5e-3)])
def test_dipole_impedance_matches_nec2c(length, n_seg, radius):
    z_nec, _ = run_nec2c(nec2c_deck(length, n_seg, radius))
    z_ours = dipole_impedance(length, n_seg, radius)
    assert abs(z_ours - z_nec) <= 5e-4 * abs(z_nec), (z_ours, z_nec)


@needs_nec2c
@pytest.mark.parametrize("ground_card, ground", [
    ("GN 1", "perfect"),
    ("GN 0 0 0 0 13 0.005", complex_permittivity(13, 0.005)),
])
def test_horizontal_dipole_over_ground_matches_nec2c(ground_card, ground):
    length, n_seg, radius, height = 0.5, 11, 1e-3, 0.2
    z_nec, _ = run_nec2c(nec2c_deck(length, n_seg, radius, height=height, ground_card=ground_card))
    z_ours = dipole_impedance(length, n_seg, radius, height=height, ground=ground)
    assert abs(z_ours - z_nec) <= 5e-4 * abs(z_nec), (z_ours, z_nec)
