"""Results of two builds of the module compared on the fuzz call table.

    bash scripts/dev.sh compare-builds      # release against scalar-serial

Every registered function is called at each of its degrees on a few fixed
problems (the fuzz table's builders, fixed seeds, the empty problem included)
and the results are written to a file (--dump, run once per build).  --compare
then reads two such files.  Kernels that take no sine or cosine through the
batched routine must agree bit for bit: OpenMP, the instruction-set variants
of the row routines and the vectorised loops may change neither a rounding nor
an order of summation.  The kernels whose phases go through it (listed in
VECTOR_MATH) differ where libmvec's sine and cosine (a few ulp) differ from
the scalar ones; for them the largest difference relative to the result's
largest entry is printed and bounded by VECTOR_MATH_RTOL.  Low-rank factors
(LOW_RANK) are compared through the block they multiply to.
"""

import argparse
import sys

import numpy as np

from fuzzing import CASES, registered

# Problems per function: (n, m, k, q) as the builders read them.  The empty
# problem keeps a one-node rule: the kernels refuse a rule without nodes.
SIZES = [dict(n=0, m=0, k=0, q=1), dict(n=3, m=4, k=2, q=3), dict(n=7, m=5, k=3, q=4)]

# Functions whose phases (and, for the ground remainder, elevation angles) go
# through the batched elementary functions.
VECTOR_MATH = {
    "seg_seg_reg_moments_bspline_swept", "seg_seg_full_moments_bspline",
    "seg_seg_full_moments_bspline_swept", "bspline_assemble_offedge_block",
    "bspline_assemble_offedge_block_refl", "bspline_aca_offedge_block", "assemble_Z_enrich",
    "somm_six_integrals_batch", "sinusoidal_field_tensor", "sinusoidal_field_tensor_refl", "remainder_field_proj_batch",
    "sommerfeld_remainder_bspline_Q",
}
# Functions returning low-rank factors (U, V) of a block.
LOW_RANK = {"bspline_aca_offedge_block"}
# Relative to the table's largest entry: the sine and cosine terms of the
# sinusoidal tables cancel between the segment's two ends, which lifts a few
# ulp of a phase to about 1e-12 of the largest entry on close pairs.
VECTOR_MATH_RTOL = 1e-10


def results():
    """{key: array} of every call of the table."""
    out = {}
    for name in registered():
        case = CASES[name]
        for degree in case.degrees:
            for index, sizes in enumerate(SIZES):
                kwargs = case.build(np.random.default_rng(index), degree, sizes)
                result = case.function(**kwargs)
                if name in LOW_RANK:
                    # Factors are not unique: rounding turns the crosses past the
                    # numerical rank and the singular vectors of close singular
                    # values.  The block they stand for is compared.
                    result = result[0] @ result[1]
                for part, array in enumerate(result if isinstance(result, tuple) else (result,)):
                    out[f"{name}/D{degree}/size{index}/{part}"] = array
    return out


def compare(first, second):
    """Lines of the report and the number of failures."""
    failures, lines = 0, []
    for key in sorted(set(first) | set(second)):
        if key not in first or key not in second:
            failures += 1
            lines.append(f"FAIL {key}: in one build only")
            continue
        a, b = first[key], second[key]
        name = key.split("/")[0]
        if a.shape != b.shape or a.dtype != b.dtype:
            failures += 1
            lines.append(f"FAIL {key}: {a.shape} {a.dtype} against {b.shape} {b.dtype}")
        elif a.tobytes() == b.tobytes():
            continue
        elif name in VECTOR_MATH:
            scale = max(np.max(np.abs(a)), np.max(np.abs(b)))
            difference = np.max(np.abs(a - b)) / scale if scale > 0 else np.inf
            ok = difference <= VECTOR_MATH_RTOL
            failures += not ok
            lines.append(f"{'ok  ' if ok else 'FAIL'} {key}: vector maths, relative difference {difference:.1e}")
        else:
            failures += 1
            differing = int(np.count_nonzero(a != b))
            lines.append(f"FAIL {key}: not bit-identical ({differing} of {a.size} entries differ)")
    return lines, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--dump", metavar="FILE")
    group.add_argument("--compare", nargs=2, metavar="FILE")
    args = parser.parse_args()
    if args.dump:
        np.savez(args.dump, **results())
        return
    first, second = (dict(np.load(path)) for path in args.compare)
    lines, failures = compare(first, second)
    print("\n".join(lines))
    print(f"{len(first)} results compared: {failures} failures; "
          f"the rest bit-identical unless listed as vector maths")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
