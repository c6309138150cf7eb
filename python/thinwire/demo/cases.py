"""The demo cases: what each computes, its kernel times and its references."""

import ctypes
import os
import time
from pathlib import Path

import numpy as np

import _accelerators as acc

try:
    from threadpoolctl import threadpool_info
except ImportError:  # the cluster extra's; the demo names the BLAS without it too
    threadpool_info = None

from ..assembly import galerkin_matrix
from ..bases.bspline import knot_feed, wires_basis
from ..constants import C0, complex_permittivity
from ..farfield import pattern_cut
from ..geometry import PlanarArray, StraightWires, tilted_wire_ends
from ..ground.images import mirror
from ..ground.reflection import reflection_ground_matrix
from ..ground.sommerfeld import remainder_direct, sommerfeld_ground_matrix
from ..hmatrix import (aca_partial_pivoting, assemble_hmatrix, block_partition, block_side, build_cluster_tree,
                       dense_matrix)
from ..hmatrix.blocks import free_block, sub_side
from ..io import nec2c as nec
from ..model import dipole_input_impedance, impedance_matrix, solve_input_impedance
from ..ports import Feed, active_impedances, element_excitation, feed_vector, scan_phases
from ..problem import wires_problem
from ..sinusoidal import dipole as sinusoidal
from ..solve import solve_gmres, wire_block_preconditioner
from ..sweep import impedance_sweep
from ..timing import Timings, timed
from .plots import plot_array, plot_sweep

# The wire of every case: a thin half-wave dipole, 1e-3 wavelengths in radius.
LENGTH, RADIUS = 0.5, 1e-3  # in wavelengths


def fmt_z(z):
    return f"{z.real:8.3f} {z.imag:+8.3f}j ohm"


def fmt_s(seconds):
    return f"{seconds * 1e3:9.2f} ms"


def print_times(timer, indent="    "):
    kernels = {k: v for k, v in timer.seconds.items() if not k.startswith("np.")}
    solves = {k: v for k, v in timer.seconds.items() if k.startswith("np.")}
    for label, seconds in kernels.items():
        print(f"{indent}{label:52} {fmt_s(seconds)}")
    for label, seconds in solves.items():
        print(f"{indent}{label:52} {fmt_s(seconds)}   (driver: dense solve)")
    print(f"{indent}{'module kernels, total':52} {fmt_s(sum(kernels.values()))}")


def nec2c_or_none(deck, timer=None, label="nec2c run (whole program)"):
    if nec.NEC2C is None:
        return None
    with timed(timer, label):
        return nec.run_nec2c(deck)[0]


def compare(label, z, reference, ref_label):
    if reference is None:
        print(f"  {label:44} {fmt_z(z)}   ({ref_label}: nec2c is not installed)")
        return None
    error = abs(z - reference) / abs(reference)
    print(f"  {label:44} {fmt_z(z)}   {ref_label} {fmt_z(reference)}   |dZ|/|Z| {100 * error:6.3f} %")
    return error


# ---------------------------------------------------------------- case 1

def free_space_dipole(n_seg=41, n_seg_sin=21, verbose=True):
    """Half-wave dipole in free space, lambda = 1 m: B-spline Galerkin at D = 1
    and D = 2, and the three-term sinusoidal basis; nec2c for the same wire."""
    results = {}
    if verbose:
        print(f"1. Thin centre-fed half-wave dipole in free space: L = {LENGTH} lambda, a = {RADIUS} lambda, "
              f"lambda = 1 m ({C0 / 1e6:.2f} MHz)")
    nec_bspline = nec2c_or_none(nec.nec2c_deck(LENGTH, n_seg, RADIUS, frequency_mhz=C0 / 1e6, exact=False))
    for D in (1, 2):
        timer = Timings()
        z = dipole_input_impedance(n_seg, LENGTH, RADIUS, D=D, timer=timer)
        results[f"bspline D={D}"] = (z, nec_bspline)
        if verbose:
            print(f"  B-spline Galerkin, degree {D}, {n_seg} segments, {n_seg + D - 2} bases, "
                  "8-point rule, static closed form on the 5 nearest diagonals:")
            compare("Z_in", z, nec_bspline, f"nec2c ({n_seg} seg.)")
            print_times(timer)
    timer = Timings()
    z = sinusoidal.dipole_impedance(LENGTH, n_seg_sin, RADIUS, timer=timer)
    nec_timer = Timings()
    nec_sin = nec2c_or_none(nec.nec2c_deck(LENGTH, n_seg_sin, RADIUS, frequency_mhz=C0 / 1e6), nec_timer)
    results["sinusoidal"] = (z, nec_sin)
    if verbose:
        print(f"  Three-term sinusoidal basis, {n_seg_sin} segments, point matching, NEC-2's end condition:")
        compare("Z_in", z, nec_sin, f"nec2c ({n_seg_sin} seg.)")
        print_times(timer)
        for label, seconds in nec_timer.seconds.items():
            print(f"    {label:52} {fmt_s(seconds)}")
    return results


# ---------------------------------------------------------------- case 2

def frequency_sweep(out_dir, n_seg=41, D=2, n_freq=41, f_lo=240e6, f_hi=320e6, verbose=True):
    """Swept moments, then the assembly and solve of each frequency, over the
    first resonance of the 1-m-wavelength half-wave dipole (0.5 m long); PNG
    plot and CSV."""
    freqs = np.linspace(f_lo, f_hi, n_freq)
    timer = Timings()
    z_in = impedance_sweep(StraightWires.dipole(LENGTH, n_seg, RADIUS), Feed(), freqs, D, timer=timer)
    nec_z = None
    if nec.NEC2C is not None:
        step = (f_hi - f_lo) / (n_freq - 1) / 1e6
        text = nec.nec2c_output(nec.nec2c_deck(LENGTH, n_seg, RADIUS, frequency_mhz=f_lo / 1e6, exact=False,
                                               n_freq=n_freq, step_mhz=step))
        nec_z = np.array(nec.input_impedances(text))
    sign = np.sign(z_in.imag)
    crossing = np.nonzero(sign[:-1] != sign[1:])[0]
    resonance = None
    if len(crossing):
        i = crossing[0]
        x = z_in.imag[i] / (z_in.imag[i] - z_in.imag[i + 1])
        resonance = (freqs[i] + x * (freqs[i + 1] - freqs[i]), z_in.real[i] + x * (z_in.real[i + 1] - z_in.real[i]))
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    csv = out_dir / "dipole_sweep.csv"
    header = "frequency_MHz,R_bspline_ohm,X_bspline_ohm" + (",R_nec2c_ohm,X_nec2c_ohm" if nec_z is not None else "")
    columns = [freqs / 1e6, z_in.real, z_in.imag] + ([nec_z.real, nec_z.imag] if nec_z is not None else [])
    np.savetxt(csv, np.column_stack(columns), delimiter=",", header=header, comments="", fmt="%.6f")
    png = out_dir / "dipole_sweep.png"
    plot_sweep(png, freqs, z_in, nec_z, resonance)
    if verbose:
        print(f"2. Frequency sweep of the same dipole (0.5 m, a = 1 mm), {n_freq} frequencies "
              f"{f_lo / 1e6:.0f}-{f_hi / 1e6:.0f} MHz, degree {D}, {n_seg} segments")
        if resonance:
            print(f"  first resonance (X = 0): {resonance[0] / 1e6:.2f} MHz, R = {resonance[1]:.2f} ohm "
                  f"(L = {LENGTH * resonance[0] / C0:.4f} lambda there)")
        if nec_z is not None:
            worst = np.max(np.abs(z_in - nec_z) / np.abs(nec_z))
            print(f"  nec2c over the same sweep: largest |dZ|/|Z| {100 * worst:.2f} %")
        else:
            print("  (nec2c is not installed: no reference sweep)")
        print(f"  written: {csv}, {png}")
        print_times(timer)
        per = sum(v for k, v in timer.seconds.items() if not k.startswith("np.")) / n_freq
        print(f"    {'module time per frequency':52} {fmt_s(per)}")
    return freqs, z_in, nec_z, resonance


# ---------------------------------------------------------------- case 3

GROUND_MHZ, EPS_R, SIGMA, HEIGHT = 10.0, 13.0, 0.005, 0.2


def dipole_over_ground(n_seg=21, sommerfeld=True, verbose=True):
    """The dipole horizontal at 0.2 lambda over eps_r 13, sigma 5 mS/m at 10 MHz."""
    wl = C0 / (GROUND_MHZ * 1e6)
    eps_t = complex_permittivity(EPS_R, SIGMA, wl)
    L, a, h = LENGTH * wl, RADIUS * wl, HEIGHT * wl
    results = {}
    card0 = f"GN 0 0 0 0 {EPS_R} {SIGMA}"
    card2 = f"GN 2 0 0 0 {EPS_R} {SIGMA}"
    nec_timer = Timings()
    nec0 = nec2c_or_none(nec.nec2c_deck(L, n_seg, a, GROUND_MHZ, exact=False, height=h, ground_card=card0),
                         nec_timer, "nec2c GN 0 (whole program)")
    nec0_sin = nec2c_or_none(nec.nec2c_deck(L, n_seg, a, GROUND_MHZ, height=h, ground_card=card0))
    nec2 = nec2c_or_none(nec.nec2c_deck(L, n_seg, a, GROUND_MHZ, exact=False, height=h, ground_card=card2),
                         nec_timer, "nec2c GN 2 (whole program, Sommerfeld grid included)")
    if verbose:
        print(f"3. The dipole horizontal at {HEIGHT} lambda over a lossy ground: eps_r {EPS_R:g}, "
              f"sigma {SIGMA} S/m at {GROUND_MHZ:g} MHz (lambda = {wl:.2f} m, eps_t = {eps_t:.3f}), "
              f"{n_seg} segments")
    methods = ["weighted"] + (["block"] if hasattr(acc, "bspline_assemble_offedge_block_refl") else [])
    for method in methods:
        timer = Timings()
        z = ground_dipole_impedance(n_seg, L, a, h, wl, eps_t, method, timer=timer)[0]
        results[f"reflection {method}"] = (z, nec0)
        if verbose:
            text = ("image moments + assemble_Z_bspline_weighted" if method == "weighted"
                    else "fused reflection block")
            print(f"  B-spline D = 2, reflection coefficients ({text}):")
            compare("Z_in", z, nec0, "nec2c GN 0")
            print_times(timer)
    timer = Timings()
    z = sinusoidal.dipole_impedance(L, n_seg, a, wavelength=wl, height=h, ground=eps_t, timer=timer)
    results["sinusoidal reflection"] = (z, nec0_sin)
    if verbose:
        print("  Three-term sinusoidal basis, reflection coefficients (sinusoidal_field_tensor_refl):")
        compare("Z_in", z, nec0_sin, "nec2c GN 0")
        print_times(timer)
    if sommerfeld:
        timer = Timings()
        z, grid = ground_dipole_impedance(n_seg, L, a, h, wl, eps_t, "sommerfeld", timer=timer)
        results["sommerfeld"] = (z, nec2)
        if verbose:
            print("  B-spline D = 2, Sommerfeld ground (kappa-scaled images + tabulated remainder, "
                  f"{grid.n_nodes} grid nodes):")
            compare("Z_in", z, nec2, "nec2c GN 2")
            print_times(timer)
            validate_remainder(grid, eps_t, wl, h)
            validate_orientations(n_seg, wl, eps_t)
    if verbose:
        for label, seconds in nec_timer.seconds.items():
            print(f"    {label:52} {fmt_s(seconds)}")
    return results


def ground_dipole_impedance(n_seg, L, a, centre, wl, eps_t, method, tilt_deg=0.0, timer=None):
    """(Z_in, Sommerfeld grid or None) of the centre-fed wire at height
    `centre`, tilted up from the x axis by tilt_deg, over the ground by
    reflection coefficients ("weighted": image moments and the weighted
    assembly; "block": the fused reflection block) or Sommerfeld integrals."""
    wires = StraightWires(*tilted_wire_ends(L, centre, tilt_deg), n_seg, a)
    Z = impedance_matrix(wires, wl, timer=timer)
    seg_l, seg_r = wires.segments()
    support, polys, _, _ = wires_basis(wires, 2)
    grid = None
    if method == "sommerfeld":
        Z_ground, grid = sommerfeld_ground_matrix(seg_l, seg_r, support, polys, a, wl, 2, eps_t, timer=timer)
    else:
        Z_ground = reflection_ground_matrix(seg_l, seg_r, support, polys, a, wl, 2, eps_t, method=method,
                                           timer=timer)
    return solve_input_impedance(Z + Z_ground, feed_vector(wires, Feed(), 2), timer), grid


def validate_orientations(n_seg, wl, eps_t):
    """Vertical and tilted dipoles exercise the zz and rho-z surfaces that the
    horizontal one does not: the Sommerfeld path against nec2c GN 2 for each."""
    if nec.NEC2C is None:
        return
    L, a = LENGTH * wl, RADIUS * wl
    print("    other orientations against nec2c GN 2 (Sommerfeld path, B-spline D = 2):")
    for tilt, centre in ((90.0, 0.35), (45.0, 0.3)):
        z, _ = ground_dipole_impedance(n_seg, L, a, centre * wl, wl, eps_t, "sommerfeld", tilt_deg=tilt)
        start, end = tilted_wire_ends(L, centre * wl, tilt)
        deck = nec.nec2c_wire_deck(start, end, n_seg, a, GROUND_MHZ, f"GN 2 0 0 0 {EPS_R} {SIGMA}")
        reference = nec.input_impedances(nec.nec2c_output(deck))[0]
        compare(f"  tilt {tilt:g} deg, centre at {centre} lambda", z, reference, "nec2c GN 2")


def validate_remainder(grid, eps_t, wl, h, verbose=True):
    """The interpolated projection against the six integrals evaluated at the
    exact points, for a few observer/source pairs of the problem's range."""
    rng = np.random.default_rng(1)
    obs = np.column_stack([rng.uniform(-0.25, 0.25, 5) * wl, rng.uniform(-0.05, 0.05, 5) * wl,
                           np.full(5, h) + rng.uniform(-0.02, 0.02, 5) * wl])
    src = np.column_stack([rng.uniform(-0.25, 0.25, 4) * wl, np.zeros(4), np.full(4, h)])
    t_obs = rng.normal(size=(5, 3))
    t_obs /= np.linalg.norm(t_obs, axis=1)[:, None]
    t_src = rng.normal(size=(4, 3))
    t_src /= np.linalg.norm(t_src, axis=1)[:, None]
    with_grid = acc.remainder_field_proj_batch(obs, t_obs, src, t_src, 0.0, *grid.arguments())
    direct = remainder_direct(obs, t_obs, src, t_src, eps_t, grid.k2)
    R = np.linalg.norm(obs[:, None, :] - mirror(src)[None, :, :], axis=2)
    error = np.max(np.abs(with_grid - direct)) / np.max(np.abs(direct))
    if verbose:
        print(f"    remainder_field_proj_batch vs the six integrals at the exact points (20 pairs, "
              f"R {R.min() / wl:.2f}-{R.max() / wl:.2f} lambda): largest relative difference {error:.1e}")
    return error


# ---------------------------------------------------------------- case 4

def two_wire_block(n_seg=61, length=1.5, spacing=3.0, verbose=True):
    """Off-diagonal block of two parallel wires: fused kernel vs dense assembly, ACA rank."""
    half = np.array([0.0, 0.0, 0.5 * length])
    wires = StraightWires([-half, [spacing, 0.0, 0.0] - half], [half, [spacing, 0.0, 0.0] + half], n_seg, RADIUS)
    D, k = 2, 2 * np.pi
    dense_timer, block_timer = Timings(), Timings()
    Z = galerkin_matrix(wires, k, D, timer=dense_timer)
    problem = wires_problem(wires, 1.0, D)
    n = problem.n_bases // 2
    rows, cols = block_side(problem, np.arange(n)), block_side(problem, np.arange(n, 2 * n))
    rule = (problem.gl_t, problem.gl_w)
    dense_block = Z[:n, n:]
    with timed(block_timer, "bspline_assemble_offedge_block"):
        block = free_block(problem, rows, cols, rule, problem.radius**2)
    difference = np.max(np.abs(block - dense_block)) / np.max(np.abs(dense_block))

    def sample_row(i):
        with timed(block_timer, "bspline_assemble_offedge_block (ACA rows)"):
            return free_block(problem, sub_side(rows, slice(i, i + 1)), cols, rule, problem.radius**2)[0]

    def sample_col(j):
        with timed(block_timer, "bspline_assemble_offedge_block (ACA columns)"):
            return free_block(problem, rows, sub_side(cols, slice(j, j + 1)), rule, problem.radius**2)[:, 0]

    U, V = aca_partial_pivoting(sample_row, sample_col, n, n, 1e-6)
    aca_error = np.linalg.norm(U @ V - dense_block) / np.linalg.norm(dense_block)
    sv = np.linalg.svd(dense_block, compute_uv=False)
    svd_rank = int(np.sum(sv > 1e-6 * sv[0]))
    rhs = np.stack([feed_vector(wires, Feed(w), D) for w in range(2)], axis=1)
    with timed(dense_timer, f"np.linalg.solve ({len(Z)}x{len(Z)})"):
        currents = np.linalg.solve(Z, rhs)
    Zp = np.linalg.inv(rhs.T @ currents)  # the inverse of the port admittance matrix
    z_self, z_mutual = Zp[0, 0], Zp[0, 1]
    if verbose:
        print(f"4. Two parallel wires, {length} lambda long, {spacing} lambda apart, {n_seg} segments and "
              f"{n} degree-2 bases each: the off-diagonal block Z[wire 1, wire 2] ({n} x {n})")
        print(f"  fused block vs the same block of the dense assembly: largest relative difference {difference:.1e}")
        print(f"  ACA with partial pivoting on rows/columns from the fused kernel: rank {U.shape[1]} "
              f"(SVD rank at 1e-6: {svd_rank}), relative Frobenius error {aca_error:.1e}")
        print(f"  centre-fed ports: Z_11 = {fmt_z(z_self)}, Z_12 = {fmt_z(z_mutual)}")
        print("  dense system of both wires:")
        print_times(dense_timer)
        print("  off-diagonal block alone:")
        print_times(block_timer)
    return difference, aca_error, U.shape[1]


def openmp_threads():
    try:
        return ctypes.CDLL("libgomp.so.1").omp_get_max_threads()
    except OSError:
        return 1


def blas_name():
    """Which BLAS/LAPACK NumPy's dense solves run on: threadpoolctl when
    present, else the libraries mapped into this process (Linux)."""
    np.linalg.solve(np.eye(2), np.ones(2))  # loads the LAPACK module
    if threadpool_info is not None:
        libs = [f"{i.get('internal_api')} {i.get('version') or ''} ({i.get('num_threads')} threads)"
                for i in threadpool_info() if i.get("user_api") == "blas"]
        if libs:
            return ", ".join(libs)
    try:
        with open("/proc/self/maps") as maps:
            paths = sorted({line.split()[-1] for line in maps if "blas" in line or "lapack" in line})
    except OSError:
        return "unknown"
    names = sorted({os.path.basename(p) for p in paths if os.path.basename(p).startswith("lib")})
    kind = "OpenBLAS" if any("openblas" in p for p in paths) else "reference BLAS/LAPACK (slow)"
    return f"{kind}: {', '.join(names)}"


# ---------------------------------------------------------------- case 5

def array_solution(array, eps_t, scan_deg, tol=1e-6):
    """The array's H-matrix solve for a beam scanned to scan_deg in the
    phi = 0 plane, and the dense solve of the same system: figures as a dict."""
    problem = wires_problem(array.wires(), 1.0, array.D, eps_t=eps_t)
    element_feed = knot_feed(array.n_seg, array.D, array.n_seg // 2)
    start = time.perf_counter()
    tree = build_cluster_tree(problem)
    block_specs = block_partition(tree)
    H = assemble_hmatrix(problem, block_specs, tol, tree=tree)
    assembly_s = time.perf_counter() - start
    voltages = scan_phases(array.centres(), scan_deg)
    rhs = element_excitation(voltages, element_feed)
    start = time.perf_counter()
    solution = solve_gmres(H.as_linear_operator(), rhs, wire_block_preconditioner(problem))
    solve_s = time.perf_counter() - start
    z_active = active_impedances(solution.currents, voltages, element_feed)
    start = time.perf_counter()
    Z = dense_matrix(problem)
    z_dense = active_impedances(np.linalg.solve(Z, rhs), voltages, element_feed)
    dense_s = time.perf_counter() - start
    theta, pattern_db = pattern_cut(problem, solution.currents)
    ranks = [b.U.shape[1] for b in {id(b): b for b in H.blocks}.values() if hasattr(b, "U")]
    return dict(problem=problem, H=H, z_active=z_active, theta=theta, pattern_db=pattern_db,
                assembly_s=assembly_s, solve_s=solve_s, dense_s=dense_s, iterations=solution.iterations,
                converged=solution.converged, max_rank=max(ranks, default=0),
                rel_err=float(np.max(np.abs(z_active - z_dense) / np.abs(z_dense))))


def planar_array(out_dir, side=5, n_seg=41, scan_deg=30.0, verbose=True):
    """A side x side array of half-wave dipoles 0.6 lambda apart, scanned to
    scan_deg, by the H-matrix and GMRES, in free space and at 0.25 lambda over
    the demo's lossy ground; PNGs of the pattern and active impedances."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    results = {}
    wl = 1.0
    for name, height, eps_t in (("free space", 0.0, None),
                                ("over the ground", 0.25, complex_permittivity(EPS_R, SIGMA, wl))):
        array = PlanarArray(side, side, n_seg=n_seg, height=height)
        r = array_solution(array, eps_t, scan_deg)
        png = out_dir / f"array_{'ground' if eps_t is not None else 'free'}.png"
        plot_array(png, array, r["theta"], r["pattern_db"], r["z_active"], scan_deg,
                      f"{side} x {side} half-wave dipoles, 0.6 lambda apart, {name}")
        results[name] = r
        if verbose:
            H = r["H"]
            if name == "free space":
                print(f"5. Planar array of {side} x {side} half-wave dipoles (0.6 lambda apart, {n_seg} segments "
                      f"each), beam scanned to {scan_deg:g} deg: H-matrix + GMRES against the dense solve")
            print(f"  {name}: {H.shape[0]} unknowns, {len(H.block_specs)} blocks ({len({id(b) for b in H.blocks})} "
                  f"stored, ACA ranks <= {r['max_rank']}), {H.compressed_bytes / 2**20:.1f} MiB vs "
                  f"{H.dense_bytes / 2**20:.1f} MiB dense")
            print(f"    assembly {fmt_s(r['assembly_s'])}, GMRES {fmt_s(r['solve_s'])} ({r['iterations']} iterations), "
                  f"dense assembly + LAPACK {fmt_s(r['dense_s'])}")
            z = r["z_active"]
            print(f"    active impedances: R {z.real.min():.1f}..{z.real.max():.1f}, X {z.imag.min():.1f}.."
                  f"{z.imag.max():.1f} ohm; largest |dZ|/|Z| vs dense {r['rel_err']:.1e}; "
                  f"beam peak at {r['theta'][np.argmax(r['pattern_db'])]:.1f} deg")
            print(f"    written: {png}")
    return results
