"""Hierarchical matrix (H-matrix) of the B-spline Galerkin impedance matrix
of many straight wires, on the module's fused block kernels: the cluster
tree and block partition, ACA of the far blocks, translation reuse (an
option), and the assembled operator."""

from .aca import aca_batched, aca_partial_pivoting, recompress
from .blocks import BlockSide, DenseBlock, LowRankBlock, assemble_block, block_side, dense_block
from .operator import HMatrix, assemble_blocks, assemble_hmatrix, dense_matrix, partitioned_matrix
from .reuse import translation_keys
from .tree import BlockSpec, Cluster, ClusterTree, block_partition, build_cluster_tree

__all__ = ["BlockSide", "BlockSpec", "Cluster", "ClusterTree", "DenseBlock", "HMatrix", "LowRankBlock",
           "aca_batched", "aca_partial_pivoting", "assemble_block", "assemble_blocks", "assemble_hmatrix",
           "block_partition", "block_side", "build_cluster_tree", "dense_block", "dense_matrix", "partitioned_matrix",
           "recompress", "translation_keys"]
