"""Excitations: delta-gap voltage sources and a linearly polarised plane wave,
each as the applied tangential field at the segment centres."""

import dataclasses

import numpy as np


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
    sin(eta) phi_hat) exp(j k r_hat . r): phase zero at the origin."""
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


def applied_field(structure, k, sources):
    """Tangential applied field at each segment centre (V/m)."""
    field = np.zeros(structure.n_segments, complex)
    for source in sources:
        if isinstance(source, VoltageSource):
            if not 0 <= source.segment < structure.n_segments:
                raise ValueError(f"voltage source on segment {source.segment}, outside "
                                 f"[0, {structure.n_segments})")
            field[source.segment] += source.voltage / structure.length[source.segment]
        elif isinstance(source, PlaneWave):
            r_hat, theta_hat, phi_hat = direction_frame(source.theta, source.phi)
            polarisation = np.cos(source.eta) * theta_hat + np.sin(source.eta) * phi_hat
            phase = np.exp(1j * k * (structure.centre @ r_hat))
            field += source.amplitude * phase * (structure.tangent @ polarisation)
        else:
            raise TypeError(f"unknown source {source!r}")
    return field
