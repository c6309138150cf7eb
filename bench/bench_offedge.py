"""Fused off-edge blocks (free space and reflection ground) on ACA-shaped
blocks: the module at 1 and 2 OpenMP threads against a vectorised NumPy
evaluation of the same formulas, then the native comparison of the fused
kernel with the literal entry-by-entry algorithm (bench/offedge_literal.cpp).

    bash scripts/dev.sh shell python3 bench/bench_offedge.py [--n-seg 400] [--n-qp 4] [--rounds 5]

Contenders alternate round by round; medians and best rounds are reported,
and every ratio comes from one run.  The default block is small so that the
script finishes quickly on a loaded host; --n-seg 400 gives 400 x 400 bases
on 400-segment unions.
"""

import argparse
import pathlib
import subprocess

import numpy as np

import _accelerators as acc
from harness import fmt_time, median, race, ratio_summary, table_row
from reference import combine_reference
from thinwire.quadrature import gauss_legendre_01

A_SQUARED, K = 1e-6, 2 * np.pi
OMEGA, EPS, MU = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi
EPS_T, PHI_C0, PHI_C1 = 12.0 - 3.0j, 0.2 + 0.0j, 0.8 + 0.0j


def helix_side(n_seg, D, shift, mirror=False):
    """A wire of n_seg segments along a helix, bases on D+1 consecutive segments."""
    t = np.arange(n_seg + 1) / n_seg
    pts = np.stack([0.3 * np.cos(6 * t) + shift, 0.3 * np.sin(6 * t), 0.2 + 2.0 * t], axis=1)
    if mirror:
        pts = pts * [1, 1, -1]
    segl, segr = pts[:-1].copy(), pts[1:].copy()
    tan = (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]
    n_basis = n_seg - D
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    rng = np.random.default_rng(n_seg + D)
    polys = rng.normal(size=(n_basis, D + 1, D + 1)) / (2.0 / n_seg) ** np.arange(D + 1)
    return supp, polys, segl, segr, tan


def block_arguments(n_seg, D, n_qp, refl):
    gl_t, gl_w = gauss_legendre_01(n_qp)
    rows = helix_side(n_seg, D, 0.0)
    cols = helix_side(n_seg, D, 1.5, mirror=refl)
    args = (*rows, *cols, A_SQUARED, K, OMEGA, EPS, MU, D, gl_t, gl_w)
    return args + (EPS_T, PHI_C0, PHI_C1) if refl else args


def numpy_block(args, refl):
    """Moments of every union pair in one product-rule pass, then the combine
    per slot pair, all vectorised."""
    (sI, pI, lI, rI, tI, sJ, pJ, lJ, rJ, tJ, a2, k, omega, eps, mu, D, gl_t, gl_w) = args[:18]
    def nodes(l, r):
        h = np.linalg.norm(r - l, axis=1)
        pts = l[:, None, :] + gl_t[None, :, None] * (r - l)[:, None, :]
        u = h[:, None] * gl_t[None, :]
        return pts, np.stack([h[:, None] * gl_w[None, :] * u**p for p in range(D + 1)])
    xI, wI = nodes(lI, rI)
    xJ, wJ = nodes(lJ, rJ)
    diff = xI[:, :, None, None, :] - xJ[None, None, :, :, :]
    R = np.sqrt(a2 + np.einsum("manbc,manbc->manb", diff, diff))
    G = np.exp(-1j * k * R) / (4 * np.pi * R)
    M = np.einsum("pma,manb,qnb->pqmn", wI, G, wJ, optimize=True)
    if refl:
        eps_t, c0, c1 = args[18:]
        mI, mJ = 0.5 * lI + 0.5 * rI, 0.5 * lJ + 0.5 * rJ
        d = mI[:, None, :] - mJ[None, :, :]
        c = d[..., 2] / np.maximum(np.linalg.norm(d, axis=-1), 1e-30)
        rho = np.maximum(np.hypot(d[..., 0], d[..., 1]), 1e-300)
        px, py = -d[..., 1] / rho, d[..., 0] / rho
        s = np.sqrt(eps_t - (1 - c * c) + 0j)
        rho_v, rho_h = (c * eps_t - s) / (c * eps_t + s), (c - s) / (c + s)
        P = (px * tI[:, None, 0] + py * tI[:, None, 1]) * (px * tJ[None, :, 0] + py * tJ[None, :, 1])
        wA, wPhi = rho_v * (tI @ tJ.T - P) - rho_h * P, c0 + c1 * rho_v
    else:
        wA, wPhi = tI @ tJ.T, 1.0
    return combine_reference(M, sI, pI, wA, wPhi, omega, eps, mu, source=(sJ, pJ))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-seg", type=int, default=160, help="segments per union (bases: n_seg - D)")
    parser.add_argument("--n-qp", type=int, default=4)
    parser.add_argument("--degrees", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--numpy-rounds", type=int, default=2)
    args = parser.parse_args()

    for D in args.degrees:
        for refl in (False, True):
            function = acc.bspline_assemble_offedge_block_refl if refl else acc.bspline_assemble_offedge_block
            call = block_arguments(args.n_seg, D, args.n_qp, refl)
            reference = numpy_block(call, refl)
            module = function(*call)
            error = np.max(np.abs(module - reference)) / np.max(np.abs(reference))
            name = "refl block" if refl else "block"
            print(f"{name}: {module.shape[0]} x {module.shape[1]} bases on {args.n_seg} + {args.n_seg} "
                  f"segments, D = {D}, n_qp = {args.n_qp}; |module - numpy| / max |numpy| = {error:.1e}")
            times = race({"module, 1 thread": (1, lambda: function(*call)),
                          "module, 2 threads": (2, lambda: function(*call))}, rounds=args.rounds)
            numpy_times = race({"numpy": (1, lambda: numpy_block(call, refl))}, rounds=args.numpy_rounds,
                               min_seconds=0.0)
            for label, samples in {**times, **numpy_times}.items():
                print(f"  {label:18s} median {fmt_time(median(samples))}   best {fmt_time(min(samples))}")
            table_row("bspline_assemble_offedge_block" + ("_refl" if refl else ""),
                      f"{module.shape[0]}x{module.shape[1]} bases, D={D}, n_qp={args.n_qp}",
                      times["module, 1 thread"], times["module, 2 threads"], numpy_times["numpy"])
            med, best = ratio_summary(times["module, 1 thread"], times["module, 2 threads"])
            print(f"  {'1 thread / 2 threads':28s} median {med:5.2f}x   best {best:5.2f}x")
            numpy_med = median(numpy_times["numpy"])
            print(f"  {'numpy / module (2 threads)':28s} median {numpy_med / median(times['module, 2 threads']):5.1f}x"
                  f"   best {numpy_med / min(times['module, 2 threads']):5.1f}x")

    tool = pathlib.Path(acc.__file__).parent / "offedge_literal"
    if not tool.exists():
        print("(offedge_literal not built: no comparison with the literal algorithm)")
        return
    print("fused against the literal entry-by-entry algorithm (native, same per-pair steps):")
    for D in args.degrees:
        # The square block, then an ACA row sample: one row basis against the columns.
        for n_row_seg in (args.n_seg, D + 1):
            out = subprocess.run([str(tool), str(args.n_seg), str(D), str(args.n_qp), str(args.rounds),
                                  str(n_row_seg)], check=True, capture_output=True, text=True).stdout
            print(out, end="")


if __name__ == "__main__":
    main()
