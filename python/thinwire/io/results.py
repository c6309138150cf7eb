"""Result files of a deck's run: currents and pattern CSVs, the pattern
figure, and the JSON summary (rewritten whole after every solve, so a sweep
that stops leaves the results so far)."""

import csv
import json
import os

import numpy as np
# A bare Figure draws through the Agg canvas when saved: no pyplot, no
# backend state, and half of pyplot's import time on the command's start.
from matplotlib.figure import Figure


def write_currents_csv(path, labels, centres, currents):
    """One row per segment: tag, segment within the tag, centre x, y, z (m),
    |I| (A), phase (deg), Re I, Im I."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["tag", "segment", "x_m", "y_m", "z_m", "abs_a", "phase_deg", "re_a", "im_a"])
        for (tag, segment), (x, y, z), current in zip(labels, centres, currents):
            out.writerow([tag, segment, repr(float(x)), repr(float(y)), repr(float(z)), repr(float(abs(current))),
                          repr(float(np.degrees(np.angle(current)))), repr(float(current.real)),
                          repr(float(current.imag))])


def write_pattern_csv(path, rows):
    """Rows (theta deg, phi deg, gain total, theta part, phi part in dBi)."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["theta_deg", "phi_deg", "gain_dbi", "gain_theta_dbi", "gain_phi_dbi"])
        out.writerows([[repr(float(v)) for v in row] for row in rows])


def write_rcs_csv(path, rows):
    """Rows (theta deg, phi deg, bistatic cross-section m^2)."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["theta_deg", "phi_deg", "sigma_m2"])
        out.writerows([[repr(float(v)) for v in row] for row in rows])


def plot_pattern(path, rows, grids, title):
    """The total gain over each RP grid: a polar cut when the grid is one
    cut (one phi: gain against theta; one theta: against phi), a map over
    (phi, theta) otherwise."""
    fig = Figure(figsize=(5 * len(grids), 4.6))
    start = 0
    for i, (n_theta, n_phi) in enumerate(grids):
        grid = rows[start:start + n_theta * n_phi]
        start += n_theta * n_phi
        gain = grid[:, 2]
        if n_theta == 1 or n_phi == 1:
            along = grid[:, 0] if n_phi == 1 else grid[:, 1]
            ax = fig.add_subplot(1, len(grids), i + 1, projection="polar")
            shown = gain > gain.max() - 40
            ax.plot(np.radians(along[shown]), gain[shown], ".-")
            ax.set_rlim(gain.max() - 40, gain.max() + 3)
            cut = f"phi = {grid[0, 1]:g} deg" if n_phi == 1 else f"theta = {grid[0, 0]:g} deg"
            ax.set_title(f"gain (dBi), {cut}", fontsize=9)
            if n_phi == 1:
                ax.set_theta_zero_location("N")
                ax.set_theta_direction(-1)
        else:
            ax = fig.add_subplot(1, len(grids), i + 1)
            theta, phi = grid[:, 0].reshape(n_phi, n_theta), grid[:, 1].reshape(n_phi, n_theta)
            mesh = ax.pcolormesh(phi, theta, np.maximum(gain, gain.max() - 40).reshape(n_phi, n_theta),
                                 shading="nearest")
            fig.colorbar(mesh, ax=ax, label="gain (dBi)")
            ax.set_xlabel("phi (deg)")
            ax.set_ylabel("theta (deg)")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def json_record(frequency_hz, source_labels, impedances, power, pattern, rcs, time_s):
    """One result entry of the summary: power = (input, radiated, loss) W,
    pattern rows (theta, phi, gain dBi, ...), rcs rows (theta, phi, sigma)."""
    return {
        "frequency_hz": float(frequency_hz),
        "sources": [{"tag": int(tag), "segment": int(segment), "z_ohm": [float(z.real), float(z.imag)]}
                    for (tag, segment), z in zip(source_labels, impedances)],
        "power": {"input_w": float(power[0]), "radiated_w": float(power[1]), "loss_w": float(power[2])},
        "pattern": [{"theta_deg": float(r[0]), "phi_deg": float(r[1]), "gain_dbi": float(r[2])} for r in pattern],
        "rcs": [{"theta_deg": float(r[0]), "phi_deg": float(r[1]), "sigma_m2": float(r[2])} for r in rcs],
        "time_s": float(time_s),
    }


def write_json(path, document):
    """Write through a temporary file and rename it over the target, so the
    file is always a whole document."""
    partial = f"{path}.partial"
    with open(partial, "w") as f:
        json.dump(document, f, indent=1, allow_nan=False)
        f.write("\n")
    os.replace(partial, path)
