"""Layouts of horizontal element stations: a regular grid, or elements at
random positions in a disc with random rotations about the vertical.

Positions and lengths of a layout are in wavelengths.  An element's shape
is its outline: straight wires in the element's own frame (x along its
azimuth, y across), a dipole one wire along x, a bow-tie a feed wire with
two arms fanning out from each end.  `dipole_wires` turns a dipole layout
into a StraightWires structure in metres at a given wavelength,
`element_wires` any outline into `Wire`s for a junction structure."""

import dataclasses

import numpy as np

from .straight import StraightWires
from .wire import Wire

# The closest two wires of a random layout may come, in wavelengths: below a
# few radii the off-wire quadrature of the fused blocks no longer resolves
# the kernel, and dipoles that cross are no station at all.
WIRE_CLEARANCE = 0.05
# Fraction of the disc's area the elements' exclusion discs (diameter
# spacing_min) cover by default: random sequential addition jams at about
# 0.55, and near it a placement takes many tries.
DEFAULT_COVERAGE = 0.35
# Angle of a bow-tie's arms from its axis, degrees.
BOWTIE_ANGLE_DEG = 30.0


@dataclasses.dataclass(frozen=True)
class Layout:
    """Element e is a horizontal dipole centred at centres[e] (x, y in
    wavelengths) along the azimuth azimuths[e] (radians from the x axis)."""

    centres: np.ndarray
    azimuths: np.ndarray

    @property
    def n_elements(self):
        return len(self.centres)

    def directions(self):
        return np.column_stack([np.cos(self.azimuths), np.sin(self.azimuths)])


def dipole_outline(length=0.5):
    """A dipole of the given length in its own frame: one wire, (1, 2, 2)."""
    return np.array([[[-0.5 * length, 0.0], [0.5 * length, 0.0]]])


def bowtie_arm_segments(n_seg):
    """Segments on each arm of a bow-tie of about n_seg segments: two go
    to the feed wire, the rest are shared by the four arms."""
    return max(1, (int(n_seg) - 2) // 4)


def bowtie_outline(n_seg, length=0.5, angle_deg=BOWTIE_ANGLE_DEG):
    """A bow-tie in its own frame and the segments of each of its wires:
    the feed wire along x, one arm segment long and of two segments (its
    centre, the port, a knot), then from each of its ends two arms at
    +-angle_deg from the axis (junctions of three wires), of
    bowtie_arm_segments(n_seg) segments each.  The path from the centre to
    an arm's tip is length / 2, as along a dipole of that length; the tips
    span a little over length cos(angle_deg) along the axis.  Rows: the
    feed, then the arms of the +x end and of the -x end."""
    m = bowtie_arm_segments(n_seg)
    # Half the feed plus an arm is length / 2, the feed one arm segment (arm / m).
    arm = 0.5 * length / (1 + 0.5 / m)
    x0 = 0.5 * arm / m
    tip = arm * np.array([np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))])
    outline = np.array([[[-x0, 0.0], [x0, 0.0]],
                        [[x0, 0.0], [x0 + tip[0], tip[1]]], [[x0, 0.0], [x0 + tip[0], -tip[1]]],
                        [[-x0, 0.0], [-x0 - tip[0], tip[1]]], [[-x0, 0.0], [-x0 - tip[0], -tip[1]]]])
    return outline, np.array([2, m, m, m, m])


def element_ends(centres, azimuths, outline):
    """End points in the plane of every wire of every element: the outline
    (S, 2, 2) turned by each azimuth and moved to each centre, (P, S, 2, 2)."""
    along = np.column_stack([np.cos(azimuths), np.sin(azimuths)])
    across = np.column_stack([-np.sin(azimuths), np.cos(azimuths)])
    return (centres[:, None, None, :] + outline[None, ..., :1] * along[:, None, None, :]
            + outline[None, ..., 1:] * across[:, None, None, :])


def grid_layout(nx, ny, spacing=0.6):
    """An nx x ny array centred on the origin, every dipole along x (the
    ordering of PlanarArray: element (ix, iy) is number ix ny + iy)."""
    if nx < 1 or ny < 1:
        raise ValueError(f"a grid needs at least one element per side, got {nx} x {ny}")
    if not (np.isfinite(spacing) and spacing > 0):
        raise ValueError(f"the grid spacing must be positive, got {spacing}")
    ix, iy = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    centres = np.column_stack([(ix.ravel() - 0.5 * (nx - 1)) * spacing, (iy.ravel() - 0.5 * (ny - 1)) * spacing])
    return Layout(centres, np.zeros(nx * ny))


def disc_radius(n_elements, spacing_min, coverage=DEFAULT_COVERAGE):
    """Radius of the disc whose area the n exclusion discs of diameter
    spacing_min cover to the given fraction."""
    return 0.5 * spacing_min * np.sqrt(n_elements / coverage)


def segment_distances_2d(a0, a1, b0, b1):
    """Distances in the plane from the segment a0-a1 to each segment
    b0[i]-b1[i]: zero where they cross, else the least of the four
    end-point-to-segment distances."""

    def point_to_segments(p, s0, s1):
        d = s1 - s0
        t = np.clip(np.sum((p - s0) * d, axis=-1) / np.maximum(np.sum(d * d, axis=-1), 1e-300), 0.0, 1.0)
        return np.linalg.norm(p - (s0 + t[..., None] * d), axis=-1)

    def orientation(p, q, r):
        return np.sign((q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1])
                       - (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0]))

    crossing = ((orientation(a0, a1, b0) * orientation(a0, a1, b1) < 0)
                & (orientation(b0, b1, a0) * orientation(b0, b1, a1) < 0))
    ends = np.minimum.reduce([point_to_segments(b0, a0[None], a1[None]), point_to_segments(b1, a0[None], a1[None]),
                              point_to_segments(a0[None], b0, b1), point_to_segments(a1[None], b0, b1)])
    return np.where(crossing, 0.0, ends)


def random_layout(n_elements, seed=0, spacing_min=0.5, radius=None, length=0.5, max_tries=None, outline=None):
    """n_elements elements (default: dipoles of the given length; else of
    the outline, (S, 2, 2) wires in the element's frame, symmetric under a
    half turn) at uniform random positions in a disc (default radius:
    disc_radius) with uniform random azimuths, by random sequential
    addition: a candidate is kept when its centre is at least spacing_min
    from every kept centre and each of its wires at least WIRE_CLEARANCE
    from every kept wire.  The same seed gives the same layout."""
    if int(n_elements) != n_elements or n_elements < 1:
        raise ValueError(f"a station needs at least one element, got {n_elements}")
    if not (np.isfinite(spacing_min) and spacing_min > 0):
        raise ValueError(f"the minimum spacing must be positive, got {spacing_min}")
    if not (np.isfinite(length) and length > 0):
        raise ValueError(f"the dipole length must be positive, got {length}")
    outline = dipole_outline(length) if outline is None else np.asarray(outline, dtype=float)
    if outline.ndim != 3 or outline.shape[1:] != (2, 2) or len(outline) == 0 or not np.isfinite(outline).all():
        raise ValueError(f"an element outline is (S, 2, 2) finite wire ends, got shape {outline.shape}")
    n_elements = int(n_elements)
    radius = disc_radius(n_elements, spacing_min) if radius is None else float(radius)
    if not (np.isfinite(radius) and radius > 0):
        raise ValueError(f"the disc radius must be positive, got {radius}")
    max_tries = 500 * n_elements if max_tries is None else max_tries
    rng = np.random.default_rng(seed)
    centres = np.empty((n_elements, 2))
    azimuths = np.empty(n_elements)
    ends = np.empty((n_elements,) + outline.shape)
    placed = 0
    for _ in range(max_tries):
        if placed == n_elements:
            break
        # Uniform in the disc: the radius as the square root of a uniform variate.
        r, angle, azimuth = radius * np.sqrt(rng.uniform()), rng.uniform(0, 2 * np.pi), rng.uniform(0, np.pi)
        c = np.array([r * np.cos(angle), r * np.sin(angle)])
        candidate = element_ends(c[None], np.array([azimuth]), outline)[0]
        if placed:
            if np.min(np.linalg.norm(centres[:placed] - c, axis=1)) < spacing_min:
                continue
            kept = ends[:placed].reshape(-1, 2, 2)
            gaps = min(np.min(segment_distances_2d(a0, a1, kept[:, 0], kept[:, 1])) for a0, a1 in candidate)
            if gaps < WIRE_CLEARANCE:
                continue
        centres[placed], azimuths[placed], ends[placed] = c, azimuth, candidate
        placed += 1
    if placed < n_elements:
        raise ValueError(f"placed {placed} of {n_elements} elements {spacing_min} apart in a disc of radius "
                         f"{radius:.3g} after {max_tries} tries: take a larger disc or a smaller spacing")
    return Layout(centres, azimuths)


def dipole_wires(layout, wavelength, height, length=0.5, n_seg=41, radius=1e-3):
    """The layout's dipoles as StraightWires in metres: height, length and
    radius in wavelengths, one wire of n_seg segments per element, in
    element order."""
    centres = np.column_stack([layout.centres, np.full(layout.n_elements, height)]) * wavelength
    half = 0.5 * length * wavelength * np.column_stack([layout.directions(), np.zeros(layout.n_elements)])
    return StraightWires(centres - half, centres + half, n_seg, radius * wavelength)


def element_wires(layout, outline, segments, wavelength, height, radius=1e-3):
    """The layout's elements of the given outline as `Wire`s in metres:
    height and radius in wavelengths, wire s of every element of
    segments[s] equal segments, in element order and the outline's order
    within an element (tags 1, 2, ... in that order)."""
    ends = element_ends(layout.centres, layout.azimuths, outline) * wavelength
    z = height * wavelength
    segments = np.broadcast_to(np.asarray(segments, dtype=int), (len(outline),))
    return [Wire.straight((*a, z), (*b, z), n, radius * wavelength, tag=len(outline) * e + s + 1)
            for e, element in enumerate(ends) for s, ((a, b), n) in enumerate(zip(element, segments))]
