"""Grounds of the sinusoidal path: free space (None), a perfectly conducting
plane z = 0 ("perfect"), or a finite ground of complex relative permittivity
eps_r - j sigma/(omega eps_0) treated by reflection coefficients.

The image of a segment mirrored in z = 0 reverses the horizontal part of its
current, so its tangent is (-tx, -ty, tz); along that tangent the image's
local coordinate runs opposite to the source's (s' = -s), so the image of
A + B sin ks + C cos ks carries A - B sin ks' + C cos ks'."""

import numpy as np

from ..ground.images import MIRROR, image_tangents, mirror
from ..ground.reflection import fresnel_coefficients, plane_of_incidence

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
    return mirror(centres), image_tangents(tangents)


def reflection_geometry(obs_centres, obs_tangents, image_centres, image_tangents_):
    """Per (observer, image source) pair, the reflection kernel's geometry:
    the plane of incidence of the ray from the image to the observer, and
    both tangents projected on its normal p."""
    cos_th, px, py = plane_of_incidence(obs_centres[:, None, :] - image_centres[None, :, :])
    tm_p = obs_tangents[:, None, 0] * px + obs_tangents[:, None, 1] * py
    tn_p = image_tangents_[None, :, 0] * px + image_tangents_[None, :, 1] * py
    return cos_th, px, py, tm_p, tn_p


__all__ = ["IMAGE_TERM_SIGN", "MIRROR", "check_ground", "fresnel_coefficients", "image_segments",
           "reflection_geometry"]
