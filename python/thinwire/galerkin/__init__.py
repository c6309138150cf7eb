"""The B-spline Galerkin method on general wire structures: bases through
bends, junctions, radius steps and ground connections (`basis`), near-pair
moments of touching segments at any angle (`near`), the impedance matrix
with grounds (`matrix`), gaps, loads and results (`solution`), and the
t log t junction enrichment with its convergence study (`enrichment`)."""

from .basis import StructureBasis, structure_basis, structure_chains
from .matrix import free_space_matrix, ground_matrix, moment_tensor
from .solution import Conductivity, Gap, KnotLoad, Solution, parallel_rlc, solve

__all__ = ["Conductivity", "Gap", "KnotLoad", "Solution", "StructureBasis", "free_space_matrix",
           "ground_matrix", "moment_tensor", "parallel_rlc", "solve", "structure_basis", "structure_chains"]
