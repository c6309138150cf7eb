"""NEC-2's three-term sinusoidal method on the module's field tables: wire
structures with bends, junctions, radius steps and ground connections, with
voltage sources, plane waves and loads."""

from .basis import node_conditions
from .farfield import far_field, sphere_power
from .ground import fresnel_coefficients
from .loads import FixedImpedance, ParallelRLC, SeriesRLC, WireConductivity
from .matrix import field_tables
from .solution import Solution, solve, system
from .sources import PlaneWave, VoltageSource, applied_field

__all__ = ["FixedImpedance", "ParallelRLC", "PlaneWave", "SeriesRLC", "Solution", "VoltageSource",
           "WireConductivity", "applied_field", "far_field", "field_tables", "fresnel_coefficients",
           "node_conditions", "solve", "sphere_power", "system"]
