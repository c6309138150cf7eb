"""A planar array of straight dipoles along x."""

import dataclasses

import numpy as np

from .straight import StraightWires


@dataclasses.dataclass(frozen=True)
class PlanarArray:
    """Element (ix, iy) is a dipole along x centred at (ix dx, iy dy, height)
    (the array centred on the origin), fed on its centre knot.  Lengths in
    metres; the driver's arrays use a 1 m wavelength (k = 2 pi)."""

    nx: int
    ny: int
    spacing: float = 0.6
    length: float = 0.5
    radius: float = 1e-3
    n_seg: int = 41
    height: float = 0.0
    D: int = 2

    @property
    def n_elements(self):
        return self.nx * self.ny

    def centres(self):
        ix, iy = np.meshgrid(np.arange(self.nx), np.arange(self.ny), indexing="ij")
        x = (ix.ravel() - 0.5 * (self.nx - 1)) * self.spacing
        y = (iy.ravel() - 0.5 * (self.ny - 1)) * self.spacing
        return np.column_stack([x, y, np.full(x.shape, self.height)])

    def ends(self):
        half = np.array([0.5 * self.length, 0.0, 0.0])
        c = self.centres()
        return c - half, c + half

    def wires(self):
        starts, ends = self.ends()
        return StraightWires(starts, ends, self.n_seg, self.radius)
