"""Physical constants of the free space around the wires (SI units)."""

import numpy as np

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0**2)
# The free-space wave impedance as NEC-2 rounds it: the sinusoidal path uses
# it so that its answers compare with NEC-2's to many digits.
ETA_NEC = 376.73
# NEC-2's speed of light: its decks are drawn for the wavelength 299.8/f(MHz) metres.
NEC_LIGHT_SPEED = 299.8e6


def complex_permittivity(eps_r, sigma, wavelength=1.0):
    """eps_r - j sigma/(omega eps_0) of a ground, with eta_0/(2 pi) taken as
    59.96 ohms as NEC-2 takes it (wavelength in metres)."""
    return complex(eps_r, -sigma * 59.96 * wavelength)
