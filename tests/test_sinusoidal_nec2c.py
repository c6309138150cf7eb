"""A centre-fed dipole solved by point matching on the sinusoidal tables,
against nec2c (a NEC-2 engine) for the same wire, segmentation and radius.

Each segment carries A + B sin(k s) + C cos(k s) (s from the segment centre);
the current and its derivative are continuous at every junction, each free
end satisfies NEC-2's end-cap condition I = -(xi/k) dI/dn (outward normal
derivative), and the source is a field V/Delta along the centre segment."""

import os
import re
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from conftest import acc

ETA = 376.73  # NEC-2's free-space impedance
NEC2C = shutil.which("nec2c")


def end_cap_factor(ka):
    """xi ~ J1(ka)/J0(ka), the rational form used by NEC-2 at free wire ends."""
    y = 0.5 * ka
    return y * (1 - 0.5 * y * y) / (1 - y * y)


def dipole_impedance(length, n_seg, radius, wavelength=1.0, n_nodes=16, feed=None):
    """Input impedance of a straight dipole along z, fed at segment `feed`."""
    k = 2 * np.pi / wavelength
    delta = length / n_seg
    feed = n_seg // 2 if feed is None else feed
    z = -0.5 * length + delta * (np.arange(n_seg) + 0.5)
    centers = np.stack([np.zeros(n_seg), np.zeros(n_seg), z], axis=1)
    tangents = np.tile([0.0, 0.0, 1.0], (n_seg, 1))
    t, w = np.polynomial.legendre.leggauss(n_nodes)
    phi = acc.sinusoidal_field_tensor(centers, tangents, centers, tangents,
                                      np.full(n_seg, delta), radius, k, ETA, t, w)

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

    coeffs = np.linalg.solve(M, rhs).reshape(n_seg, 3)
    current = coeffs[feed, 0] + coeffs[feed, 2]
    return 1.0 / current


def nec2c_deck(length, n_seg, radius, frequency_mhz=299.8, exact=True, feed=None):
    feed = n_seg // 2 + 1 if feed is None else feed + 1
    lines = ["CM dipole", "CE",
             f"GW 1 {n_seg} 0 0 {-0.5 * length!r} 0 0 {0.5 * length!r} {radius!r}", "GE 0"]
    if exact:
        # Standard thin-wire kernel everywhere, no lumped far-pair approximation.
        lines += ["EK -1", "KH 0 0 0 0 1e9"]
    lines += [f"EX 0 1 {feed} 0 1 0", f"FR 0 1 0 0 {frequency_mhz} 0", "XQ", "EN"]
    return "\n".join(lines) + "\n"


def run_nec2c(deck):
    """(input impedance, matrix fill time in ms) printed by nec2c."""
    with tempfile.TemporaryDirectory() as tmp:
        path_in, path_out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.nec")
        with open(path_in, "w") as f:
            f.write(deck)
        subprocess.run([NEC2C, "-i", path_in, "-o", path_out], check=True,
                       capture_output=True, timeout=600)
        with open(path_out) as f:
            text = f.read()
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    numbers = block.splitlines()[3].split()
    z_in = complex(float(numbers[6]), float(numbers[7]))
    fill_ms = float(re.search(r"FILL:\s*([0-9.]+)\s*msec", text).group(1))
    return z_in, fill_ms


@pytest.mark.skipif(NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")
@pytest.mark.parametrize("length, n_seg, radius", [(0.5, 21, 1e-3), (0.3, 9, 5e-3)])
def test_dipole_impedance_matches_nec2c(length, n_seg, radius):
    z_nec, _ = run_nec2c(nec2c_deck(length, n_seg, radius))
    z_ours = dipole_impedance(length, n_seg, radius)
    assert abs(z_ours - z_nec) <= 5e-4 * abs(z_nec), (z_ours, z_nec)
