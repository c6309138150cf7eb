"""Three-term sinusoidal basis: a straight dipole solved by point matching on
the module's sinusoidal field tables, in free space, over a perfect ground
(image sources) and over a finite ground (reflection-coefficient images).

Each segment carries A + B sin(k s) + C cos(k s) (s from the segment centre);
the current and its derivative are continuous at every junction, each free
end satisfies NEC-2's end-cap condition I = -(xi/k) dI/dn (outward normal
derivative), and the source is a field V/Delta along the feed segment."""

import numpy as np

import _accelerators as acc

from ..constants import ETA_NEC
from ..ground.images import image_tangents, mirror
from ..ground.reflection import plane_of_incidence
from ..timing import timed


def end_cap_factor(ka):
    """xi ~ J1(ka)/J0(ka), the rational form used by NEC-2 at free wire ends."""
    y = 0.5 * ka
    return y * (1 - 0.5 * y * y) / (1 - y * y)


def dipole_segments(length, n_seg, height=None):
    """Segment centres and tangents: along z through the origin, or along x at
    z = height when a height is given (a horizontal wire over the ground)."""
    delta = length / n_seg
    s = -0.5 * length + delta * (np.arange(n_seg) + 0.5)
    zero = np.zeros(n_seg)
    if height is None:
        return np.stack([zero, zero, s], axis=1), np.tile([0.0, 0.0, 1.0], (n_seg, 1)), delta
    return np.stack([s, zero, np.full(n_seg, height)], axis=1), np.tile([1.0, 0.0, 0.0], (n_seg, 1)), delta


def image_tables(centers, tangents, seg, radius, k, rule, ground, timer=None):
    """Fields of the image segments mirrored in z = 0.

    The image of a current element reverses its horizontal part, so the image
    tangent is (-tx, -ty, tz); along it the image's local coordinate runs
    opposite to the source's, which flips the sign of the sine term."""
    image, t_image = mirror(centers), image_tangents(tangents)
    args = (centers, tangents, image, t_image, seg, radius, k, ETA_NEC, *rule)
    if ground == "perfect":
        with timed(timer, "sinusoidal_field_tensor (images)"):
            tables = acc.sinusoidal_field_tensor(*args)
    else:
        cos_th, px, py = plane_of_incidence(centers[:, None, :] - image[None, :, :])
        tm_p = tangents[:, None, 0] * px + tangents[:, None, 1] * py
        tn_p = t_image[None, :, 0] * px + t_image[None, :, 1] * py
        with timed(timer, "sinusoidal_field_tensor_refl"):
            tables = acc.sinusoidal_field_tensor_refl(*args, cos_th, px, py, tm_p, tn_p, ground)
    return tables[0], -tables[1], tables[2]


def dipole_impedance(length, n_seg, radius, wavelength=1.0, n_nodes=16, feed=None,
                     height=None, ground=None, timer=None):
    """Input impedance of a straight dipole fed at segment `feed` (centre by
    default); ground None (free space), "perfect" or a complex permittivity."""
    k = 2 * np.pi / wavelength
    feed = n_seg // 2 if feed is None else feed
    centers, tangents, delta = dipole_segments(length, n_seg, height)
    seg = np.full(n_seg, delta)
    rule = np.polynomial.legendre.leggauss(n_nodes)
    with timed(timer, "sinusoidal_field_tensor"):
        phi = list(acc.sinusoidal_field_tensor(centers, tangents, centers, tangents, seg, radius,
                                               k, ETA_NEC, *rule))
    if ground is not None:
        images = image_tables(centers, tangents, seg, radius, k, rule, ground, timer)
        phi = [p + q for p, q in zip(phi, images)]

    # Unknowns [A_0, B_0, C_0, A_1, ...]; rows: match points, junctions, ends.
    n_unknown = 3 * n_seg
    M = np.zeros((n_unknown, n_unknown), complex)
    rhs = np.zeros(n_unknown, complex)
    for term in range(3):
        M[:n_seg, term::3] = phi[term]
    rhs[feed] = -1.0 / delta  # scattered field cancels the applied V/Delta, V = 1

    h = 0.5 * delta

    def value(s):  # I(s) and dI/ds as rows over (A, B, C)
        return np.array([1.0, np.sin(k * s), np.cos(k * s)]), k * np.array(
            [0.0, np.cos(k * s), -np.sin(k * s)])

    row = n_seg
    for n in range(n_seg - 1):
        (i_r, d_r), (i_l, d_l) = value(h), value(-h)
        M[row, 3 * n:3 * n + 3], M[row, 3 * n + 3:3 * n + 6] = i_r, -i_l
        M[row + 1, 3 * n:3 * n + 3], M[row + 1, 3 * n + 3:3 * n + 6] = d_r, -d_l
        row += 2
    xi = end_cap_factor(k * radius)
    i_l, d_l = value(-h)  # outward derivative at the lower end is -dI/ds
    M[row, 0:3] = i_l - (xi / k) * d_l
    i_r, d_r = value(h)
    M[row + 1, 3 * n_seg - 3:] = i_r + (xi / k) * d_r

    with timed(timer, f"np.linalg.solve ({n_unknown}x{n_unknown})"):
        coeffs = np.linalg.solve(M, rhs).reshape(n_seg, 3)
    return 1.0 / (coeffs[feed, 0] + coeffs[feed, 2])


