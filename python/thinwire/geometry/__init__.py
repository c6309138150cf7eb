"""Wire geometry: wires as chains of straight segments, straight uniform
wire structures, planar arrays."""

from .array import PlanarArray
from .straight import StraightWires, straight_wire, tilted_wire_ends, unit_tangents
from .wire import Wire

__all__ = ["PlanarArray", "StraightWires", "Wire", "straight_wire", "tilted_wire_ends", "unit_tangents"]
