"""Wire geometry: wires as chains of straight segments, structures of wires
joined at nodes."""

from .structure import GeometryError, Structure, build_structure
from .wire import Wire

__all__ = ["GeometryError", "Structure", "Wire", "build_structure"]
