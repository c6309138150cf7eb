"""Physics of the assembled impedance matrix: the input impedance of a thin
half-wave dipole against nec2c for the same wire and segment count."""

import numpy as np
import pytest

from reference import nec2c_dipole_impedance
from thinwire import dipole_input_impedance


def nec2c(n_seg, radius):
    return nec2c_dipole_impedance(n_seg, radius=radius)


@pytest.mark.parametrize("n_seg", [41, 81])
def test_half_wave_dipole_input_impedance_agrees_with_nec2c(n_seg):
    reference = nec2c(n_seg, 1e-3)
    Z_in = dipole_input_impedance(n_seg, radius=1e-3)
    assert abs(Z_in - reference) / abs(reference) < 0.02
    # Slightly longer than resonant: resistance above 73 ohm, inductive reactance.
    assert 80 < Z_in.real < 90 and 40 < Z_in.imag < 55
    # The two knots next to the centre are mirror images of each other.
    assert np.isclose(Z_in, dipole_input_impedance(n_seg, feed_knot=n_seg - n_seg // 2), rtol=1e-10)


def test_segments_thousands_of_radii_long_need_the_static_closed_form_on_near_pairs():
    reference = nec2c(21, 1e-5)
    closed_form = dipole_input_impedance(21, radius=1e-5)
    product_rule = dipole_input_impedance(21, radius=1e-5, n_near=-1)
    assert abs(closed_form - reference) / abs(reference) < 0.02
    assert abs(product_rule - reference) / abs(reference) > 0.05
