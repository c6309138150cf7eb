"""Structures of straight uniform wires: the geometry every B-spline model
of the driver is built on, and the unit tangents of any segments."""

import dataclasses

import numpy as np

from .structure import GeometryError, build_structure
from .wire import Wire


def unit_tangents(seg_l, seg_r):
    """Unit vectors from each segment's first end to its second."""
    t = seg_r - seg_l
    return t / np.linalg.norm(t, axis=1)[:, None]


def straight_wire(n_seg, length, axis=2):
    """Segment end points of a wire of n_seg equal segments centred on the
    origin along the given axis."""
    z = np.linspace(-0.5 * length, 0.5 * length, n_seg + 1)
    ends = np.zeros((n_seg + 1, 3))
    ends[:, axis] = z
    return ends[:-1].copy(), ends[1:].copy()


def tilted_wire_ends(length, height, tilt_deg=0.0):
    """End points of a straight wire centred at z = height in the xz plane,
    tilted up from the horizontal x axis by tilt_deg."""
    direction = np.array([np.cos(np.radians(tilt_deg)), 0.0, np.sin(np.radians(tilt_deg))])
    centre = np.array([0.0, 0.0, height])
    return centre - 0.5 * length * direction, centre + 0.5 * length * direction


@dataclasses.dataclass(frozen=True, eq=False)
class StraightWires:
    """Straight wires from starts[w] to ends[w] (metres), each of n_seg equal
    segments of one radius: the structures of the B-spline models, whose
    bases vanish at both ends of every wire."""

    starts: np.ndarray
    ends: np.ndarray
    n_seg: int
    radius: float

    def __post_init__(self):
        starts = np.atleast_2d(np.asarray(self.starts, dtype=float))
        ends = np.atleast_2d(np.asarray(self.ends, dtype=float))
        if starts.shape != ends.shape or starts.shape[1] != 3:
            raise ValueError("starts and ends must both have shape (n_wires, 3)")
        if int(self.n_seg) < 2:
            raise ValueError(f"each wire needs at least 2 segments, got {self.n_seg}")
        if not (np.isfinite(self.radius) and self.radius > 0):
            raise ValueError(f"the wire radius must be positive and finite, got {self.radius}")
        lengths = np.linalg.norm(ends - starts, axis=1)
        bad = np.flatnonzero(~np.isfinite(lengths) | (lengths <= 0))
        if len(bad):
            raise ValueError(f"wire {bad[0]}: zero-length or non-finite wire from {starts[bad[0]]} to {ends[bad[0]]}")
        short = np.flatnonzero(lengths / int(self.n_seg) < self.radius)
        if len(short):
            raise ValueError(f"wire {short[0]}: segments of {lengths[short[0]] / int(self.n_seg):.3g} m are "
                             f"shorter than the radius {self.radius:.3g} m")
        object.__setattr__(self, "starts", starts)
        object.__setattr__(self, "ends", ends)
        object.__setattr__(self, "n_seg", int(self.n_seg))
        object.__setattr__(self, "radius", float(self.radius))
        self._check_apart()

    def _check_apart(self):
        """Refuse wires that overlap, cross or touch: these bases carry no
        current from one wire into another (Structure and the structure
        solvers join wires)."""
        seg_l, seg_r = self.segments()
        wires = [Wire(np.vstack([seg_l[w * self.n_seg:(w + 1) * self.n_seg], seg_r[(w + 1) * self.n_seg - 1]]),
                      self.radius, tag=w) for w in range(self.n_wires)]
        structure = build_structure(wires)
        for ends in structure.junctions:
            touching = sorted({int(structure.wire_index[segment]) for segment, _ in ends})
            if len(touching) > 1:
                segment, end = ends[0]
                point = structure.end[segment] if end else structure.start[segment]
                raise GeometryError(f"wires {touching[0]} and {touching[1]} touch at {point}: straight wires of "
                                    "this model must stand apart (join wires in a Structure)")

    @classmethod
    def dipole(cls, length, n_seg, radius, axis=2):
        """One wire of the given length centred on the origin along an axis."""
        seg_l, seg_r = straight_wire(n_seg, length, axis)
        return cls(seg_l[:1], seg_r[-1:], n_seg, radius)

    @property
    def n_wires(self):
        return len(self.starts)

    @property
    def lengths(self):
        return np.linalg.norm(self.ends - self.starts, axis=1)

    def segments(self):
        """(seg_l, seg_r): the wires' segments in order, wire w holding
        segments w n_seg ... (w + 1) n_seg - 1."""
        # Each coordinate as np.linspace spaces a scalar range: start + i step,
        # the last point the end itself.
        step = (self.ends - self.starts) / self.n_seg
        points = self.starts[:, None, :] + np.arange(self.n_seg + 1.0)[None, :, None] * step[:, None, :]
        points[:, -1] = self.ends
        return points[:, :-1].reshape(-1, 3).copy(), points[:, 1:].reshape(-1, 3).copy()
