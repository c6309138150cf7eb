"""The point-matching rows: the tangential field at every segment centre of
the three unit terms (const, sin ks', cos ks') on every segment, from the
module's sinusoidal tables, with the images of a ground.

The match point lies on the surface of the observing wire while the source
current runs on its segment's axis, so the reduced distance is
sqrt(rho^2 + a_m^2) with the observer's radius a_m: the tables, which take
one radius per call, are called once per radius class of the observers, each
call filling that class's rows.  (The source's radius instead moves the
impedance of a dipole with a 4:1 radius step by 40 %, against NEC-2.)"""

import numpy as np

import _accelerators as acc

from ..constants import ETA_NEC
from .ground import IMAGE_TERM_SIGN, image_segments, reflection_geometry


def radius_classes(radius):
    """Groups of segment indices sharing one radius."""
    values, inverse = np.unique(radius, return_inverse=True)
    return [(value, np.flatnonzero(inverse == i)) for i, value in enumerate(values)]


def field_tables(structure, k, ground=None, n_nodes=16):
    """Phi (N, 3N): Phi[m, 3n + t] is the field along the tangent at the
    centre of segment m of unit term t on segment n (plus its image over a
    ground), so that Phi @ coefficients is the scattered tangential field."""
    rule = np.polynomial.legendre.leggauss(n_nodes)
    n = structure.n_segments
    centres, tangents, seg = structure.centre, structure.tangent, structure.length
    img_c, img_t = image_segments(centres, tangents)
    phi = np.zeros((n, n, 3), complex)
    for radius, rows in radius_classes(structure.radius):
        obs_c, obs_t = centres[rows], tangents[rows]
        terms = acc.sinusoidal_field_tensor(obs_c, obs_t, centres, tangents, seg, radius, k,
                                            ETA_NEC, *rule)
        phi[rows] += np.stack(terms, axis=-1)
        if ground is None:
            continue
        args = (obs_c, obs_t, img_c, img_t, seg, radius, k, ETA_NEC, *rule)
        if ground == "perfect":
            images = acc.sinusoidal_field_tensor(*args)
        else:
            geometry = reflection_geometry(obs_c, obs_t, img_c, img_t)
            images = acc.sinusoidal_field_tensor_refl(*args, *geometry, ground)
        phi[rows] += np.stack(images, axis=-1) * IMAGE_TERM_SIGN
    return phi.reshape(n, 3 * n)
