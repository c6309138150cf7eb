"""Far field of the three-term currents: E r exp(jkr) over (theta, phi), with
the image of a ground weighted by its reflection coefficients."""

import numpy as np

from ..constants import ETA_NEC
from .ground import IMAGE_TERM_SIGN, fresnel_coefficients, image_segments
from .sources import direction_frame


def _sin_over(x, h):
    """sin(x h)/x, h at x = 0."""
    return h * np.sinc(x * h / np.pi)


def term_radiation_integrals(k, alpha, h):
    """int_{-h}^{h} f(s) exp(j alpha s) ds for f = 1, sin ks, cos ks, stacked
    on the last axis (closed forms of the product-to-sum identities)."""
    minus, plus = _sin_over(k - alpha, h), _sin_over(k + alpha, h)
    return np.stack([2 * _sin_over(alpha, h), 1j * (minus - plus), minus + plus], axis=-1)


def _radiation_vector(k, r_hat, centres, tangents, half, coefficients):
    """sum_n t_n exp(jk r_hat.c_n) int I_n(s) exp(jk r_hat.t_n s) ds, shape (..., 3)."""
    alpha = k * (r_hat @ tangents.T)
    integrals = term_radiation_integrals(k, alpha, half)
    weight = np.exp(1j * k * (r_hat @ centres.T)) * np.einsum("...nt,nt->...n", integrals, coefficients)
    return weight @ tangents


def far_field(structure, coefficients, k, theta, phi, ground=None):
    """(E_theta, E_phi) times r exp(jkr) (volts) at angles theta, phi (radians,
    broadcast): E = -j eta k/(4 pi) r_hat x (r_hat x N) of the radiation vector
    N.  Over a ground the image currents add, their theta part times R_v and
    their phi part times -R_h (the perfect ground's R_v = 1, R_h = -1); below
    the horizon the field is zero."""
    r_hat, theta_hat, phi_hat = direction_frame(theta, phi)
    half = 0.5 * structure.length
    direct = _radiation_vector(k, r_hat, structure.centre, structure.tangent, half, coefficients)
    scale = -1j * ETA_NEC * k / (4 * np.pi)
    e_theta = scale * np.einsum("...i,...i->...", direct, theta_hat)
    e_phi = scale * np.einsum("...i,...i->...", direct, phi_hat)
    if ground is None:
        return e_theta, e_phi
    img_c, img_t = image_segments(structure.centre, structure.tangent)
    image = _radiation_vector(k, r_hat, img_c, img_t, half, coefficients * IMAGE_TERM_SIGN)
    i_theta = scale * np.einsum("...i,...i->...", image, theta_hat)
    i_phi = scale * np.einsum("...i,...i->...", image, phi_hat)
    if ground == "perfect":
        r_v, r_h = 1.0, -1.0
    else:
        r_v, r_h = fresnel_coefficients(np.maximum(r_hat[..., 2], 0.0), ground)
    above = r_hat[..., 2] >= 0
    return (np.where(above, e_theta + r_v * i_theta, 0.0),
            np.where(above, e_phi - r_h * i_phi, 0.0))


def radiation_intensity(e_theta, e_phi):
    """U = |E r|^2 / (2 eta), watts per steradian."""
    return (np.abs(e_theta) ** 2 + np.abs(e_phi) ** 2) / (2 * ETA_NEC)


def sphere_power(structure, coefficients, k, n_theta=64, n_phi=72, ground=None):
    """Power through a large sphere (upper hemisphere over a ground): Gauss-
    Legendre in cos(theta), the trapezoid rule (exact for trigonometric
    polynomials) in phi."""
    x, w = np.polynomial.legendre.leggauss(n_theta)
    if ground is not None:  # cos(theta) over [0, 1]
        x, w = 0.5 * (x + 1), 0.5 * w
    theta = np.arccos(x)[:, None]
    phi = (2 * np.pi * np.arange(n_phi) / n_phi)[None, :]
    u = radiation_intensity(*far_field(structure, coefficients, k, theta, phi, ground))
    return float(w @ u.sum(axis=1) * (2 * np.pi / n_phi))


__all__ = ["far_field", "radiation_intensity", "sphere_power", "term_radiation_integrals"]
