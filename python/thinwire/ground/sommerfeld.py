"""A B-spline wire above a lossy half-space by Sommerfeld integrals.

The field reflected by the ground is split (docs/driver-physics.md derives it) into

* the perfect-ground image of every segment, scaled by
  kappa = (eps_t - 1)/(eps_t + 1): assembled like a free-space interaction
  between the wire and its mirror image, with image current along
  (-t_x, -t_y, t_z) and opposite charge;
* a smooth remainder, the dyad C' G_rem with C' = 1/(4 pi j omega eps0) per
  unit current moment, whose cylindrical components in the pair frame
  (rho-hat from the source's image foot to the observer, phi-hat, z-hat) are

      rho rho:  k2^2 (I1 + I6)       phi phi:  k2^2 (I4 + I6)
      z z:      k1^2 (I2 + k2^2 I5)  rho z: +k1^2 I3,  z rho: -k1^2 I3

  with the six Sommerfeld integrals I1..I6 at (rho, h = z + z').

The driver tabulates the four surfaces F = component * R exp(+j k2 R) on the
(R, theta) grid of the image distance; the module interpolates them, puts
back exp(-j k2 R)/R and projects onto the tangents (remainder_field_proj_batch),
or folds them straight into the Galerkin block (sommerfeld_remainder_bspline_Q).
"""

import numpy as np

import _accelerators as acc

from ..constants import C0, EPS0, MU0
from ..quadrature import gauss_legendre_01, node_tables
from ..timing import timed
from .images import image_geometry, mirror


def ground_wavenumbers(eps_t, k2):
    """k1 with the lossy medium's non-positive imaginary part, as the integrals take it."""
    s = np.sqrt(complex(eps_t))
    return complex(k2 * s.real, -abs(k2 * s.imag))


def remainder_components(six, eps_t, k2):
    """(F0, F1, F2, F3) before the propagator is divided out: the rho-z
    coupling, zz, rho-rho and minus phi-phi components of G_rem."""
    k1 = ground_wavenumbers(eps_t, k2)
    I1, I2, I3, I4, I5, I6 = six.T
    return np.stack([k1**2 * I3,
                     k1**2 * (I2 + k2**2 * I5),
                     k2**2 * (I1 + I6),
                     -k2**2 * (I4 + I6)])


class RemainderGrid:
    """Three (R, theta) regions of the remainder surfaces, tabulated from the
    six integrals: region 0 for R <= r_break, regions 1 and 2 beyond it below
    and above the elevation th_split."""

    def __init__(self, eps_t, k2, r_min, r_break, r1_max, dr_near, dr_far, n_theta=19, th_split=0.5,
                 rtol=1e-8, timer=None):
        self.eps_t, self.k2 = complex(eps_t), float(k2)
        self.r_break, self.r1_max, self.th_split = float(r_break), float(max(r1_max, r_break)), th_split
        half_pi = 0.5 * np.pi
        regions = [(r_min, r_break, dr_near, 0.0, half_pi),
                   (r_break, self.r1_max, dr_far, 0.0, th_split),
                   (r_break, self.r1_max, dr_far, th_split, half_pi)]
        self.r0, self.dr, self.th0, self.dth, grids = [], [], [], [], []
        for r_lo, r_hi, dr, th_lo, th_hi in regions:
            n_r = max(4, int(np.ceil((r_hi - r_lo) / dr)) + 1)
            dr = (r_hi - r_lo) / (n_r - 1) if r_hi > r_lo else dr
            n_th = max(4, int(round(n_theta * (th_hi - th_lo) / half_pi)))
            dth = (th_hi - th_lo) / (n_th - 1)
            self.r0.append(r_lo)
            self.dr.append(dr)
            self.th0.append(th_lo)
            self.dth.append(dth)
            grids.append((r_lo + dr * np.arange(n_r), th_lo + dth * np.arange(n_th)))
        rho = np.concatenate([np.outer(R, np.cos(th)).ravel() for R, th in grids])
        h = np.concatenate([np.outer(R, np.sin(th)).ravel() for R, th in grids])
        self.rho, self.h = rho, h = np.maximum(rho, 0.0), np.maximum(h, 0.0)
        self.n_nodes = len(rho)
        with timed(timer, f"somm_six_integrals_batch ({self.n_nodes} nodes)"):
            six = acc.somm_six_integrals_batch(self.eps_t, self.k2, rho, h, rtol)
        R = np.hypot(rho, h)
        surfaces = remainder_components(six, self.eps_t, self.k2) * (R * np.exp(1j * self.k2 * R))
        self.values, start = [], 0
        for R_axis, th_axis in grids:
            size = len(R_axis) * len(th_axis)
            self.values.append(np.ascontiguousarray(
                surfaces[:, start:start + size].reshape(4, len(R_axis), len(th_axis))))
            start += size

    def arguments(self):
        """The grid arguments of the module's remainder functions, after ground_z and k."""
        return (self.k2, self.r1_max, self.r_break, self.th_split, np.array(self.r0), np.array(self.dr),
                np.array(self.th0), np.array(self.dth), self.values)


def remainder_direct(obs, t_obs, src, t_src, eps_t, k2, rtol=1e-10):
    """t_obs . G_rem . t_src evaluated pair by pair from the six integrals at
    the exact (rho, h) (reference of the interpolated projection), ground z = 0."""
    d = obs[:, None, :2] - src[None, :, :2]
    rho = np.hypot(d[..., 0], d[..., 1])
    h = obs[:, None, 2] + src[None, :, 2]
    six = acc.somm_six_integrals_batch(complex(eps_t), k2, rho.ravel(), h.ravel(), rtol)
    F0, F1, F2, F3 = (c.reshape(rho.shape) for c in remainder_components(six, eps_t, k2))
    rho_hat = d / np.where(rho > 0, rho, 1.0)[..., None]
    phi_hat = np.stack([-rho_hat[..., 1], rho_hat[..., 0]], axis=-1)
    m_rho = np.einsum("mk,mnk->mn", t_obs[:, :2], rho_hat)
    n_rho = np.einsum("nk,mnk->mn", t_src[:, :2], rho_hat)
    m_phi = np.einsum("mk,mnk->mn", t_obs[:, :2], phi_hat)
    n_phi = np.einsum("nk,mnk->mn", t_src[:, :2], phi_hat)
    m_z, n_z = t_obs[:, None, 2], t_src[None, :, 2]
    return F2 * m_rho * n_rho - F3 * m_phi * n_phi + F1 * m_z * n_z + F0 * (m_rho * n_z - m_z * n_rho)


def image_distances(seg_l, seg_r):
    """Smallest and largest image distance between the segment ends of a wire above z = 0."""
    ends = np.concatenate([seg_l, seg_r])
    img = mirror(ends)
    R = np.linalg.norm(ends[:, None, :] - img[None, :, :], axis=2)
    return R.min(), R.max()


def wire_grid(seg_l, seg_r, eps_t, wavelength, timer=None):
    """The remainder grid of wires above the ground, spanning their image distances."""
    r_lo, r_hi = image_distances(seg_l, seg_r)
    return RemainderGrid(eps_t, 2 * np.pi / wavelength, r_min=0.5 * r_lo, r_break=1.05 * r_hi,
                         r1_max=1.05 * r_hi, dr_near=0.02 * wavelength, dr_far=0.05 * wavelength, timer=timer)


def sommerfeld_ground_matrix(seg_l, seg_r, support, polys, radius, wavelength, D, eps_t, n_qp=8,
                             grid=None, timer=None):
    """Ground part of Z: kappa times the perfect-ground image, plus the
    remainder block -C' Q = j Q/(4 pi omega eps0)."""
    k = 2 * np.pi / wavelength
    omega = k * C0
    gl_t, gl_w = gauss_legendre_01(n_qp)
    img_l, img_r, t, t_img = image_geometry(seg_l, seg_r)
    kappa = (eps_t - 1) / (eps_t + 1)
    with timed(timer, "seg_seg_full_moments_bspline (images)"):
        J_img = acc.seg_seg_full_moments_bspline(seg_l, seg_r, img_l, img_r, radius**2, k, D, gl_t, gl_w)
    n = len(seg_l)
    with timed(timer, "assemble_Z_bspline_weighted"):
        Z_img = acc.assemble_Z_bspline_weighted(J_img, support, polys, kappa * (t @ t_img.T),
                                                np.full((n, n), -kappa), omega, EPS0, MU0, D)
    if grid is None:
        grid = wire_grid(seg_l, seg_r, eps_t, wavelength, timer)
    points, wu_pow = node_tables(seg_l, seg_r, gl_t, gl_w, D)
    with timed(timer, "sommerfeld_remainder_bspline_Q"):
        Q = acc.sommerfeld_remainder_bspline_Q(points, t, wu_pow, points, t, wu_pow, support, polys, support,
                                               polys, 0.0, *grid.arguments())
    return Z_img + 1j * Q / (4 * np.pi * omega * EPS0), grid
