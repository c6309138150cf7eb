"""A horizontal B-spline dipole above a finite ground treated by reflection
coefficients: the free-space matrix plus the field of the image segments,
weighted per segment pair by the Fresnel coefficients at the pair's specular
angle (see README.md in this folder for the formulas).

The image of segment n is its mirror in the ground plane z = 0, with the
same local coordinate u (mirrored end points).  Over a perfect conductor the
image carries the current f(u) along t_img = (-t_x, -t_y, t_z) and the
opposite charge; over a finite ground the part of the current perpendicular
to the plane of incidence is scaled by -rho_h, the rest by rho_v, and the
charge by -rho_v."""

import numpy as np

import _accelerators as acc

from .bspline import (C0, EPS0, MU0, bspline_wire_basis, gauss_legendre_01, straight_edge_moments,
                      tangent_dots, to_arc_length)
from .timing import timed


def mirror(points):
    return points * np.array([1.0, 1.0, -1.0])


def image_tangents(seg_l, seg_r):
    """Direction of the image current of a perfect ground: horizontal parts reversed."""
    t = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    return t * np.array([-1.0, -1.0, 1.0])


def fresnel_weights(seg_l, seg_r, img_l, img_r, t_img, eps_t):
    """Per segment pair (m, image n): the A-term weight
    w_A = rho_v (t_m.t_img - P) - rho_h P, P = (t_m.p)(t_img.p), and rho_v,
    at the specular angle of the two midpoints (p: horizontal unit vector
    normal to the plane of incidence)."""
    t = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    d = 0.5 * (seg_l + seg_r)[:, None, :] - 0.5 * (img_l + img_r)[None, :, :]
    R = np.linalg.norm(d, axis=2)
    c = d[..., 2] / np.maximum(R, 1e-30)
    rho = np.hypot(d[..., 0], d[..., 1])
    flat = rho <= 1e-30
    safe = np.where(flat, 1.0, rho)
    px, py = np.where(flat, 1.0, -d[..., 1] / safe), np.where(flat, 0.0, d[..., 0] / safe)
    root = np.sqrt(eps_t - (1 - c * c) + 0j)
    rho_v = (c * eps_t - root) / (c * eps_t + root)
    rho_h = (c - root) / (c + root)
    tt = t @ t_img.T
    P = (t[:, None, 0] * px + t[:, None, 1] * py) * (t_img[None, :, 0] * px + t_img[None, :, 1] * py)
    return rho_v * (tt - P) - rho_h * P, rho_v


def dipole_ends(length, height, tilt_deg=0.0):
    """End points of a straight wire centred at z = height in the xz plane,
    tilted up from the horizontal x axis by tilt_deg."""
    direction = np.array([np.cos(np.radians(tilt_deg)), 0.0, np.sin(np.radians(tilt_deg))])
    centre = np.array([0.0, 0.0, height])
    return centre - 0.5 * length * direction, centre + 0.5 * length * direction


def horizontal_dipole(n_seg, length, radius, height, wavelength, D, tilt_deg=0.0):
    """Segments of a wire along x at z = height (or tilted in the xz plane), and its B-spline basis."""
    start, end = dipole_ends(length, height, tilt_deg)
    t = np.linspace(0.0, 1.0, n_seg + 1)[:, None]
    ends = start + t * (end - start)
    seg_l, seg_r = ends[:-1].copy(), ends[1:].copy()
    support, polys_unit, spline = bspline_wire_basis(n_seg, D)
    return seg_l, seg_r, support, to_arc_length(polys_unit, length / n_seg), spline


def free_space_matrix(n_seg, length, radius, wavelength, D, n_qp, timer):
    """The free-space Galerkin matrix of a straight wire (independent of where it lies)."""
    k = 2 * np.pi / wavelength
    J, seg_l, seg_r = straight_edge_moments(n_seg, length, radius, k, D, n_qp, timer=timer)
    support, polys_unit, _ = bspline_wire_basis(n_seg, D)
    polys = to_arc_length(polys_unit, length / n_seg)
    with timed(timer, "assemble_Z_bspline"):
        return acc.assemble_Z_bspline(J, support, polys, tangent_dots(seg_l, seg_r), k * C0,
                                      EPS0, MU0, D)


def reflection_ground_matrix(seg_l, seg_r, support, polys, radius, wavelength, D, eps_t, n_qp=8,
                             method="weighted", timer=None):
    """Ground part of Z by reflection coefficients: 'weighted' forms the
    image moments and calls the weighted assembly, 'block' the fused
    reflection block over all bases."""
    k = 2 * np.pi / wavelength
    omega = k * C0
    gl_t, gl_w = gauss_legendre_01(n_qp)
    img_l, img_r = mirror(seg_l), mirror(seg_r)
    t_img = image_tangents(seg_l, seg_r)
    if method == "weighted":
        with timed(timer, "seg_seg_full_moments_bspline (images)"):
            J_img = acc.seg_seg_full_moments_bspline(seg_l, seg_r, img_l, img_r, radius**2, k, D, gl_t, gl_w)
        wA, rho_v = fresnel_weights(seg_l, seg_r, img_l, img_r, t_img, eps_t)
        with timed(timer, "assemble_Z_bspline_weighted"):
            return acc.assemble_Z_bspline_weighted(J_img, support, polys, wA, -rho_v, omega, EPS0, MU0, D)
    t = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    with timed(timer, "bspline_assemble_offedge_block_refl"):
        return acc.bspline_assemble_offedge_block_refl(
            support, polys, seg_l, seg_r, t, support, polys, img_l, img_r, t_img,
            radius**2, k, omega, EPS0, MU0, D, gl_t, gl_w, complex(eps_t), 0j, -1 + 0j)


def input_impedance(Z, spline, n_seg, timer=None):
    """Delta gap on the centre knot: V_i = B_i(feed), Z_in = 1 / (V . I)."""
    V = spline(float(n_seg // 2))[0].astype(complex)
    with timed(timer, f"np.linalg.solve ({len(V)}x{len(V)})"):
        current = np.linalg.solve(Z, V)
    return 1.0 / (V @ current)


def horizontal_dipole_impedance(n_seg, length, radius, height, wavelength, eps_t, D=2, n_qp=8,
                                method="weighted", timer=None):
    """Input impedance of the centre-fed horizontal dipole over the reflection-coefficient ground."""
    seg_l, seg_r, support, polys, spline = horizontal_dipole(n_seg, length, radius, height, wavelength, D)
    Z = free_space_matrix(n_seg, length, radius, wavelength, D, n_qp, timer)
    Z = Z + reflection_ground_matrix(seg_l, seg_r, support, polys, radius, wavelength, D, eps_t, n_qp,
                                     method, timer)
    return input_impedance(Z, spline, n_seg, timer)
