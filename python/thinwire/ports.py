"""Delta-gap ports on B-spline wires: feed vectors, input and active impedances."""

import dataclasses

import numpy as np

from .bases.bspline import knot_feed


@dataclasses.dataclass(frozen=True)
class Feed:
    """A 1 V delta gap on knot `knot` of wire `wire` (None: the centre knot n_seg // 2)."""

    wire: int = 0
    knot: int | None = None


def feed_vector(wires, feed, D):
    """V_i = B_i(feed) over all bases of a StraightWires structure (zero off the fed wire)."""
    if not 0 <= feed.wire < wires.n_wires:
        raise ValueError(f"feed on wire {feed.wire}: the structure has wires 0..{wires.n_wires - 1}")
    knot = wires.n_seg // 2 if feed.knot is None else feed.knot
    values = knot_feed(wires.n_seg, D, knot)
    V = np.zeros(wires.n_wires * len(values), complex)
    V[feed.wire * len(values):(feed.wire + 1) * len(values)] = values
    return V


def input_impedance(V, currents):
    """Z_in = 1 / (V . I): the gap's current is the Galerkin test of the currents by V."""
    return 1.0 / (V @ currents)


def scan_phases(centres, theta_deg, phi_deg=0.0, k=2 * np.pi):
    """Element voltages exp(-j k u . r_e) steering the main beam of elements
    at centres (n, 3) to (theta, phi)."""
    th, ph = np.radians(theta_deg), np.radians(phi_deg)
    u = np.array([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph)])
    return np.exp(-1j * k * (centres[:, :2] @ u))


def element_excitation(voltages, element_feed):
    """Right-hand side of Z I = V for identical elements fed alike: each
    element's feed values times its voltage."""
    return (voltages[:, None] * element_feed[None, :]).ravel()


def active_impedances(currents, voltages, element_feed):
    """Z_e = V_e / I_e with the port current I_e = sum_i B_i(feed) I_i over element e."""
    port = currents.reshape(len(voltages), -1) @ element_feed
    return voltages / port
