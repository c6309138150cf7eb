"""Translation reuse: blocks whose geometry is a translate of another
block's (identical elements of an array at the same relative position) are
equal, so only one of each class is assembled."""

import hashlib

import numpy as np


def translation_keys(problem, block_specs):
    """Equal keys for blocks whose rows and columns are the same bases moved
    by one common translation (horizontal only over a ground, whose images
    depend on the height).  Positions are compared on a grid of 1e-9
    wavelengths; same-wire pairs must fall on the same entries.

    A key is made of the shapes of the block's two clusters (the bases of a
    cluster relative to its first basis, with its wires in order of first
    appearance: worked out once per cluster), the offset of the columns'
    first basis from the rows' (and the rows' height over a ground), and
    which wires the two clusters share."""
    anchor = problem.seg_l[problem.support[:, 0]]
    shape_rows = np.concatenate([
        (problem.seg_l[problem.support] - anchor[:, None]).reshape(problem.n_bases, -1),
        (problem.seg_r[problem.support] - anchor[:, None]).reshape(problem.n_bases, -1),
        problem.polys.reshape(problem.n_bases, -1)], axis=1)
    scale = 2 * np.pi / problem.k * 1e-9
    # A label per distinct shape on the grid, in order of first appearance,
    # each row's bytes the dictionary key (+ 0.0 turns -0 into 0).
    grid_rows = np.ascontiguousarray(np.round(shape_rows / scale) + 0.0)
    row_bytes = grid_rows.view(np.dtype((np.void, grid_rows.strides[0]))).ravel().tolist()
    labels = {}
    basis_shape = np.array([labels.setdefault(row, len(labels)) for row in row_bytes])

    clusters = {}

    def cluster(bases):
        """(shape digest, {wire: order of first appearance}, wires in that order) of a cluster."""
        known = bases.tobytes()
        if known not in clusters:
            wires = problem.basis_wire[bases]
            _, first, label = np.unique(wires, return_index=True, return_inverse=True)
            digest = hashlib.blake2b(digest_size=16)
            for part in (basis_shape[bases], np.round((anchor[bases] - anchor[bases[0]]) / scale),
                         np.argsort(np.argsort(first))[label]):
                digest.update(np.ascontiguousarray(part, dtype=np.float64).tobytes())
            in_order = wires[np.sort(first)].tolist()
            clusters[known] = (digest.digest(), {wire: i for i, wire in enumerate(in_order)}, in_order)
        return clusters[known]

    rows_first = anchor[[block_spec.rows[0] for block_spec in block_specs]]
    cols_first = anchor[[block_spec.cols[0] for block_spec in block_specs]]
    # Over a ground heights count: vertical positions from the ground plane.
    ref = rows_first.copy()
    height = np.zeros(len(block_specs))
    if problem.has_ground:
        ref[:, 2] = 0.0
        height = np.round(rows_first[:, 2] / scale)
    offsets = np.round((cols_first - ref) / scale)
    keys = []
    for block_spec, h, offset in zip(block_specs, height.tolist(), offsets.tolist()):
        row_shape, row_wires, _ = cluster(block_spec.rows)
        col_shape, _, col_wires = cluster(block_spec.cols)
        shared_wires = tuple(row_wires.get(wire, -1) for wire in col_wires)
        keys.append((block_spec.admissible, row_shape, col_shape, h, tuple(offset), shared_wires))
    return keys
