"""Dense models of straight-wire structures: the impedance matrix in free
space or over a ground, and the input impedance at a feed."""

import dataclasses

import numpy as np

from .assembly import galerkin_matrix
from .bases.bspline import wires_basis
from .ground.reflection import reflection_ground_matrix
from .ground.sommerfeld import sommerfeld_ground_matrix
from .geometry.straight import StraightWires
from .ports import Feed, feed_vector, input_impedance
from .timing import timed


@dataclasses.dataclass(frozen=True)
class Ground:
    """A lossy half-space z < 0 of relative complex permittivity eps_t
    (thinwire.constants.complex_permittivity), treated by reflection
    coefficients ("reflection") or by Sommerfeld integrals ("sommerfeld")."""

    eps_t: complex
    method: str = "reflection"

    def __post_init__(self):
        if self.method not in ("reflection", "sommerfeld"):
            raise ValueError(f"ground method {self.method!r}: choose 'reflection' or 'sommerfeld'")


def impedance_matrix(wires, wavelength=1.0, D=2, n_qp=8, n_near=2, ground=None, timer=None):
    """The dense Galerkin matrix of a StraightWires structure: free space,
    plus the ground's part over a Ground (every wire above z = 0)."""
    Z = galerkin_matrix(wires, 2 * np.pi / wavelength, D, n_qp, n_near, timer)
    if ground is None:
        return Z
    if np.min(np.concatenate([wires.starts[:, 2], wires.ends[:, 2]])) <= 0:
        raise ValueError("over a ground every wire must lie above the plane z = 0")
    seg_l, seg_r = wires.segments()
    support, polys, _, _ = wires_basis(wires, D)
    if ground.method == "reflection":
        return Z + reflection_ground_matrix(seg_l, seg_r, support, polys, wires.radius, wavelength, D,
                                           ground.eps_t, n_qp, timer=timer)
    Z_ground, _ = sommerfeld_ground_matrix(seg_l, seg_r, support, polys, wires.radius, wavelength, D,
                                           ground.eps_t, n_qp, timer=timer)
    return Z + Z_ground


def solve_input_impedance(Z, V, timer=None):
    """Z_in at the feed whose Galerkin test vector is V."""
    with timed(timer, f"np.linalg.solve ({len(V)}x{len(V)})"):
        currents = np.linalg.solve(Z, V)
    return input_impedance(V, currents)


def dipole_input_impedance(n_seg, length=0.5, radius=1e-3, wavelength=1.0, D=2, feed_knot=None, n_qp=8,
                           n_near=2, timer=None):
    """Input impedance of a straight dipole along z with a delta gap on a
    knot (the centre knot by default)."""
    wires = StraightWires.dipole(length, n_seg, radius)
    Z = impedance_matrix(wires, wavelength, D, n_qp, n_near, timer=timer)
    return solve_input_impedance(Z, feed_vector(wires, Feed(0, feed_knot), D), timer)
