"""A wire: a chain of straight segments between consecutive points."""

import dataclasses

import numpy as np


@dataclasses.dataclass(frozen=True, eq=False)
class Wire:
    """Segment i runs from points[i] to points[i + 1] (metres) with radius
    radius[i]; tag is the user's label of the wire (a NEC-2 tag number, or 0)."""

    points: np.ndarray
    radius: np.ndarray
    tag: int = 0

    def __post_init__(self):
        points = np.ascontiguousarray(self.points, dtype=float)
        if points.ndim != 2 or points.shape[1] != 3 or len(points) < 2:
            raise ValueError(f"wire {self.tag}: points must have shape (n_seg + 1, 3) with n_seg >= 1")
        radius = np.broadcast_to(np.asarray(self.radius, dtype=float), (len(points) - 1,)).copy()
        object.__setattr__(self, "points", points)
        object.__setattr__(self, "radius", radius)

    @classmethod
    def straight(cls, start, end, n_seg, radius, tag=0):
        """n_seg equal segments from start to end."""
        if int(n_seg) < 1:
            raise ValueError(f"wire {tag}: the segment count must be at least 1, got {n_seg}")
        t = np.linspace(0.0, 1.0, int(n_seg) + 1)[:, None]
        start, end = np.asarray(start, dtype=float), np.asarray(end, dtype=float)
        return cls(start + t * (end - start), radius, tag)

    @property
    def n_segments(self):
        return len(self.points) - 1
