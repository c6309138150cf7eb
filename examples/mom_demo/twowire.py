"""Two parallel B-spline wires: the dense Galerkin matrix of the pair, and its
off-diagonal block (wire 1's bases tested against wire 2's) assembled by the
fused off-edge kernel, the way an H-matrix / adaptive-cross-approximation
solver asks for it: whole, or one row or column at a time."""

import numpy as np

import _accelerators as acc

from .bspline import (C0, EPS0, MU0, bspline_wire_basis, gauss_legendre_01, node_tables, tangent_dots,
                      to_arc_length)
from .timing import timed


class TwoWires:
    """Wire 1 along z through the origin, wire 2 parallel at x = spacing;
    n_seg segments each, D-degree B-splines vanishing at the wire ends."""

    def __init__(self, n_seg, length, spacing, radius, wavelength=1.0, D=2, n_qp=8):
        self.D, self.radius, self.n_qp = D, radius, n_qp
        self.k = 2 * np.pi / wavelength
        self.omega = self.k * C0
        z = np.linspace(-0.5 * length, 0.5 * length, n_seg + 1)
        ends = [np.stack([np.full(n_seg + 1, x), np.zeros(n_seg + 1), z], axis=1) for x in (0.0, spacing)]
        self.seg_l = [e[:-1].copy() for e in ends]
        self.seg_r = [e[1:].copy() for e in ends]
        self.tangent = [(r - l) / np.linalg.norm(r - l, axis=1)[:, None] for l, r in zip(self.seg_l, self.seg_r)]
        support, polys_unit, self.spline = bspline_wire_basis(n_seg, D)
        self.support = support
        self.polys = to_arc_length(polys_unit, length / n_seg)
        self.n_seg, self.n_basis = n_seg, len(support)
        self.gl_t, self.gl_w = gauss_legendre_01(n_qp)

    def dense_matrix(self, timer=None):
        """Z of both wires by the moment tensor and the assembly; the same-wire
        near pairs take the static closed form plus the regular part."""
        seg_l, seg_r = np.concatenate(self.seg_l), np.concatenate(self.seg_r)
        a2, D = self.radius**2, self.D
        with timed(timer, "seg_seg_full_moments_bspline"):
            J = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, a2, self.k, D, self.gl_t, self.gl_w)
        h = np.linalg.norm(self.seg_r[0][0] - self.seg_l[0][0])
        with timed(timer, "seg_seg_static_moments_bspline_uniform"):
            static = acc.seg_seg_static_moments_bspline_uniform(h, self.radius, self.n_seg, D)
        for w in range(2):
            points, wu_pow = node_tables(self.seg_l[w], self.seg_r[w], self.gl_t, self.gl_w, D)
            flat = points.reshape(-1, 3)
            R = np.sqrt(a2 + np.sum((flat[:, None, :] - flat[None, :, :]) ** 2, axis=-1))
            with timed(timer, "seg_seg_reg_moments_bspline_swept"):
                J_reg = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, [self.k])[0]
            base = w * self.n_seg
            for offset in range(-2, 3):
                rows = np.arange(max(0, -offset), min(self.n_seg, self.n_seg - offset))
                F = static[:, :, max(0, -offset), max(0, -offset) + offset]
                J[:, :, base + rows, base + rows + offset] = F[:, :, None] + J_reg[:, :, rows, rows + offset]
        support = np.concatenate([self.support, self.support + self.n_seg])
        polys = np.concatenate([self.polys, self.polys])
        with timed(timer, "assemble_Z_bspline"):
            return acc.assemble_Z_bspline(J, support, polys, tangent_dots(seg_l, seg_r), self.omega, EPS0, MU0,
                                          self.D)

    def block(self, rows=None, cols=None, timer=None, label="bspline_assemble_offedge_block"):
        """Z[rows of wire 1, cols of wire 2] by the fused kernel: each side
        passes the union of the segments its bases touch and local support maps."""
        rows = np.arange(self.n_basis) if rows is None else np.atleast_1d(rows)
        cols = np.arange(self.n_basis) if cols is None else np.atleast_1d(cols)
        sides = []
        for wire, picks in ((0, rows), (1, cols)):
            segs, local = np.unique(self.support[picks], return_inverse=True)
            sides += [local.reshape(len(picks), -1), self.polys[picks], self.seg_l[wire][segs],
                      self.seg_r[wire][segs], self.tangent[wire][segs]]
        with timed(timer, label):
            return acc.bspline_assemble_offedge_block(*sides, self.radius**2, self.k, self.omega, EPS0, MU0,
                                                      self.D, self.gl_t, self.gl_w)

    def aca(self, tol=1e-6, timer=None):
        """Adaptive cross approximation with partial pivoting of the
        off-diagonal block, sampling single rows and columns by the fused
        kernel: returns U (n, r), V (r, n) with block ~ U @ V."""
        n_rows, n_cols = self.n_basis, self.n_basis
        U, V, used_rows = [], [], set()
        i, norm2 = 0, 0.0
        for _ in range(min(n_rows, n_cols)):
            used_rows.add(i)
            row = self.block(rows=i, timer=timer, label="bspline_assemble_offedge_block (ACA rows)")[0]
            row = row - sum(u[i] * v for u, v in zip(U, V))
            j = int(np.argmax(np.abs(row)))
            if abs(row[j]) == 0:
                break
            v = row / row[j]
            col = self.block(cols=j, timer=timer, label="bspline_assemble_offedge_block (ACA columns)")[:, 0]
            u = col - sum(uu * vv[j] for uu, vv in zip(U, V))
            norm2 += np.vdot(u, u).real * np.vdot(v, v).real
            U.append(u)
            V.append(v)
            if np.linalg.norm(u) * np.linalg.norm(v) <= tol * np.sqrt(norm2):
                break
            candidates = np.abs(u).copy()
            candidates[list(used_rows)] = -1
            i = int(np.argmax(candidates))
        return np.array(U).T, np.array(V)

    def impedances(self, Z, timer=None):
        """Self and mutual impedance of the two centre-fed dipoles (delta gaps on the centre knots)."""
        V1 = self.spline(float(self.n_seg // 2))[0].astype(complex)
        zero = np.zeros_like(V1)
        rhs = np.stack([np.concatenate([V1, zero]), np.concatenate([zero, V1])], axis=1)
        with timed(timer, f"np.linalg.solve ({len(Z)}x{len(Z)})"):
            currents = np.linalg.solve(Z, rhs)
        Y = rhs.T @ currents  # port admittance matrix
        Zp = np.linalg.inv(Y)
        return Zp[0, 0], Zp[0, 1]


