"""The solves of a read deck for thinwire-run: each structure, frequency and
incidence solved, reported on standard output and written to files as soon
as it is done."""

import os

import numpy as np

from ..deck_model import deck_problems, segment_labels, solve_problem, vswr
from ..io.results import (json_record, plot_pattern, write_currents_csv, write_json, write_pattern_csv,
                          write_rcs_csv)

PROG = "thinwire-run"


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


def solve_decks(decks, text, name, args, degree, light_speed, out, err):
    """Solve the decks read from `text`; the exit status."""
    problems = deck_problems(decks, text, name, light_speed, args.basis, degree)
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
