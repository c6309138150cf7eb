"""Wire geometry: wires as chains of straight segments, structures of wires
joined at nodes, straight uniform wire structures, planar arrays."""

import importlib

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


def __getattr__(name):
    module = _API.get(name)
    if module is None:
        raise AttributeError(f"module 'thinwire.geometry' has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
