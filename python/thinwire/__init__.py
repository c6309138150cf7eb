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


from .lazy import lazy_names

# The public names and the module of each: imported on first use, so that
# a light part of the package (the commands' guard, the deck reader) loads
# without the native module and SciPy.
_API = {
    "C0": "constants",
    "EPS0": "constants",
    "ETA_NEC": "constants",
    "MU0": "constants",
    "complex_permittivity": "constants",
    "PlanarArray": "geometry",
    "StraightWires": "geometry",
    "Wire": "geometry",
    "Structure": "geometry",
    "GeometryError": "geometry",
    "build_structure": "geometry",
    "Ground": "model",
    "dipole_input_impedance": "model",
    "impedance_matrix": "model",
    "solve_input_impedance": "model",
    "Feed": "ports",
    "active_impedances": "ports",
    "element_excitation": "ports",
    "feed_vector": "ports",
    "input_impedance": "ports",
    "scan_phases": "ports",
    "Problem": "problem",
    "wires_problem": "problem",
    "Solution": "solve",
    "solve_currents": "solve",
    "solve_dense": "solve",
    "solve_gmres": "solve",
    "solve_hmatrix": "solve",
    "impedance_sweep": "sweep",
    "write_sweep_csv": "sweep",
}

__all__ = sorted(_API)

__getattr__, __dir__ = lazy_names(__name__, _API)
