"""Structures of wires: flat segment arrays, nodes and the junction table,
and the geometry a thin-wire solution cannot represent refused by name."""

import numpy as np
import pytest

from thinwire.geometry import GeometryError, StraightWires, Wire, build_structure


def straight(start, end, n_seg=4, radius=1e-3, tag=1):
    return Wire.straight(start, end, n_seg, radius, tag)


def test_segment_arrays_follow_the_wires_in_order():
    wires = [straight((0, 0, 0), (0, 0, 1), 4, 1e-3, tag=7), straight((0, 0, 1), (2, 0, 1), 2, 2e-3, tag=9)]
    s = build_structure(wires)
    np.testing.assert_allclose(s.length, [0.25] * 4 + [1.0] * 2)
    np.testing.assert_allclose(s.centre[4], [0.5, 0, 1])
    np.testing.assert_allclose(s.tangent[5], [1, 0, 0])
    np.testing.assert_array_equal(s.tag, [7] * 4 + [9] * 2)
    np.testing.assert_array_equal(s.wire_index, [0] * 4 + [1] * 2)
    np.testing.assert_array_equal(s.index_in_wire, [0, 1, 2, 3, 0, 1])
    np.testing.assert_allclose(s.radius, [1e-3] * 4 + [2e-3] * 2)
    assert s.segment_of(9, 1) == 5
    with pytest.raises(GeometryError, match="tagged 8"):
        s.segment_of(8, 0)


def ends_at(structure, point):
    """Sorted (segment, end) pairs at the node nearest a point."""
    node = np.argmin(np.linalg.norm(structure.nodes - point, axis=1))
    return sorted(structure.junctions[node])


@pytest.mark.parametrize("wires, point, expected, n_free", [
    # A straight wire: interior nodes join one end and one start.
    ([straight((0, 0, 0), (0, 0, 1))], (0, 0, 0.5), [(1, 1), (2, 0)], 2),
    # A T: three wire ends at one node, two of them ends (1) and one a start (0).
    ([straight((0, 0, -1), (0, 0, 0)), straight((0, 0, 1), (0, 0, 0)), straight((0, 0, 0), (1, 0, 0))],
     (0, 0, 0), [(3, 1), (7, 1), (8, 0)], 3),
    # A closed square loop of single-segment wires: no free ends.
    ([Wire.straight(a, b, 1, 1e-3, t) for t, (a, b) in enumerate(
        [((0, 0, 0), (1, 0, 0)), ((1, 0, 0), (1, 1, 0)), ((1, 1, 0), (0, 1, 0)), ((0, 1, 0), (0, 0, 0))])],
     (0, 0, 0), [(0, 0), (3, 1)], 0),
    # Ends that a deck rounded apart by far less than 1e-3 of a segment still join.
    ([straight((0, 0, 0), (0.1 + 0.2, 0, 0)), straight((0.3 + 2e-7, 0, 1e-7), (1, 0, 0))],
     (0.3, 0, 0), [(3, 1), (4, 0)], 2),
])
def test_nodes_join_the_segment_ends_that_meet(wires, point, expected, n_free):
    s = build_structure(wires)
    assert ends_at(s, point) == expected
    assert len(s.free_ends) == n_free
    assert sum(len(j) for j in s.junctions) == 2 * s.n_segments


def test_ends_a_little_apart_stay_free():
    s = build_structure([straight((0, 0, 0), (1, 0, 0), 4, 1e-5), straight((1.01, 0, 0), (2, 0, 0), 4, 1e-5)])
    assert len(s.free_ends) == 4


@pytest.mark.parametrize("grounded, n_ground, n_free", [(True, 1, 1), (False, 0, 2)])
def test_ends_on_the_ground_plane_connect_only_to_a_ground(grounded, n_ground, n_free):
    s = build_structure([straight((0, 0, 0), (0, 0, 0.25), 5)], grounded=grounded)
    assert len(s.ground_ends) == n_ground and len(s.free_ends) == n_free
    if grounded:
        assert s.ground_ends == ((0, 0),)
        assert s.ground_node.sum() == 1


def test_radials_meeting_the_ground_at_one_point_are_all_ground_ends():
    wires = [straight((0, 0, 0), (np.cos(a), np.sin(a), 0.5), 3, tag=i)
             for i, a in enumerate(np.linspace(0, 2 * np.pi, 4, endpoint=False))]
    s = build_structure(wires, grounded=True)
    assert sorted(s.ground_ends) == [(0, 0), (3, 0), (6, 0), (9, 0)]


def test_single_segment_wires_are_allowed():
    s = build_structure([Wire.straight((0, 0, 0), (0, 0, 0.1), 1, 1e-3, 1),
                         Wire.straight((0, 0, 0.1), (0, 0.1, 0.2), 1, 1e-3, 2)])
    assert s.n_segments == 2 and len(s.free_ends) == 2


BAD_STRUCTURES = [
    ("zero radius", [straight((0, 0, 0), (0, 0, 1), radius=0.0, tag=3)], "wire 3: segment 0 has radius 0.0;"),
    ("negative radius", [straight((0, 0, 0), (0, 0, 1), radius=-1e-3, tag=4)], "wire 4: .*radius -0.001"),
    ("NaN radius", [straight((0, 0, 0), (0, 0, 1), radius=np.nan, tag=5)], "wire 5: .*radius nan"),
    ("infinite point", [Wire(np.array([[0, 0, 0], [0, 0, np.inf]]), 1e-3, 6)], "wire 6: point 1 is not finite"),
    ("zero-length segment", [Wire(np.array([[0, 0, 0], [0, 0, 1], [0, 0, 1]]), 1e-3, 7)],
     r"wire 7: segment 1 has zero length at \[0. 0. 1.\]"),
    ("shorter than its radius", [straight((0, 0, 0), (0, 0, 0.01), 4, 5e-3, tag=8)],
     "wire 8: segment 0 .* shorter"),
    ("collinear overlap", [straight((0, 0, 0), (0, 0, 1), tag=1), straight((0, 0, 0.6), (0, 0, 1.6), tag=2)],
     "wires 1 and 2 cross or overlap"),
    ("crossing", [straight((-1, 0, 0), (1, 0.0, 0), 3, tag=1), straight((0, -1, 0.0005), (0, 1, 0.0005), 3, tag=2)],
     "wires 1 and 2 cross or overlap"),
    ("end on a segment's middle", [straight((-1, 0, 0), (1, 0, 0), 3, tag=1), straight((0.1, 0, 0), (0.1, 0, 1), tag=2)],
     "wire end of wire 2 touches wire 1 away from a segment end"),
    ("folded back at a node", [straight((0, 0, 0), (0, 0, 1), tag=1), straight((0, 0, 1), (0, 0.0001, 0.3), tag=2)],
     "wires 1 and 2 (cross or )?overlap"),
    ("ends almost meeting", [straight((0, 0, 0), (1, 0, 0), tag=1), straight((1.0015, 0, 0), (2, 0, 0), tag=2)],
     "ends of wires 1 and 2 lie 0.0015 m apart .* too far apart to join"),
    ("duplicate wire", [straight((0, 0, 0), (0, 0, 1), 1, tag=1), straight((0, 0, 1), (0, 0, 0), 1, tag=2)],
     "wires 1 and 2 share both ends"),
]


@pytest.mark.parametrize("wires, message", [case[1:] for case in BAD_STRUCTURES],
                         ids=[case[0] for case in BAD_STRUCTURES])
def test_bad_structures_are_refused_naming_the_wire(wires, message):
    with pytest.raises(GeometryError, match=message):
        build_structure(wires)


def test_a_wire_below_a_connected_ground_is_refused():
    with pytest.raises(GeometryError, match="wire 2: .*below the ground plane"):
        build_structure([straight((0, 0, 0), (0, 0, 1), tag=1), straight((0, 0, 0), (1, 0, -0.2), tag=2)],
                        grounded=True)


def test_an_empty_structure_is_refused():
    with pytest.raises(GeometryError, match="at least one wire"):
        build_structure([])


@pytest.mark.parametrize("starts, ends, radius, message", [
    ([[0, 0, -0.25]], [[0, 0, 0.25]], -1e-3, "radius must be positive"),
    ([[0, 0, -0.25]], [[0, 0, 0.25]], float("nan"), "radius must be positive"),
    ([[0, 0, 0.25]], [[0, 0, 0.25]], 1e-3, "wire 0: zero-length"),
    ([[0, 0, 0]], [[0, 0, np.inf]], 1e-3, "wire 0: zero-length or non-finite"),
    ([[0, 0, -0.25]], [[0, 0, 0.25]], 0.1, "shorter than the radius"),
    ([[0, 0, -0.25], [0, 0, -0.25]], [[0, 0, 0.25], [0, 0, 0.25]], 1e-3, "wires 0 and 1"),
    ([[0, 0, -0.25], [0, 0, 0.25]], [[0, 0, 0.25], [0, 0, 0.75]], 1e-3, "wires 0 and 1 touch at"),
    ([[0, 0, -0.25], [-0.1, 0, 0]], [[0, 0, 0.25], [0.1, 0, 0]], 1e-3, "wires 0 and 1 cross or overlap"),
    ([[0, 0, -0.25], [0.0015, 0, -0.25]], [[0, 0, 0.25], [0.0015, 0, 0.25]], 1e-3, "overlap"),
])
def test_straight_wires_refuse_what_their_isolated_bases_cannot_carry(starts, ends, radius, message):
    with pytest.raises(ValueError, match=message):
        StraightWires(starts, ends, 11, radius)


def test_segments_shorter_than_a_diameter_on_a_straight_run_are_accepted():
    # Segments two apart lie one segment length (1.66 radii) apart, within the
    # sum of their radii, and are no overlap: the segment between joins them.
    wires = StraightWires.dipole(0.5, 301, 1e-3)
    assert wires.n_seg == 301
    structure = build_structure([Wire.straight((0, 0, -0.25), (0, 0, 0.25), 301, 1e-3, tag=1)])
    assert len(structure.free_ends) == 2
