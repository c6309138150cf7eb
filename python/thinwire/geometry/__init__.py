"""Wire geometry: wires as chains of straight segments, structures of wires
joined at nodes, straight uniform wire structures, planar arrays."""

from .array import PlanarArray
from .straight import StraightWires, straight_wire, tilted_wire_ends, unit_tangents
from .structure import GeometryError, Structure, build_structure
from .wire import Wire

__all__ = ["GeometryError", "PlanarArray", "StraightWires", "Structure", "Wire", "build_structure",
           "straight_wire", "tilted_wire_ends", "unit_tangents"]
