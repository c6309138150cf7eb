"""Far fields of B-spline currents: the radiation vector and pattern cuts,
over the ground too (the image's field by the Fresnel coefficients)."""

import dataclasses

import numpy as np

from .ground.images import image_tangents, mirror
from .ground.reflection import fresnel_coefficients
from .quadrature import gauss_legendre_01


def radiation_vector(problem, currents, directions, n_qp=3):
    """N(r) = sum over segments of t_s int I(u) exp(j k r . x(u)) du, by a
    Gauss rule on every segment: the far field is E ~ -j omega mu/(4 pi r) N
    transverse to r.  directions: (n_dir, 3) unit vectors."""
    t, w = gauss_legendre_01(n_qp)
    h = np.linalg.norm(problem.seg_r - problem.seg_l, axis=1)
    u = h[:, None] * t[None, :]
    node_current = np.zeros((len(h), n_qp), complex)
    powers = u[problem.support][..., None] ** np.arange(problem.D + 1)  # (n_b, slots, n_qp, D+1)
    pieces = np.einsum("bsqp,bsp->bsq", powers, problem.polys) * currents[:, None, None]
    np.add.at(node_current, problem.support, pieces)
    points = problem.seg_l[:, None, :] + t[None, :, None] * (problem.seg_r - problem.seg_l)[:, None, :]
    weighted = node_current * (h[:, None] * w[None, :])
    N = np.zeros((len(directions), 3), complex)
    for chunk in range(0, len(directions), 16):
        d = directions[chunk:chunk + 16]
        phase = np.exp(1j * problem.k * np.einsum("dc,sqc->dsq", d, points))
        N[chunk:chunk + 16] = np.einsum("dsq,sq,sc->dc", phase, weighted, problem.tangent)
    return N


def pattern_cut(problem, currents, phi_deg=0.0, n_theta=361):
    """Power pattern (dB, normalised) against theta in -90..90 degrees in the
    plane phi; over a ground the reflected wave adds rho_v times the image's
    theta field and -rho_h times its phi field (both 1 over a perfect ground)."""
    theta = np.linspace(-90.0, 90.0, n_theta)
    th, ph = np.radians(theta), np.radians(phi_deg)
    r = np.column_stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)])
    th_hat = np.column_stack([np.cos(th) * np.cos(ph), np.cos(th) * np.sin(ph), -np.sin(th)])
    ph_hat = np.tile([-np.sin(ph), np.cos(ph), 0.0], (n_theta, 1))
    N = radiation_vector(problem, currents, r)
    E_th, E_ph = np.sum(N * th_hat, axis=1), np.sum(N * ph_hat, axis=1)
    if problem.has_ground:
        image = dataclasses.replace(problem, seg_l=mirror(problem.seg_l), seg_r=mirror(problem.seg_r),
                                    tangent=image_tangents(problem.tangent))
        N_img = radiation_vector(image, currents, r)
        rho_v, rho_h = ((1.0, -1.0) if problem.perfect_ground
                        else fresnel_coefficients(np.abs(np.cos(th)), problem.eps_t))
        E_th += rho_v * np.sum(N_img * th_hat, axis=1)
        E_ph += -rho_h * np.sum(N_img * ph_hat, axis=1)
    power = np.abs(E_th) ** 2 + np.abs(E_ph) ** 2
    return theta, 10 * np.log10(np.maximum(power / power.max(), 1e-12))
