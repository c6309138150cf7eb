"""A whip over a wire-grid ground plane (nodes of four wires): the run
command on its NEC-2 deck against nec2c on the same deck, in one run.

    bash scripts/dev.sh shell 'python3 bench/bench_wire_grid.py [--cells 23] [--seg-per-cell 4] [--rounds 1]'

The grid is cells x cells squares of 0.1 wavelength (0.2 m at 150 MHz) in
z = 0, free standing, its lines split into seg-per-cell segments per cell;
a quarter-wave whip of 5 segments stands at its centre, fed at its base
segment.  Both programs read the deck from a file and write their results;
their wall times are taken from outside (the run command's Python start-up
and deck reading included; nec2c's fill, factorisation and output), the
contenders alternated round by round.  The input impedances are compared
(the run command's B-spline path, against NEC-2's sinusoidal method by
nec2c).  The defaults make 4,421 segments (6,050 B-spline bases).  The load average is
printed before and after."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

FREQUENCY_MHZ = 149.9  # 2 m wavelength at NEC-2's speed of light
CELL_M = 0.2
RADIUS_M = 1e-3


def grid_deck(cells, seg_per_cell):
    """The deck: GW cards of the grid's lines piece by piece between
    crossings (so that every crossing is a node of four wire ends), the
    whip, EX at the whip's base segment, FR, XQ."""
    half = 0.5 * cells * CELL_M
    lines = np.linspace(-half, half, cells + 1)
    cards, tag = ["CM whip over a wire-grid ground plane", "CE"], 0
    for y in lines:
        for x0, x1 in zip(lines[:-1], lines[1:]):
            tag += 1
            cards.append(f"GW {tag} {seg_per_cell} {x0:.6f} {y:.6f} 0 {x1:.6f} {y:.6f} 0 {RADIUS_M}")
    for x in lines:
        for y0, y1 in zip(lines[:-1], lines[1:]):
            tag += 1
            cards.append(f"GW {tag} {seg_per_cell} {x:.6f} {y0:.6f} 0 {x:.6f} {y1:.6f} 0 {RADIUS_M}")
    centre = lines[cells // 2]
    tag += 1
    cards.append(f"GW {tag} 5 {centre:.6f} {centre:.6f} 0 {centre:.6f} {centre:.6f} 0.5 {RADIUS_M}")
    cards += ["GE 0", f"EX 0 {tag} 1 0 1 0", f"FR 0 1 0 0 {FREQUENCY_MHZ} 0", "XQ", "EN"]
    segments = 2 * cells * (cells + 1) * seg_per_cell + 5
    return "\n".join(cards) + "\n", segments


def nec2c_impedance(text):
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    numbers = block.splitlines()[3].split()
    return complex(float(numbers[6]), float(numbers[7]))


def run_impedance(text):
    """The first source's impedance in the run command's table (R, X in ohms after tag and segment)."""
    lines = text.splitlines()
    header = next(i for i, line in enumerate(lines) if "R ohm" in line)
    numbers = lines[header + 1].split()
    return complex(float(numbers[2]), float(numbers[3]))


def timed(command, cwd, timeout):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({done.returncode}): {done.stderr[-2000:]}")
    return wall, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=23)
    parser.add_argument("--seg-per-cell", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds per program run")
    args = parser.parse_args()
    nec2c = shutil.which("nec2c")
    deck, segments = grid_deck(args.cells, args.seg_per_cell)
    print(f"load average before: {os.getloadavg()}")
    print(f"whip over a {args.cells} x {args.cells} wire grid: {segments} segments, "
          f"{args.cells * CELL_M:.1f} m square at {FREQUENCY_MHZ} MHz")
    times = {"thinwire-run": [], "nec2c": []}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "grid.nec")
        with open(path, "w") as f:
            f.write(deck)
        z = {}
        for _ in range(args.rounds):
            wall, out = timed([sys.executable, "-m", "thinwire.cli.run", path, "--out-dir", tmp], tmp, args.timeout)
            times["thinwire-run"].append(wall)
            z["thinwire-run"] = run_impedance(out)
            print(next(line for line in out.splitlines() if line.startswith("[1]")))
            if nec2c is None:
                continue
            wall, _ = timed([nec2c, "-i", path, "-o", os.path.join(tmp, "grid.out")], tmp, args.timeout)
            times["nec2c"].append(wall)
            with open(os.path.join(tmp, "grid.out")) as f:
                z["nec2c"] = nec2c_impedance(f.read())
    for name, walls in times.items():
        if walls:
            print(f"{name:13s} Z = {z[name]:.4f} ohm, wall median {np.median(walls):.1f} s, "
                  f"best {min(walls):.1f} s ({len(walls)} rounds)")
    if times["nec2c"]:
        difference = abs(z["thinwire-run"] - z["nec2c"]) / abs(z["nec2c"])
        print(f"speed-up {np.median(times['nec2c']) / np.median(times['thinwire-run']):.1f}x (medians), "
              f"impedance difference {100 * difference:.2f} %")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
