"""Throughput of the sinusoidal field tables.

    bash scripts/dev.sh shell python3 bench/bench_sinusoidal.py [N] [Q] [rounds]

For an N-segment straight wire (M = N observers) it times, round by round in
alternation: the module on one and on two OpenMP threads, a vectorised NumPy
implementation of the same formulas, and nec2c's matrix fill for the same
wire and segment count (with its default far-pair approximation, and with the
standard kernel everywhere).  It prints median and best times per matrix
entry (one observer-source pair, all three terms) and the ratios.

nec2c reports its fill as processor time (10 ms ticks), so the module's
one-thread time is also given as processor time of the process; on a shared
machine that is the fair comparison, while the 1 vs 2 thread ratio needs
wall-clock time and suffers from whatever else runs."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import _accelerators as acc
from harness import race, table_row

ETA = 376.73


def wire(n_seg, length_wl):
    delta = length_wl / n_seg
    z = -0.5 * length_wl + delta * (np.arange(n_seg) + 0.5)
    centers = np.stack([np.zeros(n_seg), np.zeros(n_seg), z], axis=1)
    return centers, np.tile([0.0, 0.0, 1.0], (n_seg, 1)), np.full(n_seg, delta)


def numpy_tables(obs, t_obs, src, t_src, seg_h, a, k, eta, gl_t, gl_w):
    """The three tables with whole-matrix NumPy operations."""
    h = 0.5 * seg_h[None, :]
    d = obs[:, None, :] - src[None, :, :]
    z = np.einsum("mnk,nk->mn", d, t_src)
    d_perp = d - z[..., None] * t_src[None, :, :]
    rho = np.sqrt(np.einsum("mnk,mnk->mn", d_perp, d_perp) + a * a)
    tau_z = t_obs @ t_src.T
    tau_rho = np.einsum("mk,mnk->mn", t_obs, d_perp) / rho
    u_p, u_m = z - h, z + h
    R_p, R_m = np.hypot(rho, u_p), np.hypot(rho, u_m)
    g_p, g_m = np.exp(-1j * k * R_p) / R_p, np.exp(-1j * k * R_m) / R_m
    G_p = (1 + 1j * k * R_p) * g_p / R_p**2
    G_m = (1 + 1j * k * R_m) * g_m / R_m**2
    line = np.arcsinh((h - z) / rho) + np.arcsinh((h + z) / rho) + 0j
    for t_q, w_q in zip(gl_t, gl_w):
        R_q = np.hypot(rho, z - h * t_q)
        line += h * w_q * (np.exp(-1j * k * R_q) - 1) / R_q
    S, C = np.sin(k * h), np.cos(k * h)
    c = -1j * eta / (4 * np.pi * k)
    terms = [
        (k * k * line + u_p * G_p - u_m * G_m, rho * (G_p - G_m)),
        (S * (u_p * G_p + u_m * G_m) - k * C * (g_p - g_m),
         (k * C * (u_p * g_p - u_m * g_m) + S * (g_p + g_m) - S * (u_p**2 * G_p + u_m**2 * G_m)) / rho),
        (C * (u_p * G_p - u_m * G_m) + k * S * (g_p + g_m),
         (-k * S * (u_p * g_p + u_m * g_m) + C * (g_p - g_m) - C * (u_p**2 * G_p - u_m**2 * G_m)) / rho),
    ]
    return tuple(c * (e_z * tau_z + e_rho * tau_rho) for e_z, e_rho in terms)


def nec2c_fill_ns(n_seg, length_wl, radius, exact):
    """nec2c's printed matrix-fill time per entry, in ns."""
    deck = ["CM bench", "CE", f"GW 1 {n_seg} 0 0 {-0.5 * length_wl} 0 0 {0.5 * length_wl} {radius}",
            "GE 0"]
    if exact:
        deck += ["EK -1", "KH 0 0 0 0 1e9"]
    deck += [f"EX 0 1 {n_seg // 2 + 1} 0 1 0", "FR 0 1 0 0 299.8 0", "XQ", "EN"]
    with tempfile.TemporaryDirectory() as tmp:
        path_in, path_out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.nec")
        with open(path_in, "w") as f:
            f.write("\n".join(deck) + "\n")
        subprocess.run(["nec2c", "-i", path_in, "-o", path_out], check=True, capture_output=True)
        text = open(path_out).read()
    fill_ms = float(re.search(r"FILL:\s*([0-9.]+)\s*msec", text).group(1))
    return fill_ms * 1e6 / n_seg**2


def main():
    n_seg = int(sys.argv[1]) if len(sys.argv) > 1 else 800
    n_nodes = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    length_wl, radius = 0.01 * n_seg, 1e-3  # 100 segments per wavelength
    centers, tangents, seg_h = wire(n_seg, length_wl)
    gl_t, gl_w = np.polynomial.legendre.leggauss(n_nodes)
    args = (centers, tangents, centers, tangents, seg_h, radius, 2 * np.pi, ETA, gl_t, gl_w)
    n_numpy = min(n_seg, 300)  # NumPy on a leading block of observers
    np_args = (centers[:n_numpy],) + (tangents[:n_numpy],) + args[2:]

    module_tables = acc.sinusoidal_field_tensor(*args)
    reference = numpy_tables(*np_args)
    agreement = max(np.max(np.abs(m[:n_numpy] - r)) / np.max(np.abs(r))
                    for m, r in zip(module_tables, reference))

    # Reflection-coefficient variant: the same wire laid horizontally 0.3
    # wavelengths above the ground, its images, and the incidence tables.
    above = np.stack([centers[:, 2], centers[:, 1], np.full(n_seg, 0.3)], axis=1)
    along_x = np.tile([1.0, 0.0, 0.0], (n_seg, 1))
    image, t_image = above * [1, 1, -1], -along_x
    d = above[:, None, :] - image[None, :, :]
    cos_th = d[..., 2] / np.linalg.norm(d, axis=2)
    horizontal = np.hypot(d[..., 0], d[..., 1])
    vertical = horizontal <= 1e-30
    safe = np.where(vertical, 1.0, horizontal)
    px, py = np.where(vertical, 1.0, -d[..., 1] / safe), np.where(vertical, 0.0, d[..., 0] / safe)
    refl_args = (above, along_x, image, t_image) + args[4:] + (
        cos_th, px, py, px.copy(), -px, 13 - 0.3j)

    # nec2c reports its own fill time, kept per round beside the race's.
    nec2c_ns = {}

    def nec2c_run(name, exact):
        return lambda: nec2c_ns.setdefault(name, []).append(nec2c_fill_ns(n_seg, length_wl, radius, exact))

    contenders = {"module, 1 thread": (1, lambda: acc.sinusoidal_field_tensor(*args)),
                  "module, 2 threads": (2, lambda: acc.sinusoidal_field_tensor(*args)),
                  "module refl, 1 thread": (1, lambda: acc.sinusoidal_field_tensor_refl(*refl_args)),
                  "numpy (vectorised)": (1, lambda: numpy_tables(*np_args))}
    if shutil.which("nec2c"):
        contenders["nec2c fill, default"] = (1, nec2c_run("nec2c fill, default", False))
        contenders["nec2c fill, exact kernel"] = (1, nec2c_run("nec2c fill, exact kernel", True))
    # One thread: the calling thread's own processor time (an idle team member
    # spinning after a two-thread call is not charged); two: the process's.
    cpu = {}
    seconds = race(contenders, rounds, min_seconds=0, cpu_times=cpu)
    per_entry = {name: 1e9 / ((n_numpy if name.startswith("numpy") else n_seg) * n_seg) for name in contenders}
    times = {name: [t * per_entry[name] for t in values] for name, values in seconds.items()}
    times.update(nec2c_ns)

    print(f"N = M = {n_seg} segments ({length_wl:g} wavelengths), Q = {n_nodes} nodes, "
          f"{rounds} rounds; module vs NumPy max rel. difference {agreement:.1e}")
    print(f"{'contender (wall unless cpu)':26} {'median ns/entry':>16} {'best ns/entry':>14}")
    for name in ("module, 1 thread", "module, 2 threads"):
        times[name + ", cpu"] = [t * per_entry[name] for t in cpu[name]]
    for name, values in times.items():
        print(f"{name:26} {statistics.median(values):16.1f} {min(values):14.1f}")

    def ratio(slow, fast):
        med = statistics.median(times[slow]) / statistics.median(times[fast])
        best = min(times[slow]) / min(times[fast])
        print(f"{slow + ' / ' + fast:52} median {med:6.2f}x  best {best:6.2f}x")

    # Summary rows: times of the whole N x N table (NumPy's from its per-entry time).
    def whole(name):
        return [t * 1e-9 * n_seg**2 for t in times[name]]

    size = f"N=M={n_seg}, Q={n_nodes}"
    table_row("sinusoidal_field_tensor", size, whole("module, 1 thread"), whole("module, 2 threads"),
              whole("numpy (vectorised)"))
    table_row("sinusoidal_field_tensor_refl", size, whole("module refl, 1 thread"), [], None)
    print("speed-ups (time ratios):")
    ratio("numpy (vectorised)", "module, 1 thread")
    ratio("module, 1 thread", "module, 2 threads")
    # Processor time summed over both threads against one thread's: the work
    # the team adds; 2 / this ratio is the speed-up two idle cores would give.
    ratio("module, 2 threads, cpu", "module, 1 thread, cpu")
    for nec in ("nec2c fill, default", "nec2c fill, exact kernel"):
        if nec in times:
            ratio(nec, "module, 1 thread")
            ratio(nec, "module, 1 thread, cpu")


if __name__ == "__main__":
    main()
