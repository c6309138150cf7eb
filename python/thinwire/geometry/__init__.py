"""Wire geometry: wires as chains of straight segments, structures of wires
joined at nodes, straight uniform wire structures, planar arrays."""

from ..lazy import lazy_names

# The public names and the module of each, imported on first use: the deck
# reader needs `Wire` alone, without the structure builder's SciPy.
_API = {
    "PlanarArray": "array",
    "StraightWires": "straight",
    "straight_wire": "straight",
    "tilted_wire_ends": "straight",
    "unit_tangents": "straight",
    "GeometryError": "structure",
    "Structure": "structure",
    "build_structure": "structure",
    "Wire": "wire",
}

__all__ = sorted(_API)

__getattr__, __dir__ = lazy_names(__name__, _API)
