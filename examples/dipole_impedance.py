"""The input impedance of a centre-fed half-wave dipole, in free space and
0.2 wavelengths over a lossy ground, through the driver; then one raw
kernel call of the module.

    python3 examples/dipole_impedance.py"""

import numpy as np

import _accelerators as acc
import thinwire as tw

wavelength = 1.0  # metres (300 MHz)
wires = tw.StraightWires.dipole(length=0.5, n_seg=41, radius=1e-3)
V = tw.feed_vector(wires, tw.Feed(), D=2)
Z = tw.impedance_matrix(wires, wavelength)
print("free space:", tw.input_impedance(V, np.linalg.solve(Z, V)))

# The same dipole horizontal, 0.2 wavelengths over a ground of eps_r 13 and 5 mS/m.
ends = np.array([[-0.25, 0.0, 0.2], [0.25, 0.0, 0.2]])
horizontal = tw.StraightWires(ends[:1], ends[1:], 41, 1e-3)
ground = tw.Ground(tw.complex_permittivity(13.0, 0.005, wavelength), "sommerfeld")
Z = tw.impedance_matrix(horizontal, wavelength, ground=ground)
print("over the ground:", tw.input_impedance(V, np.linalg.solve(Z, V)))

# One raw kernel call: the moments of two segments with a 4-point rule.
seg_l, seg_r = np.array([[0, 0, 0.0], [0, 0, 0.1]]), np.array([[0, 0, 0.1], [0, 0, 0.2]])
t, w = np.polynomial.legendre.leggauss(4)
J = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, 1e-6, 2 * np.pi, 1, 0.5 * (t + 1), 0.5 * w)
print("J[0, 0] of the two segments:\n", J[0, 0])
