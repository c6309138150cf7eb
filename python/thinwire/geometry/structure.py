"""A structure: wires joined at nodes, as flat segment arrays and a junction
table, checked for the geometry a thin-wire solution cannot represent."""

import dataclasses

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

from .wire import Wire

# Two wire or segment ends join when they lie within this fraction of the
# shorter of their segments: a deck's rounding of shared coordinates still joins.
JOIN_FRACTION = 1e-3


class GeometryError(ValueError):
    """A structure the thin-wire model cannot represent."""


@dataclasses.dataclass(frozen=True, eq=False)
class Structure:
    """Flat segment arrays of a set of wires and the nodes joining them.

    Segment ends are numbered 0 (start) and 1 (end).  `junctions[j]` lists the
    (segment, end) pairs meeting at node j; the current leaving a segment into
    its node is -I(-h) at end 0 and +I(+h) at end 1 (`end_sign`).  Ends alone
    at a node are free, unless they lie on the plane z = 0 and the structure is
    connected to a ground there (`ground_node`): then the wire continues into
    its image."""

    wires: tuple
    grounded: bool
    start: np.ndarray
    end: np.ndarray
    centre: np.ndarray
    tangent: np.ndarray
    length: np.ndarray
    radius: np.ndarray
    wire_index: np.ndarray
    tag: np.ndarray
    index_in_wire: np.ndarray
    nodes: np.ndarray
    end_node: np.ndarray
    junctions: tuple
    ground_node: np.ndarray
    free_ends: tuple
    ground_ends: tuple

    @classmethod
    def from_wires(cls, wires, grounded=False):
        """The structure of a sequence of `Wire`s (see `build_structure`)."""
        return build_structure(wires, grounded)

    @property
    def n_segments(self):
        return len(self.length)

    def segment_of(self, tag, index_in_wire):
        """The structure's index of segment `index_in_wire` (0-based) of the wire tagged `tag`."""
        hit = np.flatnonzero((self.tag == tag) & (self.index_in_wire == index_in_wire))
        if len(hit) != 1:
            raise GeometryError(f"no single segment {index_in_wire} on a wire tagged {tag}")
        return int(hit[0])


def end_sign(end):
    """+1 at a segment's end (s = +h), -1 at its start (s = -h)."""
    return 1.0 if end else -1.0


def _check_segments(wires):
    for wire in wires:
        if not isinstance(wire, Wire):
            raise GeometryError(f"expected Wire objects, got {type(wire).__name__}")
        bad = ~np.isfinite(wire.radius) | (wire.radius <= 0)
        if bad.any():
            i = int(np.argmax(bad))
            raise GeometryError(f"wire {wire.tag}: segment {i} has radius {float(wire.radius[i])!r}; "
                                f"a radius must be finite and positive")
        if not np.isfinite(wire.points).all():
            i = int(np.argmax(~np.isfinite(wire.points).all(axis=1)))
            raise GeometryError(f"wire {wire.tag}: point {i} is not finite: {wire.points[i]}")
        length = np.linalg.norm(np.diff(wire.points, axis=0), axis=1)
        for i in np.flatnonzero(length <= 0):
            raise GeometryError(f"wire {wire.tag}: segment {i} has zero length at {wire.points[i]}")
        for i in np.flatnonzero(length < wire.radius):
            raise GeometryError(f"wire {wire.tag}: segment {i} at {wire.points[i]} is shorter "
                                f"({length[i]:.6g}) than its radius ({wire.radius[i]:.6g})")


def _join_ends(points, scale):
    """Node index of every point: points i, j join when within JOIN_FRACTION of
    min(scale_i, scale_j), transitively (the connected components of the
    graph of close pairs)."""
    pairs = cKDTree(points).query_pairs(JOIN_FRACTION * scale.max(), output_type="ndarray")
    i, j = (pairs[:, 0], pairs[:, 1]) if len(pairs) else (np.empty(0, int), np.empty(0, int))
    close = np.linalg.norm(points[i] - points[j], axis=1) <= JOIN_FRACTION * np.minimum(scale[i], scale[j])
    graph = coo_matrix((np.ones(int(close.sum())), (i[close], j[close])), shape=(len(points), len(points)))
    return connected_components(graph, directed=False)[1]


def segment_distance(p0, p1, q0, q1):
    """Closest approach of segments [p0, p1] and [q0, q1] (rows of arrays):
    (distance, parameter on p in [0, 1], parameter on q in [0, 1])."""
    d1, d2, r = p1 - p0, q1 - q0, p0 - q0
    a = np.einsum("ij,ij->i", d1, d1)
    e = np.einsum("ij,ij->i", d2, d2)
    b = np.einsum("ij,ij->i", d1, d2)
    c = np.einsum("ij,ij->i", d1, r)
    f = np.einsum("ij,ij->i", d2, r)
    denom = a * e - b * b
    parallel = denom <= 1e-12 * a * e
    s = np.where(parallel, 0.0, np.clip((b * f - c * e) / np.where(parallel, 1.0, denom), 0, 1))
    t = (b * s + f) / e
    # Clamping t moves the closest point along q; s is then re-solved for it.
    t_clamped = np.clip(t, 0, 1)
    s = np.where(t != t_clamped, np.clip((b * t_clamped - c) / a, 0, 1), s)
    t = t_clamped
    # Parallel segments: also try each end of p against q and keep the nearest.
    dist = np.linalg.norm(p0 + s[:, None] * d1 - q0 - t[:, None] * d2, axis=1)
    for s_end in (0.0, 1.0):
        point = p0 + s_end * d1
        t_end = np.clip(np.einsum("ij,ij->i", point - q0, d2) / e, 0, 1)
        d_end = np.linalg.norm(point - q0 - t_end[:, None] * d2, axis=1)
        closer = d_end < dist
        dist, s, t = np.where(closer, d_end, dist), np.where(closer, s_end, s), np.where(closer, t_end, t)
    return dist, s, t


def _collinear_overlap(start, end, length, a, b, gap):
    """Segments a and b run side by side within `gap` over more than `gap`."""
    axis = (end[a] - start[a]) / length[a]
    along = np.sort([(start[b] - start[a]) @ axis, (end[b] - start[a]) @ axis])
    shared = min(along[1], length[a]) - max(along[0], 0.0)
    sin_angle = np.linalg.norm(np.cross(axis, (end[b] - start[b]) / length[b]))
    return shared > gap and sin_angle * length[b] < gap


def _check_overlaps(start, end, length, radius, end_node, tags):
    """Refuse segments closer than their radii, except neighbours meeting at a
    node that leave it in distinct directions."""
    centre = 0.5 * (start + end)
    reach = length.max() + 2 * radius.max()
    pairs = cKDTree(centre).query_pairs(reach, output_type="ndarray")
    if len(pairs) == 0:
        return
    i, j = pairs[:, 0], pairs[:, 1]
    dist, s, t = segment_distance(start[i], end[i], start[j], end[j])
    # The node pairs joined by a segment.
    linked = set(zip(end_node.min(axis=1).tolist(), end_node.max(axis=1).tolist()))
    gap = radius[i] + radius[j]
    shared = (end_node[i][:, :, None] == end_node[j][:, None, :]).any(axis=(1, 2))
    for k in np.flatnonzero(~shared & (dist < gap)):
        a, b = i[k], j[k]
        where = start[a] + s[k] * (end[a] - start[a])
        a_at_end, b_at_end = s[k] in (0.0, 1.0), t[k] in (0.0, 1.0)
        if a_at_end and b_at_end and not _collinear_overlap(start, end, length, a, b, gap[k]):
            near_a, near_b = end_node[a][int(s[k])], end_node[b][int(t[k])]
            if (min(near_a, near_b), max(near_a, near_b)) in linked:
                continue  # two apart on a run, one segment between them (segments shorter than a diameter)
            raise GeometryError(f"ends of wires {tags[a]} and {tags[b]} lie {dist[k]:.3g} m apart at "
                                f"{where}: within their radii but too far apart to join")
        if a_at_end != b_at_end and not _collinear_overlap(start, end, length, a, b, gap[k]):
            ender, other = (a, b) if a_at_end else (b, a)
            raise GeometryError(f"a wire end of wire {tags[ender]} touches wire {tags[other]} "
                                f"away from a segment end, at {where}")
        raise GeometryError(f"segments of wires {tags[a]} and {tags[b]} cross or overlap "
                            f"(within {dist[k]:.3g} m) at {where}")
    # Neighbours at a shared node overlap when one folds back along the other:
    # leaving the node at an angle whose sine times the shorter length is
    # within a radius.  Tested for all pairs at once; the first offending
    # pair is reported.
    k = np.flatnonzero(shared)
    a, b = i[k], j[k]
    na, nb = end_node[a], end_node[b]
    a0_in_b = (na[:, 0, None] == nb).any(axis=1)
    a1_in_b = (na[:, 1, None] == nb).any(axis=1)
    degenerate = na[:, 0] == na[:, 1]
    both = a0_in_b & a1_in_b & ~degenerate
    common = np.where(a0_in_b, na[:, 0], na[:, 1])
    away_a = (end[a] - start[a]) * np.where(na[:, 0] == common, 1.0, -1.0)[:, None] / length[a][:, None]
    away_b = (end[b] - start[b]) * np.where(nb[:, 0] == common, 1.0, -1.0)[:, None] / length[b][:, None]
    cos_angle = np.einsum("ij,ij->i", away_a, away_b)
    sin_angle = np.linalg.norm(np.cross(away_a, away_b), axis=1)
    folds = (cos_angle > 0) & (sin_angle * np.minimum(length[a], length[b]) < np.maximum(radius[a], radius[b]))
    bad = np.flatnonzero(both | degenerate | folds)
    if len(bad):
        m = bad[0]
        if both[m] or degenerate[m]:
            raise GeometryError(f"segments of wires {tags[a[m]]} and {tags[b[m]]} share both ends, "
                                f"at {start[a[m]]} and {end[a[m]]}")
        at = start[a[m]] if na[m, 0] == common[m] else end[a[m]]
        raise GeometryError(f"segments of wires {tags[a[m]]} and {tags[b[m]]} overlap along each other from {at}")


def build_structure(wires, grounded=False):
    """The structure of `wires` (a sequence of `Wire`); with `grounded`, wire
    ends on z = 0 connect to the ground (their images).  Raises GeometryError."""
    wires = tuple(wires)
    if not wires:
        raise GeometryError("a structure needs at least one wire")
    _check_segments(wires)
    start = np.concatenate([w.points[:-1] for w in wires])
    end = np.concatenate([w.points[1:] for w in wires])
    radius = np.concatenate([w.radius for w in wires])
    wire_index = np.concatenate([np.full(w.n_segments, i) for i, w in enumerate(wires)])
    tag = np.array([wires[i].tag for i in wire_index])
    index_in_wire = np.concatenate([np.arange(w.n_segments) for w in wires])
    axis = end - start
    length = np.linalg.norm(axis, axis=1)
    tangent = axis / length[:, None]
    n = len(length)

    # End points as rows [start of 0, end of 0, start of 1, ...].
    ends = np.stack([start, end], axis=1).reshape(-1, 3)
    node_of_end = _join_ends(ends, np.repeat(length, 2))
    end_node = node_of_end.reshape(n, 2)
    n_nodes = node_of_end.max() + 1
    nodes = np.zeros((n_nodes, 3))
    np.add.at(nodes, node_of_end, ends)
    count = np.bincount(node_of_end, minlength=n_nodes)
    nodes /= count[:, None]

    if grounded:
        below = np.minimum(start[:, 2], end[:, 2]) < -JOIN_FRACTION * length
        for seg in np.flatnonzero(below):
            raise GeometryError(f"wire {tag[seg]}: segment {index_in_wire[seg]} from {start[seg]} "
                                f"to {end[seg]} goes below the ground plane z = 0")
    _check_overlaps(start, end, length, radius, end_node, tag)

    junctions, free_ends, ground_ends, ground_node = [], [], [], []
    members = [[] for _ in range(n_nodes)]
    for e, node in enumerate(node_of_end):
        members[node].append((e // 2, e % 2))
    for node, ends_here in enumerate(members):
        tol = JOIN_FRACTION * min(length[s] for s, _ in ends_here)
        on_ground = grounded and abs(nodes[node, 2]) <= tol
        ground_node.append(on_ground)
        if on_ground:
            ground_ends.extend(ends_here)
        elif len(ends_here) == 1:
            free_ends.append(ends_here[0])
        junctions.append(tuple(ends_here))
    return Structure(wires=wires, grounded=bool(grounded), start=start, end=end,
                     centre=0.5 * (start + end), tangent=tangent, length=length, radius=radius,
                     wire_index=wire_index, tag=tag, index_in_wire=index_in_wire, nodes=nodes,
                     end_node=end_node, junctions=tuple(junctions),
                     ground_node=np.array(ground_node, dtype=bool), free_ends=tuple(free_ends),
                     ground_ends=tuple(ground_ends))
