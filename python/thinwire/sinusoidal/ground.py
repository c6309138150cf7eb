"""Grounds of the sinusoidal path: free space (None), a perfectly conducting
plane z = 0 ("perfect"), or a finite ground of complex relative permittivity
eps_r - j sigma/(omega eps_0) treated by reflection coefficients.

The image of a segment mirrored in z = 0 reverses the horizontal part of its
current, so its tangent is (-tx, -ty, tz); along that tangent the image's
local coordinate runs opposite to the source's (s' = -s), so the image of
A + B sin ks + C cos ks carries A - B sin ks' + C cos ks'."""

import numpy as np

MIRROR = np.array([1.0, 1.0, -1.0])
# Sign of each term's coefficient on the image segment (const, sin, cos).
IMAGE_TERM_SIGN = np.array([1.0, -1.0, 1.0])


def check_ground(ground):
    """None, "perfect" or a complex permittivity; anything else is refused."""
    if ground is None or (isinstance(ground, str) and ground == "perfect"):
        return ground
    if isinstance(ground, (int, float, complex, np.number)) and np.isfinite(complex(ground)):
        return complex(ground)
    # A Sommerfeld ground is not offered here: the module's sinusoidal tables
    # hold only the direct and image (perfect or reflection-coefficient) fields.
    raise ValueError(f"ground must be None, 'perfect' or a finite complex permittivity, got {ground!r}")


def image_segments(centres, tangents):
    """Centres and tangents of the image segments in z = 0."""
    return centres * MIRROR, -tangents * MIRROR


def plane_of_incidence(obs_centres, obs_tangents, image_centres, image_tangents):
    """Per (observer, image source) pair, the reflection kernel's geometry:
    cosine of the angle of the ray from the image to the observer with the
    vertical, the horizontal unit vector p across the plane of incidence,
    and both tangents projected on p (x axis for a vertical ray)."""
    d = obs_centres[:, None, :] - image_centres[None, :, :]
    cos_th = d[..., 2] / np.linalg.norm(d, axis=2)
    horizontal = np.hypot(d[..., 0], d[..., 1])
    vertical = horizontal <= 1e-30
    safe = np.where(vertical, 1.0, horizontal)
    px = np.where(vertical, 1.0, -d[..., 1] / safe)
    py = np.where(vertical, 0.0, d[..., 0] / safe)
    tm_p = obs_tangents[:, None, 0] * px + obs_tangents[:, None, 1] * py
    tn_p = image_tangents[None, :, 0] * px + image_tangents[None, :, 1] * py
    return cos_th, px, py, tm_p, tn_p


def fresnel_coefficients(cos_theta, permittivity):
    """Plane-wave reflection coefficients (vertical, horizontal) of a ground
    for a ray at angle theta from the vertical (cos_theta >= 0):
    R_v = (eps cos - sqrt(eps - sin^2)) / (eps cos + sqrt(eps - sin^2)),
    R_h = (cos - sqrt(eps - sin^2)) / (cos + sqrt(eps - sin^2))."""
    root = np.sqrt(permittivity - (1.0 - cos_theta**2) + 0j)
    r_v = (permittivity * cos_theta - root) / (permittivity * cos_theta + root)
    r_h = (cos_theta - root) / (cos_theta + root)
    return r_v, r_h
