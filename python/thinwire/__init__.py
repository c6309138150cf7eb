"""thinwire: a thin-wire Method-of-Moments antenna solver on the native
kernels of `_accelerators`.

    import numpy as np
    import thinwire as tw

    wires = tw.StraightWires.dipole(length=0.5, n_seg=41, radius=1e-3)
    Z = tw.impedance_matrix(wires, wavelength=1.0)
    V = tw.feed_vector(wires, tw.Feed(), D=2)
    print(tw.input_impedance(V, np.linalg.solve(Z, V)))

Structures are straight uniform wires (`StraightWires`, `PlanarArray`);
`impedance_matrix` builds the dense Galerkin matrix in free space or over a
`Ground`; `wires_problem` the problem of the H-matrix path, solved by
`solve_currents` (dense up to a few thousand unknowns, H-matrix and GMRES beyond);
`impedance_sweep` and `thinwire.parallel.tasks.sweep` sweep frequencies,
serially or on a Dask cluster."""

from .constants import C0, EPS0, ETA_NEC, MU0, complex_permittivity
from .geometry import PlanarArray, StraightWires, Wire
from .model import Ground, dipole_input_impedance, impedance_matrix, solve_input_impedance
from .ports import Feed, active_impedances, element_excitation, feed_vector, input_impedance, scan_phases
from .problem import Problem, wires_problem
from .solve import Solution, solve_currents, solve_dense, solve_gmres, solve_hmatrix
from .sweep import impedance_sweep, write_sweep_csv

__all__ = ["C0", "EPS0", "ETA_NEC", "MU0", "Feed", "Ground", "PlanarArray", "Problem", "Solution",
           "StraightWires", "Wire", "active_impedances", "complex_permittivity", "dipole_input_impedance",
           "element_excitation", "feed_vector", "impedance_matrix", "impedance_sweep", "input_impedance",
           "scan_phases", "solve_currents", "solve_dense", "solve_gmres", "solve_hmatrix", "solve_input_impedance",
           "wires_problem", "write_sweep_csv"]
