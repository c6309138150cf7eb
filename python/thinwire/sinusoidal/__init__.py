"""NEC-2's three-term sinusoidal method on the module's field tables: wire
structures with bends, junctions, radius steps and ground connections, with
voltage sources, plane waves, loads and two-port networks between segments
(`networks`).

The stages: `node_conditions` (2N local rows over the 3N segment coefficients),
`field_tables` (N match rows), `system` (both, with loads and the applied
field), `solve` (-> `Solution`: currents, impedances, power budget, far field,
gain, cross-section).  The 3N unknowns with 2N condition rows span exactly the
currents of NEC-2's N basis functions, each of which already meets every
node's conditions, so the solution is NEC-2's without building the basis
functions junction by junction; the price is a 3N dense solve.

`dipole` keeps the straight dipole of the demo in its own short form.

Grounds: free space, a perfect ground by images, a finite ground by
reflection-coefficient images.  A Sommerfeld ground is not offered on this
path: the tables hold only direct and image fields."""

from .basis import node_conditions
from .farfield import far_field, sphere_power
from .ground import fresnel_coefficients
from .loads import FixedImpedance, ParallelRLC, SeriesRLC, WireConductivity
from .matrix import field_tables
from .networks import TransmissionLine, TwoPortNetwork
from .solution import Solution, solve, system
from .sources import PlaneWave, VoltageSource, applied_field

__all__ = ["FixedImpedance", "ParallelRLC", "PlaneWave", "SeriesRLC", "Solution", "TransmissionLine",
           "TwoPortNetwork", "VoltageSource", "WireConductivity", "applied_field", "far_field", "field_tables", "fresnel_coefficients",
           "node_conditions", "solve", "sphere_power", "system"]
