"""The fused off-edge blocks as adaptive cross approximation uses them: row
and column samples (1 x n, n x 1, 8 x n) against the square block per entry,
the fixed cost of a 1 x 1 call term by term, and a whole ACA with partial
pivoting (the driver's loop, thinwire.hmatrix.aca) of a far block of two
parallel wires against the full block, and the module's own ACA
(bspline_aca_offedge_block) against that loop on the H-matrix's fused far
blocks (free space and the reflection ground), with its cost per sampled
segment pair against the square block's.

    bash scripts/dev.sh shell python3 bench/bench_aca.py [--sizes 100 400 1000] [--rounds 5]

One thread, CPU time of the calling thread (the call runs there alone, and
a busy host inflates it little); contenders alternate round by round,
medians and best rounds, every ratio from one run.
"""

import argparse
import os

import numpy as np

import _accelerators as acc
from thinwire.constants import EPS0, MU0
from thinwire.geometry import StraightWires
from thinwire.hmatrix.aca import aca_partial_pivoting
from thinwire.hmatrix.blocks import block_side, fused_block, image_columns, sub_side
from thinwire.problem import wires_problem
from harness import fmt_time, median, race, ratio_summary, table_row

WAVELENGTH = 1.0
K = 2 * np.pi / WAVELENGTH
OMEGA, EPS, MU = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi
A_SQUARED = 1e-6
EPS_T, PHI_C0, PHI_C1 = 12.0 - 3.0j, 0.2 + 0.0j, 0.8 + 0.0j
BLOCKS = {"block": acc.bspline_assemble_offedge_block, "refl block": acc.bspline_assemble_offedge_block_refl}


def rule(n):
    t, w = np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))
    return 0.5 * (t + 1.0), 0.5 * w


def wire_side(n_basis, D, x, mirror=False):
    """A straight wire one wavelength long, parallel to z at (x, 0), cut into
    n_basis + D segments; bases on D+1 consecutive segments."""
    n_seg = n_basis + D
    z = np.linspace(0.2, 0.2 + WAVELENGTH, n_seg + 1) * (-1 if mirror else 1)
    points = np.stack([np.full_like(z, x), np.zeros_like(z), z], axis=1)
    segl, segr = points[:-1].copy(), points[1:].copy()
    tan = (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    rng = np.random.default_rng(n_basis + 10 * D)
    h = WAVELENGTH / n_seg
    polys = rng.normal(size=(n_basis, D + 1, D + 1)) / h ** np.arange(D + 1)
    return dict(supp=supp, polys=polys, segl=segl, segr=segr, tan=tan)


def block_call(name, n, D, n_qp, separation=0.5):
    """Keyword arguments of the n x n block between two parallel wires."""
    refl = name == "refl block"
    gl_t, gl_w = rule(n_qp)
    args = {f"{key}_I": value for key, value in wire_side(n, D, 0.0).items()}
    args.update({f"{key}_J": value for key, value in wire_side(n, D, separation, mirror=refl).items()})
    args.update(a_squared=A_SQUARED, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=gl_t, gl_w=gl_w)
    if refl:
        args.update(eps_t=EPS_T, phi_c0=PHI_C0, phi_c1=PHI_C1)
    return args


def pick(args, rows=None, cols=None):
    """The sample of bases `rows` x `cols` (None: all) on the same unions."""
    out = dict(args)
    for side, chosen in (("I", rows), ("J", cols)):
        if chosen is not None:
            out[f"supp_{side}"] = args[f"supp_{side}"][chosen]
            out[f"polys_{side}"] = args[f"polys_{side}"][chosen]
    return out


def samples_against_square(sizes, rounds):
    print("per sampled entry, 1 thread, CPU time (the square block's per-entry cost and the ratio to it):")
    worst = 0.0
    for name, function in BLOCKS.items():
        for D in (1, 2):
            for n_qp in (4, 8):
                for n in sizes:
                    args = block_call(name, n, D, n_qp)
                    shapes = {"n x n": (n * n, pick(args)), "1 x n": (n, pick(args, rows=[n // 2])),
                              "n x 1": (n, pick(args, cols=[n // 2])),
                              "8 x n": (8 * n, pick(args, rows=np.arange(n // 2, n // 2 + 8)))}
                    times = {}
                    race({shape: (1, lambda a=a: function(**a)) for shape, (_, a) in shapes.items()},
                         rounds=rounds, min_seconds=0.02, cpu_times=times)
                    per_entry = {shape: [t / entries for t in times[shape]] for shape, (entries, _) in shapes.items()}
                    cells = []
                    for shape in ("1 x n", "n x 1", "8 x n"):
                        med, _ = ratio_summary(per_entry[shape], per_entry["n x n"])
                        worst = max(worst, med)
                        cells.append(f"{shape} {fmt_time(median(per_entry[shape])).strip():>9s} ({med:4.2f}x)")
                    print(f"  {name:10s} D={D} n_qp={n_qp} n={n:5d}: n x n {fmt_time(median(per_entry['n x n'])).strip():>9s}"
                          f" | " + " | ".join(cells), flush=True)
    print(f"  largest median ratio of a sample's per-entry cost to the square block's: {worst:.2f}x")


def fixed_cost(rounds):
    """A 1 x 1 call, and the calls that peel its terms off one by one.  The
    driver passes its arguments by position; by keyword, pybind11 matches
    every parameter name against the keywords given, once per call."""
    args = block_call("block", 8, 2, 4)
    one = pick(args, rows=[3], cols=[4])
    # A one-node rule: the call's fixed work with almost no pair moments (a
    # rule without nodes is refused).
    no_rule = dict(one, gl_t=rule(1)[0], gl_w=rule(1)[1])
    empty = pick(args, rows=np.arange(0), cols=np.arange(0))
    one_refl = pick(block_call("refl block", 8, 2, 4), rows=[3], cols=[4])
    block, refl = acc.bspline_assemble_offedge_block, acc.bspline_assemble_offedge_block_refl
    # block_call's arguments come in the signature's order.
    by_position = {name: list(call.values()) for name, call in
                   (("one", one), ("no_rule", no_rule), ("empty", empty), ("one_refl", one_refl))}
    contenders = {
        "1 x 1 block, keywords": (1, lambda: block(**one)),
        "1 x 1 block": (1, lambda: block(*by_position["one"])),
        "0 x 0 block": (1, lambda: block(*by_position["empty"])),
        "1 x 1 block, one-node rule": (1, lambda: block(*by_position["no_rule"])),
        "1 x 1 refl block": (1, lambda: refl(*by_position["one_refl"])),
        "1 x 1 block, 2 threads": (2, lambda: block(*by_position["one"])),
    }
    times = {}
    race(contenders, rounds=rounds, min_seconds=0.05, cpu_times=times)
    print("fixed cost of a call (D = 2, n_qp = 4, CPU time per call; arguments by position unless said):")
    for label, samples in times.items():
        print(f"  {label:36s} median {fmt_time(median(samples))}   best {fmt_time(min(samples))}")
    terms = [("keyword matching", "1 x 1 block, keywords", "1 x 1 block"),
             ("dispatch, conversion, checks, result", "0 x 0 block", None),
             ("plan, lock release, run pattern, combine (1 x 1 nodes)", "1 x 1 block, one-node rule", "0 x 0 block"),
             ("pair moments (9 pairs, 4 x 4 less 1 x 1 nodes)", "1 x 1 block", "1 x 1 block, one-node rule")]
    print("  the 1 x 1 call term by term (medians of round-wise differences):")
    for label, call, base in terms:
        steps = [a - b for a, b in zip(times[call], times[base])] if base else times[call]
        print(f"    {label:42s} {fmt_time(median(steps))}")
    return times


def whole_aca(n, D, n_qp, tol, rounds):
    args = block_call("block", n, D, n_qp, separation=3.0 * WAVELENGTH)
    block = acc.bspline_assemble_offedge_block
    # Samples as the driver's H-matrix takes them: one basis sliced off a
    # side, the arguments by position (block_call keeps the signature's order).
    sample_row = lambda i: block(*pick(args, rows=slice(i, i + 1)).values())[0]
    sample_col = lambda j: block(*pick(args, cols=slice(j, j + 1)).values())[:, 0]
    Z = block(**args)
    U, V = aca_partial_pivoting(sample_row, sample_col, n, n, tol)
    error = np.linalg.norm(U @ V - Z) / np.linalg.norm(Z)
    times = {}
    # The loop's own cost: the same ACA on samples read from the stored block.
    race({"full block": (1, lambda: block(**args)),
          "ACA": (1, lambda: aca_partial_pivoting(sample_row, sample_col, n, n, tol)),
          "ACA loop alone": (1, lambda: aca_partial_pivoting(lambda i: Z[i], lambda j: Z[:, j], n, n, tol))},
         rounds=rounds, min_seconds=0.05, cpu_times=times)
    print(f"whole ACA of a {n} x {n} far block (two parallel wires 3 wavelengths apart, D = {D}, n_qp = {n_qp}, "
          f"tol {tol:g}): rank {U.shape[1]}, |UV - Z| / |Z| = {error:.1e}")
    print(f"  full block {fmt_time(median(times['full block']))}, ACA {fmt_time(median(times['ACA']))}, "
          f"of which the loop alone {fmt_time(median(times['ACA loop alone']))}")
    for label in ("ACA", "ACA loop alone"):
        ratios = [a / f for a, f in zip(times[label], times["full block"])]
        print(f"  {label} / full block: median {100 * median(ratios):.1f}% (best round {100 * min(ratios):.1f}%)")
    return times


def fused_far_block(n_seg, D, ground):
    """Row and column sides of the H-matrix's far block between two parallel
    vertical wires of n_seg segments, 3 wavelengths apart, 0.25 wavelength
    above the ground (free space: ground None)."""
    starts = np.array([[0.0, 0.0, 0.25], [3.0 * WAVELENGTH, 0.0, 0.25]])
    wires = StraightWires(starts, starts + [0.0, 0.0, n_seg * WAVELENGTH / 50], n_seg, 1e-3)
    problem = wires_problem(wires, WAVELENGTH, D, eps_t=ground)
    rows = np.flatnonzero(problem.basis_wire == 0)
    cols = np.flatnonzero(problem.basis_wire == 1)
    return problem, block_side(problem, rows), block_side(problem, cols)


def native_against_python(n_seg, D, rows, tol, rounds):
    """The module's ACA against the driver's loop on fused_block samples, and
    its cost per sampled segment pair against the square fused block's."""
    worst = 0.0
    for ground in (None, complex(13.0, -0.3)):
        problem, row_side, col_side = fused_far_block(n_seg, D, ground)
        row_side = sub_side(row_side, slice(0, rows))
        rule = (problem.far_gl_t, problem.far_gl_w)
        n_I, n_J = len(row_side.local), len(col_side.local)
        a_squared = problem.radius**2

        def native():
            return acc.bspline_aca_offedge_block(*row_side, *col_side, a_squared, problem.k, problem.omega,
                                                 EPS0, MU0, problem.D, *rule, tol, **image_columns(problem, col_side))

        def python():
            return aca_partial_pivoting(
                lambda i: fused_block(problem, sub_side(row_side, slice(i, i + 1)), col_side, rule, a_squared)[0],
                lambda j: fused_block(problem, row_side, sub_side(col_side, slice(j, j + 1)), rule, a_squared)[:, 0],
                n_I, n_J, tol)

        rank = native()[0].shape[1]
        assert python()[0].shape[1] == rank
        times = {}
        race({"native ACA": (1, native), "python ACA": (1, python),
              "square block": (1, lambda: fused_block(problem, row_side, col_side, rule, a_squared))},
             rounds=rounds, min_seconds=0.05, cpu_times=times)
        # Segment pairs: the square block integrates every used row segment
        # against every used column segment; the ACA's rank rows take D+1
        # row segments each against the columns, its rank columns every row
        # segment against D+1.
        seg_I, seg_J = len(np.unique(row_side.local)), len(np.unique(col_side.local))
        sampled = rank * (D + 1) * (seg_I + seg_J)
        per_pair = {name: [t / pairs for t in times[name]]
                    for name, pairs in (("native ACA", sampled), ("square block", seg_I * seg_J))}
        med, best = ratio_summary(per_pair["native ACA"], per_pair["square block"])
        speed, speed_best = ratio_summary(times["python ACA"], times["native ACA"])
        worst = max(worst, med)
        print(f"  {'reflection' if ground else 'free space':10s} {n_I:4d} x {n_J:4d} D={D} tol {tol:g}: rank {rank}, "
              f"native {fmt_time(median(times['native ACA'])).strip()}, python loop "
              f"{fmt_time(median(times['python ACA'])).strip()} ({speed:.2f}x, best {speed_best:.2f}x), "
              f"square block {fmt_time(median(times['square block'])).strip()}; per sampled pair "
              f"{1e9 * median(per_pair['native ACA']):.0f} ns vs the square block's "
              f"{1e9 * median(per_pair['square block']):.0f} ns: {med:.2f}x (best {best:.2f}x)", flush=True)
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 400, 1000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--aca-size", type=int, default=400)
    parser.add_argument("--parts", nargs="+", choices=["fixed", "aca", "native", "samples"],
                        default=["fixed", "aca", "native", "samples"])
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}")
    if "fixed" in args.parts:
        fixed = fixed_cost(args.rounds)
        table_row("bspline_assemble_offedge_block", "1 x 1 call", fixed["1 x 1 block"],
                  fixed["1 x 1 block, 2 threads"], None, note="(fixed cost, by position)")
    if "aca" in args.parts:
        aca = whole_aca(args.aca_size, 2, 4, 1e-6, args.rounds)
        table_row("bspline_assemble_offedge_block", f"ACA of {args.aca_size}x{args.aca_size}", aca["ACA"], None,
                  None, note="(whole ACA, driver loop)")
    if "native" in args.parts:
        print("the module's ACA against the driver's loop on fused far blocks (1 thread, CPU time):")
        worst = max(native_against_python(args.aca_size, D, rows, tol, args.rounds)
                    for D in (1, 2) for rows in (None, 16) for tol in (1e-4, 1e-8))
        print(f"  largest median ratio of the native ACA's cost per sampled pair to the square block's: {worst:.2f}x")
    if "samples" in args.parts:
        samples_against_square(args.sizes, args.rounds)


if __name__ == "__main__":
    main()
