"""The demo's figures (matplotlib, without a display)."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)


def plot_sweep(path, freqs, z_in, nec_z, resonance):
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=110)
    f = freqs / 1e6
    ax.plot(f, z_in.real, "C0-", label="R, B-spline (module)")
    ax.plot(f, z_in.imag, "C1-", label="X, B-spline (module)")
    if nec_z is not None:
        ax.plot(f, nec_z.real, "C0o", ms=3, label="R, nec2c")
        ax.plot(f, nec_z.imag, "C1o", ms=3, label="X, nec2c")
    if resonance:
        ax.axvline(resonance[0] / 1e6, color="0.6", lw=0.8)
    ax.axhline(0, color="0.3", lw=0.6)
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("input impedance (ohm)")
    ax.set_title("Half-wave dipole 0.5 m, a = 1 mm: impedance over the first resonance")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_array(path, array, theta, pattern_db, z_active, scan_deg, title):
    """The pattern cut and the maps of active resistance and reactance over the aperture."""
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
