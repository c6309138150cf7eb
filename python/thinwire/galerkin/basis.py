"""B-spline bases across a wire structure.

The segments are first gathered into chains: maximal paths through the nodes
where exactly two ends meet off the ground (bends, radius steps, one wire
continuing into another).  Along each chain a clamped B-spline of degree D
runs in the arc length, with a knot at every segment end (non-uniform when
the segments differ).  The interior splines of a chain vanish with their
current at both chain ends; the one spline at each chain end that carries
current there (value 1) is used according to the node:

- a free end: dropped (no current leaves a free end);
- a node of K >= 2 chain ends (a junction, or the node closing a loop):
  K - 1 functions, each carrying unit current out of the first end into the
  k-th, so Kirchhoff's law holds by construction;
- an end on a grounded plane z = 0: kept alone, since its image carries the
  current on through the plane.

A basis is stored as pieces on segments: polys[b, slot, p] is the
coefficient of u^p, u the arc length from the segment's start, of the
current along the segment's own tangent."""

import dataclasses

import numpy as np
from scipy.interpolate import BSpline


@dataclasses.dataclass(frozen=True, eq=False)
class Chain:
    """Segments of a path through two-ended nodes, in walking order;
    forward[i] tells whether segment i is walked along its tangent."""

    segments: np.ndarray
    forward: np.ndarray
    first_node: int
    last_node: int
    closed: bool


@dataclasses.dataclass(frozen=True, eq=False)
class StructureBasis:
    """The bases of a structure: support (n_b, D + 1) segment indices and
    polys (n_b, D + 1, D + 1) piece coefficients (zero on padded slots)."""

    degree: int
    support: np.ndarray
    polys: np.ndarray
    chains: tuple

    @property
    def n_basis(self):
        return len(self.support)

    def current(self, coefficients, segment, u):
        """The current along the segment's tangent at arc lengths u from its
        start, of the basis combination `coefficients`."""
        u = np.atleast_1d(np.asarray(u, dtype=float))
        total = np.zeros(u.shape, complex)
        for b, slot in zip(*np.nonzero(self.support == segment)):
            total += coefficients[b] * np.polynomial.polynomial.polyval(u, self.polys[b, slot])
        return total

    def piece_pairs(self, obs, src):
        """Every pair of pieces on the segment pairs (obs[k], src[k]): arrays
        (k, i, a, j, b), basis i's piece in slot a on obs[k] and basis j's
        in slot b on src[k] (pieces with all coefficients zero left out)."""
        b, slot = np.nonzero(np.any(self.polys != 0, axis=-1))
        seg = self.support[b, slot]
        order = np.argsort(seg, kind="stable")
        b, slot, seg = b[order], slot[order], seg[order]
        obs, src = np.asarray(obs, dtype=np.int64), np.asarray(src, dtype=np.int64)
        first_obs, end_obs = np.searchsorted(seg, obs, "left"), np.searchsorted(seg, obs, "right")
        first_src, end_src = np.searchsorted(seg, src, "left"), np.searchsorted(seg, src, "right")
        parts = []
        for shift_obs in range(int((end_obs - first_obs).max(initial=0))):
            for shift_src in range(int((end_src - first_src).max(initial=0))):
                k = np.flatnonzero((first_obs + shift_obs < end_obs) & (first_src + shift_src < end_src))
                e, f = first_obs[k] + shift_obs, first_src[k] + shift_src
                parts.append((k, b[e], slot[e], b[f], slot[f]))
        if not parts:
            return tuple(np.zeros(0, dtype=np.int64) for _ in range(5))
        return tuple(np.concatenate(column) for column in zip(*parts))

    def values_at(self, segment, u):
        """Every basis's current along the segment's tangent at arc length u on it."""
        values = np.zeros(self.n_basis)
        for b, slot in zip(*np.nonzero(self.support == segment)):
            values[b] += np.polynomial.polynomial.polyval(u, self.polys[b, slot])
        return values


def is_pass_through(structure, node):
    """Two ends meet off the ground: the chain's spline continues through."""
    return len(structure.junctions[node]) == 2 and not structure.ground_node[node]


def structure_chains(structure):
    """The chains of a structure: open ones from every end at a node that is
    not passed through, then the closed loops left over."""
    visited = np.zeros(structure.n_segments, dtype=bool)
    chains = []

    def walk(segment, entry_end):
        segments, forward = [], []
        first_node = int(structure.end_node[segment, entry_end])
        while True:
            visited[segment] = True
            segments.append(segment)
            forward.append(entry_end == 0)
            exit_end = 1 - entry_end
            node = int(structure.end_node[segment, exit_end])
            if not is_pass_through(structure, node):
                return Chain(np.array(segments), np.array(forward), first_node, node, False)
            (segment, entry_end), = [m for m in structure.junctions[node] if m != (segment, exit_end)]
            if visited[segment]:
                return Chain(np.array(segments), np.array(forward), first_node, node, True)

    for node, members in enumerate(structure.junctions):
        if not is_pass_through(structure, node):
            for segment, end in members:
                if not visited[segment]:
                    chains.append(walk(segment, end))
    for segment in range(structure.n_segments):
        if not visited[segment]:
            chains.append(walk(segment, 0))
    return tuple(chains)


def chain_splines(structure, chain, degree):
    """The clamped B-splines of one chain as pieces: a list over the splines
    of {segment: coefficients of u^p along the segment's tangent}."""
    D = degree
    lengths = structure.length[chain.segments]
    breaks = np.concatenate([[0.0], np.cumsum(lengths)])
    knots = np.concatenate([np.zeros(D), breaks, np.full(D, breaks[-1])])
    n_splines = len(breaks) - 1 + D
    splines = BSpline(knots, np.eye(n_splines), D, extrapolate=False)
    fit = (np.arange(D + 1) + 0.5) / (D + 1)
    pieces = [dict() for _ in range(n_splines)]
    for i, (segment, forward, h) in enumerate(zip(chain.segments, chain.forward, lengths)):
        u = h * fit
        # Walked against the tangent, the chain's arc length runs back along
        # the segment and the current along the tangent is minus the chain's.
        s = breaks[i] + (u if forward else h - u)
        values = splines(s) * (1.0 if forward else -1.0)
        vander = np.vander(u, D + 1, increasing=True)
        # Span i carries the splines i .. i + D of the clamped knot vector.
        for j in range(i, i + D + 1):
            pieces[j][int(segment)] = np.linalg.solve(vander, values[:, j])
    return pieces


def _combine(*terms):
    """Sum of weighted piece dictionaries."""
    total = {}
    for weight, pieces in terms:
        for segment, coeffs in pieces.items():
            total[segment] = total.get(segment, 0.0) + weight * coeffs
    return total


def structure_basis(structure, degree):
    """The B-spline bases of a `Structure` (see the module's description)."""
    if degree not in (1, 2):
        raise ValueError(f"the B-spline degree must be 1 or 2, got {degree!r}")
    chains = structure_chains(structure)
    functions = []
    ends_at = {}
    for chain in chains:
        splines = chain_splines(structure, chain, degree)
        functions.extend(splines[1:-1])
        # Unit current leaving the node: the chain's direction points away
        # from its first node and into its last.
        ends_at.setdefault(chain.first_node, []).append((1.0, splines[0]))
        ends_at.setdefault(chain.last_node, []).append((-1.0, splines[-1]))
    for node in sorted(ends_at):
        ends = ends_at[node]
        if structure.ground_node[node]:
            functions.extend(_combine(end) for end in ends)
        elif len(ends) >= 2:
            (sign0, into), rest = ends[0], ends[1:]
            functions.extend(_combine((-sign0, into), (sign, out)) for sign, out in rest)
    n_slots = degree + 1
    support = np.zeros((len(functions), n_slots), dtype=np.int64)
    polys = np.zeros((len(functions), n_slots, degree + 1))
    for b, pieces in enumerate(functions):
        if len(pieces) > n_slots:
            raise AssertionError("a basis spans more segments than a degree allows")
        items = sorted(pieces.items())
        support[b] = items[0][0]
        for slot, (segment, coeffs) in enumerate(items):
            support[b, slot] = segment
            polys[b, slot] = coeffs
    return StructureBasis(degree=degree, support=support, polys=polys, chains=chains)
