"""A 6 x 6 array of half-wave dipoles with its beam scanned to 30 degrees,
solved on the H-matrix: the active input impedances of its elements.

    python3 examples/array_scan.py"""

import thinwire as tw
from thinwire.bases.bspline import knot_feed

array = tw.PlanarArray(6, 6, spacing=0.6, n_seg=41)
problem = tw.wires_problem(array.wires(), wavelength=1.0)
element_feed = knot_feed(array.n_seg, array.D, array.n_seg // 2)
voltages = tw.scan_phases(array.centres(), theta_deg=30.0)
solution = tw.solve_hmatrix(problem, tw.element_excitation(voltages, element_feed))
z = tw.active_impedances(solution.currents, voltages, element_feed)
print(f"{problem.n_bases} unknowns, {solution.iterations} GMRES iterations")
print(f"active R {z.real.min():.1f}..{z.real.max():.1f} ohm, X {z.imag.min():.1f}..{z.imag.max():.1f} ohm")
