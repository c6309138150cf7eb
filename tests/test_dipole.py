"""Physics of the assembled impedance matrix: the input impedance of a thin
half-wave dipole against nec2c for the same wire and segment count."""

import numpy as np

from bspline_driver import NEC2C_RECORDED, dipole_input_impedance, nec2c_dipole_impedance


def test_half_wave_dipole_input_impedance_agrees_with_nec2c():
    n_seg = 41
    reference = nec2c_dipole_impedance(n_seg) or NEC2C_RECORDED[n_seg]
    Z_in = dipole_input_impedance(n_seg, source="numpy")
    assert abs(Z_in - reference) / abs(reference) < 0.02
    # A resonant-length dipole: resistance near 73-90 ohm, inductive reactance.
    assert 80 < Z_in.real < 90 and 40 < Z_in.imag < 55
    assert np.isclose(Z_in, dipole_input_impedance(n_seg, source="numpy", feed_knot=n_seg - n_seg // 2))
