"""An irregular station of dipoles or bow-ties: every port's impedance and
embedded element pattern at one frequency, on the H-matrix path.

    thinwire-station [--elements P] [--element dipole|bowtie] [--seed S]
        [--spacing-min L] [--freq-mhz F] [--out-dir DIR] [--workers W]
    bash scripts/dev.sh station ...

P elements at random positions in a disc, at least L wavelengths apart and
0.05 wavelength between any two of their wires, each turned by a random
angle about the vertical, 0.25 wavelength over a perfect ground (--ground
none: free space).  A dipole is one half-wave wire of --segments segments.
A bow-tie is a wire structure with junctions: a feed wire along the
element's direction, one arm segment long, and at each of its ends two arms
fanning out horizontally at +-30 degrees (three wires meet there), every
path from the centre to an arm's tip a quarter wavelength (the tips span
0.44 wavelength); of --segments S, 2 go to the feed wire and (S - 2) // 4
to each arm (38 segments, 42 unknowns at the default 40).  The dipoles are
solved as straight wires (one block of the preconditioner per wire), the
bow-ties as one structure (B-splines through the junctions, the
preconditioner the H-matrix's diagonal blocks).

The port of an element is the centre of its first wire.  Each port (1 V
there, the others shorted) is a right-hand side of one block GMRES solve
on the H-matrix.  256 bow-ties (10,752 unknowns) took 46-51 s and 1.6 GiB
peak on the 2-core development machine at load average 1.7-2.6, the
dipoles 33 s and 1.1 GiB (docs/hmatrix.md).  Written to DIR:

    ports_z.npy        complex P x P port impedance matrix (ohms, element order)
    layout.csv         element,x1_m,y1_m,z1_m,x2_m,y2_m,z2_m,radius_m,segments:
                       one row per straight wire, its element's index first
    patterns.npy       complex (P, 2, n_theta, n_phi): r E_theta, r E_phi (V)
                       of each port driven with 1 V, the others shorted
    patterns_grid.npz  theta_deg, phi_deg of that grid, freq_hz
    station.png        a few embedded patterns and the station's zenith beam

The last line printed is the summary
`station: P ports, N unknowns, assembly A s, solve S s, patterns T s, total W s`."""

import dataclasses
import resource
import sys
import time
from collections.abc import Callable

import matplotlib
import numpy as np
from threadpoolctl import threadpool_limits

from ..constants import C0
from ..galerkin.basis import structure_basis
from ..galerkin.blocks import structure_problem
from ..galerkin.solution import Gap, gap_values
from ..geometry.layouts import bowtie_outline, dipole_wires, element_wires, random_layout
from ..geometry.structure import build_structure
from ..hmatrix import assemble_hmatrix, block_partition, build_cluster_tree
from ..parallel import cluster as dask_cluster
from ..parallel import tasks
from ..port_matrix import beam_pattern, embedded_patterns, port_feeds, port_impedance_matrix, solve_ports
from ..problem import wires_problem
from ..memory import require_memory
from ..solve import diagonal_blocks_preconditioner, wire_block_preconditioner
from .guard import ArgumentParser, check_output_dir, nonnegative_int, positive_int, run_main, warn_oversubscribed

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

HEIGHT, LENGTH, RADIUS = 0.25, 0.5, 1e-3  # wavelengths
LAYOUT_HEADER = "element,x1_m,y1_m,z1_m,x2_m,y2_m,z2_m,radius_m,segments"
# The bow-tie structure's preconditioner: LU factors of the diagonal blocks
# on clusters of at most this many bases.  A block GMRES step on every port
# costs far more than these blocks' factors and solves (256 bow-ties, 10,752
# unknowns: 5 steps in 19 s at 2048, 7 in 28 s at 512, 9 in 35 s at 256).
BOWTIE_BLOCK_SIZE = 2048


def parse_args(argv):
    parser = ArgumentParser(prog="thinwire-station", description=__doc__)
    parser.add_argument("--elements", type=positive_int, default=256, help="number of elements P")
    parser.add_argument("--element", default="dipole", choices=["dipole", "bowtie"],
                        help="a half-wave dipole, or a wire bow-tie with junctions")
    parser.add_argument("--seed", type=int, default=0, help="seed of the random layout")
    parser.add_argument("--spacing-min", type=float, default=0.5, help="least centre spacing, wavelengths")
    parser.add_argument("--freq-mhz", type=float, default=150.0, help="frequency in MHz")
    parser.add_argument("--out-dir", default="station_output")
    parser.add_argument("--workers", type=nonnegative_int, default=0,
                        help="the blocks on W Dask worker processes (0: here)")
    parser.add_argument("--ground", choices=["perfect", "none"], default="perfect")
    parser.add_argument("--segments", type=int, default=40,
                        help="segments per element (a dipole's even: the port knot is the centre; "
                             "a bow-tie's: 2 on the feed wire, (S - 2) // 4 on each arm)")
    parser.add_argument("--tol", type=float, default=1e-6, help="ACA tolerance")
    parser.add_argument("--rtol", type=float, default=1e-6, help="GMRES relative residual")
    parser.add_argument("--step-deg", type=float, default=5.0, help="pattern grid step in degrees")
    args = parser.parse_args(argv)
    checks = [(args.elements >= 1, f"--elements must be at least 1, got {args.elements}"),
              (np.isfinite(args.spacing_min) and args.spacing_min > 0,
               f"--spacing-min must be positive, got {args.spacing_min}"),
              (np.isfinite(args.freq_mhz) and args.freq_mhz > 0, f"--freq-mhz must be positive, got {args.freq_mhz}"),
              (args.workers >= 0, f"--workers must be 0 or more, got {args.workers}"),
              (args.segments >= 4, f"--segments must be at least 4, got {args.segments}"),
              (0 < args.tol < 1 and 0 < args.rtol < 1, "--tol and --rtol must lie in (0, 1)"),
              (0 < args.step_deg <= 5, f"--step-deg must lie in (0, 5], got {args.step_deg}")]
    for ok, message in checks:
        if not ok:
            parser.error(message)
    return args


@dataclasses.dataclass(frozen=True, eq=False)
class Station:
    """A station's problem, the feeds F (N, P) of its ports, its
    preconditioner (a function of the H-matrix and its cluster tree) and
    its straight wires: wire w of element wire_element[w] runs from
    wire_starts[w] to wire_ends[w] (metres) in wire_segments[w] segments."""

    problem: object
    feeds: np.ndarray
    preconditioner: Callable
    wire_element: np.ndarray
    wire_starts: np.ndarray
    wire_ends: np.ndarray
    wire_segments: np.ndarray
    radius: float


def dipole_station(layout, wavelength, height, n_seg, perfect_ground):
    """Straight wires, one per element, each preconditioned by its own block."""
    wires = dipole_wires(layout, wavelength, height, LENGTH, n_seg, RADIUS)
    problem = wires_problem(wires, wavelength, perfect_ground=perfect_ground)
    return Station(problem, port_feeds(wires, problem.D), lambda H, tree: wire_block_preconditioner(problem),
                   np.arange(wires.n_wires), wires.starts, wires.ends, np.full(wires.n_wires, wires.n_seg),
                   wires.radius)


def bowtie_station(layout, wavelength, height, n_seg, perfect_ground, block_size=BOWTIE_BLOCK_SIZE):
    """All bow-ties as one structure (layouts.bowtie_outline); port p the
    centre knot of element p's feed wire, the end of its first segment."""
    outline, segments = bowtie_outline(n_seg, LENGTH)
    wires = element_wires(layout, outline, segments, wavelength, height, RADIUS)
    structure = build_structure(wires)
    basis = structure_basis(structure, 2)
    problem = structure_problem(structure, basis, 2 * np.pi / wavelength, "perfect" if perfect_ground else None)
    feed_segments = np.searchsorted(structure.wire_index, np.arange(layout.n_elements) * len(outline))
    feeds = gap_values(structure, basis, [Gap(int(s), 1) for s in feed_segments]).T.astype(complex)
    return Station(problem, feeds, lambda H, tree: diagonal_blocks_preconditioner(H, tree, max_size=block_size),
                   np.repeat(np.arange(layout.n_elements), len(outline)),
                   np.array([w.points[0] for w in wires]), np.array([w.points[-1] for w in wires]),
                   np.array([w.n_segments for w in wires]), RADIUS * wavelength)


def assemble(problem, tol, workers):
    """The H-matrix of the problem and its cluster tree, every block
    assembled (random rotations leave no translated blocks to share),
    serially or on a local cluster."""
    tree = build_cluster_tree(problem)
    block_specs = block_partition(tree)
    if workers == 0:
        return assemble_hmatrix(problem, block_specs, tol, progress=True, tree=tree, reuse=False), tree
    with dask_cluster.connect(workers) as (client, info):
        print(f"cluster: {info.workers} workers, started in {info.started_in:.1f} s", file=sys.stderr)
        blocks = tasks.block_map(client, progress=sys.stderr.isatty())
        return assemble_hmatrix(problem, block_specs, tol, map_blocks=blocks, tree=tree, reuse=False), tree


def layout_rows(station):
    """The rows of layout.csv: one per straight wire."""
    return [f"{e},{a[0]:.9g},{a[1]:.9g},{a[2]:.9g},{b[0]:.9g},{b[1]:.9g},{b[2]:.9g},{station.radius:.9g},{n}"
            for e, a, b, n in zip(station.wire_element, station.wire_starts, station.wire_ends,
                                  station.wire_segments)]


def power_db(field, floor_db=-40.0):
    """|E_theta|^2 + |E_phi|^2 in dB from its peak, clipped at floor_db."""
    power = np.sum(np.abs(field) ** 2, axis=0)
    return np.maximum(10 * np.log10(np.maximum(power / power.max(), 1e-30)), floor_db)


def plot_station(path, station, kind, theta, phi, patterns, beam, ports_shown):
    """The layout, a few embedded element patterns and the zenith beam, as
    maps over the upper hemisphere (radius sin theta: the direction cosines)."""
    fig, axes = plt.subplots(2, 3, figsize=(15, 9.5), dpi=90)
    ax = axes[0, 0]
    for e, a, b in zip(station.wire_element, station.wire_starts, station.wire_ends):
        ax.plot([a[0], b[0]], [a[1], b[1]], color="C3" if e in ports_shown else "C0", lw=1.2)
    ax.set_aspect("equal")
    ax.set_title(f"layout: {len(patterns)} {kind}s (red: patterns shown)")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    # The grid's first azimuth repeated at 360 degrees closes the maps.
    th, ph = np.meshgrid(np.radians(theta), np.radians(np.append(phi, 360.0)), indexing="ij")
    u, v = np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph)
    maps = [(f"embedded pattern, port {p}", power_db(patterns[p])) for p in ports_shown]
    maps.append(("station beam at zenith, x polarisation\n(port voltages: the elements' x direction)",
                 power_db(beam)))
    maps = [(title, np.concatenate([level, level[:, :1]], axis=1)) for title, level in maps]
    for ax, (title, level) in zip(axes.ravel()[1:], maps):
        mesh = ax.pcolormesh(u, v, level, shading="gouraud", vmin=-40, vmax=0, cmap="viridis")
        ax.set_aspect("equal")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("u = sin theta cos phi")
        ax.set_ylabel("v")
        fig.colorbar(mesh, ax=ax, label="dB")
    for ax in axes.ravel()[1 + len(maps):]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    args = parse_args(argv)
    check_output_dir(args.out_dir, option="--out-dir")
    if args.workers:
        warn_oversubscribed(args.workers, 1)
    # The matrix's stored blocks are a small multiple of the near blocks'
    # dense entries; the ports' currents and patterns are dense in P.  A
    # bow-tie has a basis per segment and two more per junction of three
    # wires, and its preconditioner's blocks take 32 B_max N bytes.
    bowtie = args.element == "bowtie"
    unknowns = args.elements * (args.segments + 4 * bowtie)
    require_memory(16 * unknowns * (3 * args.elements + 64 * 48 + 2 * BOWTIE_BLOCK_SIZE * bowtie),
                   f"the currents of {args.elements} ports and the near blocks of {unknowns} unknowns",
                   "fewer elements")
    start_total = time.perf_counter()
    wavelength = C0 / (args.freq_mhz * 1e6)
    outline = bowtie_outline(args.segments, LENGTH)[0] if bowtie else None
    layout = random_layout(args.elements, args.seed, args.spacing_min, length=LENGTH, outline=outline)
    ground = args.ground == "perfect"
    out = check_output_dir(args.out_dir, option="--out-dir")
    # One BLAS thread throughout: the assembly, the H-matrix product and the
    # patterns are many small products, and a team of threads spinning
    # between them on a shared machine cost the patterns 5x their time.
    with threadpool_limits(1, user_api="blas"):
        start = time.perf_counter()
        build = bowtie_station if bowtie else dipole_station
        station = build(layout, wavelength, HEIGHT if ground else 0.0, args.segments, ground)
        problem = station.problem
        H, tree = assemble(problem, args.tol, args.workers)
        assembly_s = time.perf_counter() - start
        print(f"assembly: {problem.n_bases} unknowns, {H.compressed_bytes / 2**20:.1f} MiB stored, "
              f"{assembly_s:.1f} s", file=sys.stderr)
        start = time.perf_counter()
        F = station.feeds
        solution = solve_ports(H.as_linear_operator(), F, station.preconditioner(H, tree), rtol=args.rtol,
                               progress=True)
        if not solution.converged:
            print(f"warning: block GMRES stopped at relative residual {solution.residuals[-1]:.1e} "
                  f"(asked {args.rtol:.0e})", file=sys.stderr)
        ports_z = port_impedance_matrix(F, solution.currents)
        solve_s = time.perf_counter() - start
        print(f"solve: {solution.iterations} block GMRES steps, residual {solution.residuals[-1]:.1e}, "
              f"{solve_s:.1f} s", file=sys.stderr)
        start = time.perf_counter()
        n_theta = int(round(90 / args.step_deg)) + 1
        theta = np.linspace(0.0, 90.0, n_theta)
        phi = np.arange(0.0, 360.0, 360.0 / int(round(360 / args.step_deg)))
        patterns = embedded_patterns(problem, solution.currents, theta, phi)
        # Each element weighted by its x component: the in-phase x-polarised beam at zenith.
        beam = beam_pattern(patterns, layout.directions()[:, 0])
        patterns_s = time.perf_counter() - start
    np.save(out / "ports_z.npy", ports_z)
    (out / "layout.csv").write_text("\n".join([LAYOUT_HEADER] + layout_rows(station)) + "\n")
    np.save(out / "patterns.npy", patterns)
    np.savez(out / "patterns_grid.npz", theta_deg=theta, phi_deg=phi, freq_hz=args.freq_mhz * 1e6)
    ports_shown = sorted({0, args.elements // 2, args.elements - 1})[:4]
    plot_station(out / "station.png", station, args.element.replace("bowtie", "bow-tie"), theta, phi, patterns,
                 beam, ports_shown)
    total_s = time.perf_counter() - start_total
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB", file=sys.stderr)
    print(f"station: {args.elements} ports, {problem.n_bases} unknowns, assembly {assembly_s:.1f} s, "
          f"solve {solve_s:.1f} s, patterns {patterns_s:.1f} s, total {total_s:.1f} s")
    return 0


def entry():
    return run_main(main)


if __name__ == "__main__":
    sys.exit(run_main(main))
