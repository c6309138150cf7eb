"""Run a NEC-2 card deck: input impedances, power budget, currents, patterns.

    thinwire-run DECK [--basis bspline|sinusoidal] [--degree 1|2]
        [--json OUT] [--out-dir DIR] [--light-speed nec|si]
    python3 -m thinwire.cli.run DECK ...

Every structure of the deck (NX starts the next) is solved at every
frequency of its FR card, in order, by the B-spline Galerkin method
(--basis bspline, the default; --degree 1 or 2, default 2) or by NEC-2's
three-term sinusoidal method (--basis sinusoidal).  On the B-spline path
each fed or lumped-loaded segment is split at its centre, so that the gap
or load sits on a knot where NEC-2 puts it; currents are reported at the
deck's segment centres either way.  For each solve the table on standard
output gives, per EX 0 source (tag and segment as on the card, the segment
counted within its tag), the input impedance, admittance, VSWR against 50
ohms and power, then the power budget (input, radiated, loss in loads and
networks).  Files in DIR (default: the current directory), numbered n = 1,
2, ... in solve order: currents_<n>.csv (tag, segment, centre x y z, |I|,
phase, Re, Im per segment); with RP cards pattern_<n>.csv (theta, phi, gain
total/theta/phi in dBi) and pattern_<n>.png; for a plane wave (EX 1),
one solve per incidence direction, rcs_<n>.csv: the bistatic radar
cross-section over the RP grid (or back towards the incidence direction
without one).  --json OUT
writes the summary and rewrites it after every solve.

Speed of light: NEC-2 takes c = 299.8e6 m/s, and its decks are drawn for
the wavelength 299.8/f(MHz) metres; the default (--light-speed nec) uses it
so that a deck gives NEC-2's answers (its wave impedance 376.73 ohms and
ground constant 59.96 ohms are used either way).  --light-speed si takes
c = 299792458 m/s: the structure is then solved 2.5e-5 lower in electrical
size.

Grounds: GN 1 (perfect) and GN 0 (reflection coefficients) on both paths;
GN 2 (Sommerfeld) on the B-spline path only, and there not with wires
connected to the ground (GE 1), nor there with wires connected to a GN 0
ground (the B-spline image of a finite ground leaves the charge at a
grounded end unbalanced; the sinusoidal path takes them).  Networks (TL,
NT) on both paths, across port gaps at the ports' segment centres.  Not
offered: NEC-2's extended kernel (EK 0: noted, the standard thin-wire
kernel is used).

A bad deck or output path gives one line on standard error and exit
status 2 before any solve; a failed solve gives exit status 1."""

import os
import sys

import numpy as np

from ..constants import C0
from ..deck_model import NEC_LIGHT_SPEED, deck_problems, segment_labels, solve_problem, vswr
from ..geometry import GeometryError
from ..io.nec_deck import DeckError, read_deck
from .guard import ArgumentParser, UsageError, check_output_dir, check_output_file, run_main
from ..io.results import (json_record, plot_pattern, write_currents_csv, write_json, write_pattern_csv,
                          write_rcs_csv)

PROG = "thinwire-run"
LIGHT_SPEEDS = {"nec": NEC_LIGHT_SPEED, "si": C0}
DEFAULT_DEGREE = 2


def _parser():
    parser = ArgumentParser(prog=PROG, description=__doc__)
    parser.add_argument("deck", help="the NEC-2 card deck")
    parser.add_argument("--basis", choices=("bspline", "sinusoidal"), default="bspline",
                        help="current basis (default bspline: B-spline Galerkin; sinusoidal: NEC-2's "
                             "three-term method)")
    parser.add_argument("--degree", type=int, choices=(1, 2),
                        help=f"B-spline degree (B-spline basis only; default {DEFAULT_DEGREE})")
    parser.add_argument("--json", metavar="OUT", help="JSON summary of every solve")
    parser.add_argument("--out-dir", metavar="DIR", default=".", help="directory of the CSV and PNG files")
    parser.add_argument("--light-speed", choices=tuple(LIGHT_SPEEDS), default="nec",
                        help="nec: NEC-2's 299.8e6 m/s (default); si: 299792458 m/s")
    return parser


def _check_paths(args):
    """Every path is usable before any work: the deck readable, the output
    directory an existing writable directory, the JSON target a writable
    file (or a new one in a writable directory)."""
    if not os.path.isfile(args.deck):
        raise UsageError(f"{args.deck}: no such deck file")
    if not os.access(args.deck, os.R_OK):
        raise UsageError(f"{args.deck}: not readable")
    check_output_dir(args.out_dir, option="--out-dir")
    if args.json is not None:
        check_output_file(args.json, option="--json")
    if args.degree is not None and args.basis != "bspline":
        raise UsageError("--degree applies to the B-spline basis only")


def _read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def _source_table(result):
    solution = result.solution
    lines = ["   tag   seg        R ohm        X ohm        G mS        B mS     VSWR50       P W"]
    for (tag, segment), z, y, p in zip(result.problem.source_labels, solution.input_impedances,
                                       solution.input_admittances, solution.input_powers):
        lines.append(f"  {tag:4d} {segment:5d} {z.real:12.5g} {z.imag:12.5g} {1e3 * y.real:11.5g} "
                     f"{1e3 * y.imag:11.5g} {vswr(z):10.4g} {p:9.4g}")
    return lines


def _report(number, result, files):
    """The lines of one solve for standard output."""
    problem = result.problem
    head = f"[{number}] structure {problem.structure_number}, {problem.frequency_hz / 1e6:.6g} MHz"
    if problem.incidence is not None:
        head += f", plane wave from theta {problem.incidence[0]:g}, phi {problem.incidence[1]:g} deg"
    lines = [f"{head}  ({result.time_s:.2f} s)"]
    if problem.incidence is None:
        lines += _source_table(result)
    p_in, p_rad, p_loss = result.power
    lines.append(f"  power: input {p_in:.5g} W, radiated {p_rad:.5g} W, loss {p_loss:.5g} W")
    if len(result.pattern):
        best = result.pattern[np.argmax(result.pattern[:, 2])]
        lines.append(f"  pattern: {len(result.pattern)} directions, max gain {best[2]:.2f} dBi at "
                     f"theta {best[0]:g}, phi {best[1]:g} deg")
    if len(result.rcs):
        best = result.rcs[np.argmax(result.rcs[:, 2])]
        lines.append(f"  rcs: {len(result.rcs)} directions, max {best[2]:.5g} m^2 at "
                     f"theta {best[0]:g}, phi {best[1]:g} deg")
    lines.append("  files: " + ", ".join(files))
    return lines


def _write_files(number, result, out_dir):
    """The solve's CSV and PNG files; their names."""
    structure = result.problem.structure
    names = [f"currents_{number}.csv"]
    write_currents_csv(os.path.join(out_dir, names[0]), segment_labels(structure.wires), structure.centre,
                       result.solution.currents)
    if len(result.pattern):
        names += [f"pattern_{number}.csv", f"pattern_{number}.png"]
        write_pattern_csv(os.path.join(out_dir, names[1]), result.pattern)
        plot_pattern(os.path.join(out_dir, names[2]), result.pattern, result.pattern_grids,
                     f"structure {result.problem.structure_number}, "
                     f"{result.problem.frequency_hz / 1e6:.6g} MHz")
    if len(result.rcs):
        names.append(f"rcs_{number}.csv")
        write_rcs_csv(os.path.join(out_dir, names[-1]), result.rcs)
    return names


def run(args, out, err):
    """Solve the deck of the parsed arguments; the exit status."""
    light_speed = LIGHT_SPEEDS[args.light_speed]
    text = _read(args.deck)
    name = os.path.basename(args.deck)
    degree = DEFAULT_DEGREE if args.degree is None else args.degree
    problems = deck_problems(read_deck(text, name), text, name, light_speed, args.basis, degree)
    document = {"basis": args.basis, "n_segments": max(p.structure.n_segments for p in problems),
                "n_unknowns": max(p.n_unknowns for p in problems), "results": []}
    structures = len({p.structure_number for p in problems})
    basis = "sinusoidal basis" if args.basis == "sinusoidal" else f"B-spline basis of degree {degree}"
    print(f"{PROG}: {name}: {structures} structure(s), {len(problems)} solve(s), {basis}, "
          f"c = {light_speed:.10g} m/s", file=out)
    if any(p.extended_kernel for p in problems):
        print(f"{PROG}: note: EK 0 (extended kernel) is not modelled; the standard thin-wire kernel is used",
              file=err)
    for number, problem in enumerate(problems, start=1):
        try:
            result = solve_problem(problem, light_speed)
        except (ValueError, np.linalg.LinAlgError) as error:
            print(f"{PROG}: {name}: structure {problem.structure_number}, "
                  f"{problem.frequency_hz / 1e6:.6g} MHz: {error}", file=err)
            return 1
        files = _write_files(number, result, args.out_dir)
        impedances = result.solution.input_impedances if problem.incidence is None else ()
        document["results"].append(json_record(problem.frequency_hz, problem.source_labels, impedances,
                                               result.power, result.pattern, result.rcs, result.time_s))
        if args.json is not None:
            write_json(args.json, document)
        print("\n".join(_report(number, result, files)), file=out, flush=True)
        if len(problems) > 1:
            print(f"{PROG}: {number}/{len(problems)} solved ({problem.frequency_hz / 1e6:.6g} MHz, "
                  f"{result.time_s:.2f} s)", file=err, flush=True)
    return 0


def main(argv=None):
    out, err = sys.stdout, sys.stderr
    try:
        args = _parser().parse_args(argv)
        _check_paths(args)
        return run(args, out, err)
    except (UsageError, DeckError, GeometryError) as error:
        print(f"{PROG}: {error}", file=err)
        return 2
    except OSError as error:
        print(f"{PROG}: {error}", file=err)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=err)
        return 130


def entry():
    return run_main(main)


if __name__ == "__main__":
    sys.exit(run_main(main))
