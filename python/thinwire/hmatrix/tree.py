"""The cluster tree over the bases and the block partition of the matrix."""

import dataclasses
import math

import numpy as np


@dataclasses.dataclass(eq=False)
class Cluster:
    """Bases perm[start:stop] of the tree's ordering, their bounding box
    (corners as tuples: the partition compares hundreds of thousands of
    pairs, in plain floats)."""

    start: int
    stop: int
    lo: tuple
    hi: tuple
    children: tuple = ()

    @property
    def diameter(self):
        return math.dist(self.lo, self.hi)


@dataclasses.dataclass(eq=False)
class ClusterTree:
    perm: np.ndarray
    root: Cluster


def basis_boxes(problem):
    """Bounding box of every basis: the end points of its support segments."""
    ends = np.concatenate([problem.seg_l[problem.support], problem.seg_r[problem.support]], axis=1)
    return ends.min(axis=1), ends.max(axis=1)


def build_cluster_tree(problem, leaf_size=48):
    """Recursive bisection of the bases at the median of their box centres
    along the longest side of the cluster's box, down to leaf_size bases."""
    lo, hi = basis_boxes(problem)
    centre = 0.5 * (lo + hi)
    perm = np.arange(problem.n_bases)

    def split(start, stop):
        idx = perm[start:stop]
        box_lo, box_hi = lo[idx].min(axis=0), hi[idx].max(axis=0)
        node = Cluster(start, stop, tuple(box_lo.tolist()), tuple(box_hi.tolist()))
        if stop - start > leaf_size:
            axis = int(np.argmax(box_hi - box_lo))
            order = np.argsort(centre[idx, axis], kind="stable")
            perm[start:stop] = idx[order]
            mid = start + (stop - start) // 2
            node.children = (split(start, mid), split(mid, stop))
        return node

    return ClusterTree(perm, split(0, problem.n_bases))


def box_distance(a, b):
    gaps = (max(0.0, a_lo - b_hi, b_lo - a_hi) for a_lo, a_hi, b_lo, b_hi in zip(a.lo, a.hi, b.lo, b.hi))
    return math.hypot(*gaps)


@dataclasses.dataclass(frozen=True, eq=False)
class BlockSpec:
    """Block Z[rows, cols] (global basis indices), contiguous ranges
    row_range and col_range of the tree's ordering; admissible blocks are
    approximated at low rank."""

    rows: np.ndarray
    cols: np.ndarray
    admissible: bool
    row_range: tuple = (0, 0)
    col_range: tuple = (0, 0)


# The admissibility parameter eta.  Larger values take closer cluster pairs
# at low rank: fewer, larger far blocks of slightly higher rank, less stored
# and less assembly (16,400 unknowns of random dipoles: 1.5 against 1 stores
# 13 % less and assembles 10 % faster, the same error against dense).  It
# stays below 2: a segment pair of a structure closer than half its shorter
# segment takes its own moments in the near blocks, and two clusters holding
# such a pair (each at least that segment long) are then never admissible.
ADMISSIBILITY = 1.5


def block_partition(tree, eta=ADMISSIBILITY):
    """Blocks of the cluster pairs: admissible when
    min(diam t, diam s) <= eta dist(t, s), the pair then kept whole; otherwise
    split into the children's pairs, and a pair of leaves is a dense block."""
    block_specs = []
    perm = tree.perm

    def visit(t, s):
        if min(t.diameter, s.diameter) <= eta * box_distance(t, s):
            admissible = True
        elif not t.children and not s.children:
            admissible = False
        else:
            for tc in t.children or (t,):
                for sc in s.children or (s,):
                    visit(tc, sc)
            return
        block_specs.append(BlockSpec(perm[t.start:t.stop], perm[s.start:s.stop], admissible,
                               (t.start, t.stop), (s.start, s.stop)))

    visit(tree.root, tree.root)
    return block_specs
