"""A planar phased array of half-wave dipoles: geometry, excitation by a
progressive phase, active input impedances and the far-field pattern.

Element (ix, iy) is a dipole along x centred at (ix dx, iy dy, height) (the
array is centred on the origin), fed by a delta gap on its centre knot.
Lengths are in wavelengths of a 1 m wavelength (k = 2 pi)."""

import dataclasses

import numpy as np

from .bspline import bspline_wire_basis
from .hmatrix import wires_problem


@dataclasses.dataclass(frozen=True)
class PlanarArray:
    nx: int
    ny: int
    spacing: float = 0.6
    length: float = 0.5
    radius: float = 1e-3
    n_seg: int = 41
    height: float = 0.0
    D: int = 2

    @property
    def n_elements(self):
        return self.nx * self.ny

    def centres(self):
        ix, iy = np.meshgrid(np.arange(self.nx), np.arange(self.ny), indexing="ij")
        x = (ix.ravel() - 0.5 * (self.nx - 1)) * self.spacing
        y = (iy.ravel() - 0.5 * (self.ny - 1)) * self.spacing
        return np.column_stack([x, y, np.full(x.shape, self.height)])

    def ends(self):
        half = np.array([0.5 * self.length, 0.0, 0.0])
        c = self.centres()
        return c - half, c + half


def array_problem(array, eps_t=None, n_qp=8, far_n_qp=3):
    """The H-matrix problem of the array (over a reflection ground when eps_t is given)."""
    starts, ends = array.ends()
    return wires_problem(starts, ends, array.n_seg, array.radius, 1.0, array.D, n_qp, far_n_qp, eps_t)


def feed_vector(array):
    """Values of one element's bases at its feed knot: V_i = B_i(feed) for a 1 V gap."""
    _, _, spline = bspline_wire_basis(array.n_seg, array.D)
    return spline(float(array.n_seg // 2))[0]


def scan_phases(array, theta_deg, phi_deg=0.0):
    """Element voltages exp(-j k u . r_e) steering the main beam to (theta, phi)."""
    th, ph = np.radians(theta_deg), np.radians(phi_deg)
    u = np.array([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph)])
    return np.exp(-2j * np.pi * (array.centres()[:, :2] @ u))


def excitation(array, voltages):
    """Right-hand side of Z I = V: each element's feed vector times its voltage."""
    return (voltages[:, None] * feed_vector(array)[None, :]).ravel()


def active_impedances(array, currents, voltages):
    """Z_e = V_e / I_e with the port current I_e = sum_i B_i(feed) I_i over element e."""
    port = currents.reshape(array.n_elements, -1) @ feed_vector(array)
    return voltages / port


def radiation_vector(problem, currents, directions, n_qp=3):
    """N(r) = sum over segments of t_s int I(u) exp(j k r . x(u)) du, by a
    Gauss rule on every segment: the far field is E ~ -j omega mu/(4 pi r) N
    transverse to r.  directions: (n_dir, 3) unit vectors."""
    from .bspline import gauss_legendre_01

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
    from .ground import mirror

    theta = np.linspace(-90.0, 90.0, n_theta)
    th, ph = np.radians(theta), np.radians(phi_deg)
    r = np.column_stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)])
    th_hat = np.column_stack([np.cos(th) * np.cos(ph), np.cos(th) * np.sin(ph), -np.sin(th)])
    ph_hat = np.tile([-np.sin(ph), np.cos(ph), 0.0], (n_theta, 1))
    N = radiation_vector(problem, currents, r)
    E_th, E_ph = np.sum(N * th_hat, axis=1), np.sum(N * ph_hat, axis=1)
    if problem.eps_t is not None:
        image = dataclasses.replace(problem, seg_l=mirror(problem.seg_l), seg_r=mirror(problem.seg_r),
                                    tangent=problem.tangent * [-1.0, -1.0, 1.0])
        N_img = radiation_vector(image, currents, r)
        c = np.abs(np.cos(th))
        root = np.sqrt(problem.eps_t - (1 - c * c) + 0j)
        rho_v = (c * problem.eps_t - root) / (c * problem.eps_t + root)
        rho_h = (c - root) / (c + root)
        E_th += rho_v * np.sum(N_img * th_hat, axis=1)
        E_ph += -rho_h * np.sum(N_img * ph_hat, axis=1)
    power = np.abs(E_th) ** 2 + np.abs(E_ph) ** 2
    return theta, 10 * np.log10(np.maximum(power / power.max(), 1e-12))


def plot_array(path, array, theta, pattern_db, z_active, scan_deg, title):
    """The pattern cut and the maps of active resistance and reactance over the aperture."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(13, 4), dpi=100)
    axes[0].plot(theta, pattern_db, "C0-")
    axes[0].axvline(scan_deg, color="0.6", lw=0.8)
    axes[0].set_ylim(-50, 1)
    axes[0].set_xlabel("theta (deg), phi = 0 plane")
    axes[0].set_ylabel("relative power (dB)")
    axes[0].set_title(f"pattern, scan {scan_deg:g} deg")
    axes[0].grid(alpha=0.3)
    for ax, values, name in ((axes[1], z_active.real, "R"), (axes[2], z_active.imag, "X")):
        image = ax.imshow(values.reshape(array.nx, array.ny).T, origin="lower", cmap="viridis",
                          extent=(-0.5, array.nx - 0.5, -0.5, array.ny - 0.5))
        ax.set_xlabel("element ix (along the dipoles)")
        ax.set_ylabel("element iy")
        ax.set_title(f"active {name} (ohm)")
        fig.colorbar(image, ax=ax)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
