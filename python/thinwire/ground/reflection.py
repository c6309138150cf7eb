"""Reflection coefficients of a finite ground: the Fresnel coefficients at
the specular angle of a pair, and the plane of incidence they act in.

Over a finite ground the part of an image current perpendicular to the plane
of incidence is scaled by -rho_h, the rest by rho_v, and its charge by
-rho_v (docs/driver-physics.md derives it)."""

import numpy as np

import _accelerators as acc

from ..constants import C0, EPS0, MU0
from ..geometry.straight import unit_tangents
from ..quadrature import gauss_legendre_01
from ..timing import timed
from .images import image_geometry


def fresnel_coefficients(cos_theta, eps_t):
    """(rho_v, rho_h) at incidence cos_theta from the normal, relative
    complex permittivity eps_t."""
    root = np.sqrt(eps_t - (1 - cos_theta * cos_theta) + 0j)
    return (cos_theta * eps_t - root) / (cos_theta * eps_t + root), (cos_theta - root) / (cos_theta + root)


def plane_of_incidence(d):
    """(cos_theta, p_x, p_y) of separations d (..., 3) from an image to an
    observer: the cosine of the specular angle from the vertical and the
    horizontal unit vector normal to the plane of incidence (the x axis for
    a vertical separation)."""
    R = np.linalg.norm(d, axis=-1)
    cos_theta = d[..., 2] / np.maximum(R, 1e-30)
    rho = np.hypot(d[..., 0], d[..., 1])
    flat = rho <= 1e-30
    safe = np.where(flat, 1.0, rho)
    return cos_theta, np.where(flat, 1.0, -d[..., 1] / safe), np.where(flat, 0.0, d[..., 0] / safe)


def fresnel_weights(seg_l, seg_r, img_l, img_r, t_img, eps_t):
    """Per segment pair (m, image n): the A-term weight
    w_A = rho_v (t_m.t_img - P) - rho_h P, P = (t_m.p)(t_img.p), and rho_v,
    at the specular angle of the two midpoints."""
    t = unit_tangents(seg_l, seg_r)
    d = 0.5 * (seg_l + seg_r)[:, None, :] - 0.5 * (img_l + img_r)[None, :, :]
    c, px, py = plane_of_incidence(d)
    rho_v, rho_h = fresnel_coefficients(c, eps_t)
    tt = t @ t_img.T
    P = (t[:, None, 0] * px + t[:, None, 1] * py) * (t_img[None, :, 0] * px + t_img[None, :, 1] * py)
    return rho_v * (tt - P) - rho_h * P, rho_v


def reflection_ground_matrix(seg_l, seg_r, support, polys, radius, wavelength, D, eps_t, n_qp=8,
                             method="weighted", timer=None):
    """Ground part of Z by reflection coefficients: 'weighted' forms the
    image moments and calls the weighted assembly, 'block' the fused
    reflection block over all bases."""
    k = 2 * np.pi / wavelength
    omega = k * C0
    gl_t, gl_w = gauss_legendre_01(n_qp)
    img_l, img_r, t, t_img = image_geometry(seg_l, seg_r)
    if method == "weighted":
        with timed(timer, "seg_seg_full_moments_bspline (images)"):
            J_img = acc.seg_seg_full_moments_bspline(seg_l, seg_r, img_l, img_r, radius**2, k, D, gl_t, gl_w)
        wA, rho_v = fresnel_weights(seg_l, seg_r, img_l, img_r, t_img, eps_t)
        with timed(timer, "assemble_Z_bspline_weighted"):
            return acc.assemble_Z_bspline_weighted(J_img, support, polys, wA, -rho_v, omega, EPS0, MU0, D)
    with timed(timer, "bspline_assemble_offedge_block_refl"):
        return acc.bspline_assemble_offedge_block_refl(
            support, polys, seg_l, seg_r, t, support, polys, img_l, img_r, t_img,
            radius**2, k, omega, EPS0, MU0, D, gl_t, gl_w, complex(eps_t), 0j, -1 + 0j)
