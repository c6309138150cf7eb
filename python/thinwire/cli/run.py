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

from ..constants import C0, NEC_LIGHT_SPEED
from ..io.nec_deck import DeckError, read_deck
from .guard import ArgumentParser, UsageError, check_output_dir, check_output_file, run_main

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


def run(args, out, err):
    """Read and solve the deck of the parsed arguments; the exit status."""
    light_speed = LIGHT_SPEEDS[args.light_speed]
    text = _read(args.deck)
    name = os.path.basename(args.deck)
    degree = DEFAULT_DEGREE if args.degree is None else args.degree
    decks = read_deck(text, name)
    # The solvers and writers (SciPy, matplotlib) load only once the deck has
    # read: a malformed deck is refused in a fraction of a second.
    from .run_solves import solve_decks

    return solve_decks(decks, text, name, args, degree, light_speed, out, err)


def main(argv=None):
    out, err = sys.stdout, sys.stderr
    try:
        args = _parser().parse_args(argv)
        _check_paths(args)
        return run(args, out, err)
    except (UsageError, DeckError) as error:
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
