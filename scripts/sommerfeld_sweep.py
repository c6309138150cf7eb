"""Accuracy sweep of somm_six_integrals_batch against independent integrals.

Random (rho, h) nodes per ground (log-uniform in [0.01, 2] wavelengths, plus
rho/h -> 0 and -> infinity), each integrated by the adaptive Gauss-Legendre
contours of sommerfeld_reference.py (orders 20 and 30 agreeing to 1e-13)
with the cylindrical functions of scipy.special (AMOS) in both forms, so a
few hundred nodes take minutes rather than hours.  References are cached in
a JSON file; the module is then run at each rtol and the worst error per
ground (largest of the six against the largest of the six) is printed.  A
reference that takes longer than half a minute (the reference's own Hankel-form
rays at R well below a hundredth of a wavelength) is left out and counted.

    python3 scripts/sommerfeld_sweep.py [--nodes N] [--cache file.json] [--ground NAME ...]
"""

import argparse
import json
import signal
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

import sommerfeld_reference as ref  # noqa: E402

TWO_PI = 2 * np.pi
EPS0 = 8.8541878128e-12
GROUNDS = {  # name: relative complex permittivity (lengths in wavelengths, k2 = 2 pi)
    "average 13-9j": 13 - 9j,
    "low loss 4-0.1j": 4 - 0.1j,
    "water-like 80-1j": 80 - 1j,
    "sea water 10 MHz": 80 - 4j / (TWO_PI * 10e6 * EPS0),
    "wet soil 1 MHz": 30 - 0.01j / (TWO_PI * 1e6 * EPS0),
}


def sweep_nodes(n, seed):
    rng = np.random.default_rng(seed)
    rho = 10 ** rng.uniform(-2, np.log10(2), n)
    h = 10 ** rng.uniform(-2, np.log10(2), n)
    edge = [(0.0, 0.3), (1e-5, 0.5), (1e-3, 1.5), (0.7, 0.0), (1.5, 1e-5), (0.1, 0.0), (1.8, 0.0)]
    rho = np.concatenate([rho, [e[0] for e in edge]])
    h = np.concatenate([h, [e[1] for e in edge]])
    return rho, h


def job(node):
    eps_t, rho, h = node
    signal.alarm(30)
    try:
        return ref.reference(eps_t, TWO_PI, rho, h, scipy_bessel=True)
    except TimeoutError:
        return None
    finally:
        signal.alarm(0)


def _timeout(*_):
    raise TimeoutError


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200)
    parser.add_argument("--cache", default="sommerfeld_sweep.json")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--ground", action="append", choices=list(GROUNDS), help="only these grounds")
    args = parser.parse_args()
    cache = Path(args.cache)
    table = json.loads(cache.read_text()) if cache.exists() else {}
    import _accelerators as acc
    for seed, (name, eps_t) in enumerate(GROUNDS.items()):
        if args.ground and name not in args.ground:
            continue
        rho, h = sweep_nodes(args.nodes, seed)
        if name not in table:
            signal.signal(signal.SIGALRM, _timeout)
            with ProcessPoolExecutor(max_workers=args.workers, initializer=signal.signal,
                                     initargs=(signal.SIGALRM, _timeout)) as pool:
                six = list(pool.map(job, [(eps_t, float(r), float(z)) for r, z in zip(rho, h)], chunksize=4))
            table[name] = [[float(r), float(z), s] for r, z, s in zip(rho, h, six)]
            cache.write_text(json.dumps(table))
        kept = [row for row in table[name] if row[2] is not None]
        rho = np.array([row[0] for row in kept])
        h = np.array([row[1] for row in kept])
        want = np.array([[complex(*v) for v in row[2]] for row in kept])
        skipped = len(table[name]) - len(kept)
        for rtol in (1e-9, 1e-6, 1e-3):
            got = acc.somm_six_integrals_batch(eps_t, TWO_PI, rho, h, rtol)
            err = np.max(np.abs(got - want), axis=1) / np.max(np.abs(want), axis=1)
            worst = int(np.argmax(err))
            print(f"{name:18s} eps_t {eps_t:.4g}  rtol {rtol:g}: {len(rho)} nodes ({skipped} left out), median error "
                  f"{np.median(err):.1e}, worst {err[worst]:.1e} at rho {rho[worst]:.4g}, h {h[worst]:.4g}",
                  flush=True)


if __name__ == "__main__":
    main()
