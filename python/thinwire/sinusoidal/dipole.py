"""The demo's straight dipole on the sinusoidal path: along z through the
origin, or along x at z = height over a ground."""

import numpy as np

from ..constants import C0
from ..geometry.structure import Structure
from ..geometry.wire import Wire
from ..timing import timed
from .solution import solve
from .sources import VoltageSource


def dipole_impedance(length, n_seg, radius, wavelength=1.0, n_nodes=16, feed=None,
                     height=None, ground=None, timer=None):
    """Input impedance of a straight dipole fed at segment `feed` (centre by
    default); ground None (free space), "perfect" or a complex permittivity."""
    feed = n_seg // 2 if feed is None else feed
    half = 0.5 * length
    if height is None:
        start, end = np.array([0.0, 0.0, -half]), np.array([0.0, 0.0, half])
    else:
        start, end = np.array([-half, 0.0, height]), np.array([half, 0.0, height])
    structure = Structure.from_wires([Wire.straight(start, end, n_seg, radius)])
    label = "sinusoidal_field_tensor" + ("" if ground is None else " + images") + ", point-matching solve"
    with timed(timer, label):
        solution = solve(structure, C0 / wavelength, [VoltageSource(feed)], ground=ground, n_nodes=n_nodes)
    return complex(solution.input_impedances[0])
