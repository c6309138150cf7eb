"""Excitations: delta-gap voltage sources and a linearly polarised plane wave,
each as the applied tangential field at the segment centres."""

import dataclasses

import numpy as np

from .ground import MIRROR, fresnel_coefficients


@dataclasses.dataclass(frozen=True)
class VoltageSource:
    """V across segment `segment`, applied as NEC-2 does: a uniform field
    V/Delta along the segment, in the sense of its tangent."""
    segment: int
    voltage: complex = 1.0


@dataclasses.dataclass(frozen=True)
class PlaneWave:
    """A plane wave arriving from direction (theta, phi) (radians), moving
    along -r_hat(theta, phi), with E = amplitude (cos(eta) theta_hat +
    sin(eta) phi_hat) exp(j k r_hat . r): phase zero at the origin.  Over a
    ground it arrives from above and its reflection adds."""
    theta: float
    phi: float
    eta: float = 0.0
    amplitude: complex = 1.0


def direction_frame(theta, phi):
    """r_hat, theta_hat, phi_hat at the given angles (arrays broadcast, last axis xyz)."""
    theta, phi = np.broadcast_arrays(np.asarray(theta, float), np.asarray(phi, float))
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    r_hat = np.stack([st * cp, st * sp, ct], axis=-1)
    theta_hat = np.stack([ct * cp, ct * sp, -st], axis=-1)
    phi_hat = np.stack([-sp, cp, np.zeros_like(sp)], axis=-1)
    return r_hat, theta_hat, phi_hat


def plane_wave_field(wave, k, points, ground=None):
    """The wave's field at points (..., 3), with its reflection from a ground.

    The reflected wave is the incident one seen from the mirror point M r,
    its theta part along -M theta_hat times R_v and its phi part along phi_hat
    times R_h: over a perfect ground (R_v = 1, R_h = -1) it is -M E(M r),
    which cancels the tangential field on z = 0."""
    r_hat, theta_hat, phi_hat = direction_frame(wave.theta, wave.phi)
    e_theta, e_phi = wave.amplitude * np.cos(wave.eta), wave.amplitude * np.sin(wave.eta)
    field = np.exp(1j * k * (points @ r_hat))[..., None] * (e_theta * theta_hat + e_phi * phi_hat)
    if ground is None:
        return field
    if ground == "perfect":
        r_v, r_h = 1.0, -1.0
    else:
        r_v, r_h = fresnel_coefficients(r_hat[2], ground)
    reflected = -r_v * e_theta * MIRROR * theta_hat + r_h * e_phi * phi_hat
    return field + np.exp(1j * k * (points @ (MIRROR * r_hat)))[..., None] * reflected


def applied_field(structure, k, sources, ground=None):
    """Tangential applied field at each segment centre (V/m)."""
    field = np.zeros(structure.n_segments, complex)
    for source in sources:
        if isinstance(source, VoltageSource):
            if not 0 <= source.segment < structure.n_segments:
                raise ValueError(f"voltage source on segment {source.segment}, outside "
                                 f"[0, {structure.n_segments})")
            field[source.segment] += source.voltage / structure.length[source.segment]
        elif isinstance(source, PlaneWave):
            if ground is not None and not 0 <= source.theta < np.pi / 2:
                raise ValueError(f"a plane wave over a ground must arrive from above (theta < 90 deg), "
                                 f"got theta = {np.rad2deg(source.theta):.6g} deg")
            e = plane_wave_field(source, k, structure.centre, ground)
            field += np.einsum("ni,ni->n", e, structure.tangent)
        else:
            raise TypeError(f"unknown source {source!r}")
    return field
