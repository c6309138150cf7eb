"""Dense Galerkin impedance matrices of straight uniform wires on the
module's moment and assembly kernels."""

import numpy as np

import _accelerators as acc

from .bases.bspline import wires_basis
from .constants import C0, EPS0, MU0
from .geometry.straight import StraightWires, unit_tangents
from .moments import wire_moments
from .timing import timed


def tangent_dots(seg_l, seg_r):
    """t_m . t_n of every segment pair."""
    t = unit_tangents(seg_l, seg_r)
    return t @ t.T


def galerkin_matrix(wires, k, D, n_qp=8, n_near=2, timer=None, cancel_flag=0, omega=None):
    """Z of a StraightWires structure in free space at wavenumber k, or one
    matrix per wavenumber (leading axis) when k is an array: the moment
    tensor, then the Galerkin assembly of each wavenumber.  omega, the
    angular frequencies, default to k c0 (a sweep passes the ones it has)."""
    J, seg_l, seg_r = wire_moments(wires, k, D, n_qp, n_near, timer, cancel_flag)
    support, polys, _, _ = wires_basis(wires, D)
    td_all = tangent_dots(seg_l, seg_r)
    k_array = np.atleast_1d(np.asarray(k, dtype=float))
    J = J.reshape((len(k_array),) + J.shape[-4:])
    Z = np.empty((len(k_array), len(support), len(support)), complex)
    omega = k_array * C0 if omega is None else np.atleast_1d(omega)
    for i, w in enumerate(omega):
        with timed(timer, "assemble_Z_bspline"):
            Z[i] = acc.assemble_Z_bspline(J[i], support, polys, td_all, w, EPS0, MU0, D, cancel_flag)
    return Z if np.ndim(k) == 1 else Z[0]


def wire_self_matrix(n_seg, length, radius, wavelength, D, n_qp, timer=None):
    """The free-space Galerkin matrix of one straight wire with itself
    (independent of where it lies or points)."""
    return galerkin_matrix(StraightWires.dipole(length, n_seg, radius), 2 * np.pi / wavelength, D, n_qp,
                           timer=timer)
