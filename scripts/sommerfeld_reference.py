"""Reference values of the six Sommerfeld integrals.

Integrates the defining integrals by adaptive Gauss-Legendre panels (orders 20
and 30 must agree to 1e-13) along contours chosen here, independently of the
module's own; the Bessel form's integrand in mpmath at 20 digits, the Hankel
form's with scipy.special's Hankel functions (AMOS):

* Bessel form (rho < 2h): the Sommerfeld path 0 -> i c -> X + i c -> X -> +inf,
  over both branch points, then along the real axis where exp(-gamma2 h)
  decays.
* Hankel form (rho >= 2h, rho > 0): I = 1/2 int H^(2) ... from -i inf up the
  imaginary axis to 0, over the branch points (0 -> i c -> X + i c) and
  straight down to X - i inf, right of both vertical branch cuts; the Hankel
  factor decays like exp(-rho |Im lambda|) on both vertical legs.

c = min(0.3 k2, 3/max(rho, h)) keeps exp(c rho) small; X lies right of
Re(k1) and k2.  Writes tests/data/sommerfeld_six_reference.json.

    python3 scripts/sommerfeld_reference.py [--append] [output.json]
"""

import json
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import mpmath as mp
import numpy as np
from scipy import special

mp.mp.dps = 20

# (eps_t, k2, rho, h) of every reference node.
LOSSY = (13 - 5.4j, 2 * 3.141592653589793)
LOW_LOSS = (4 - 0.1j, 2 * 3.141592653589793)
HIGH_LOSS = (30 - 40j, 2 * 3.141592653589793)
NODES = [
    (*LOSSY, 0.0, 0.3),  # rho = 0
    (*LOSSY, 0.5, 0.0),  # h = 0
    (*LOSSY, 0.4, 0.2),  # rho = 2h exactly
    (*LOSSY, 0.1, 0.5),
    (*LOSSY, 0.05, 0.05),
    (*LOSSY, 1.0, 0.3),
    (*LOSSY, 1.0, 1.0),
    (*LOSSY, 2.0, 2.0),
    (*LOSSY, 3.0, 1.0),
    (*LOSSY, 5.0, 0.5),
    (*LOSSY, 10.0, 0.1),
    (*LOSSY, 15.0, 0.2),
    (*LOSSY, 20.0, 0.0),
    (*LOSSY, 20.0, 3.0),
    (*LOW_LOSS, 10.0, 0.1),
    (*LOW_LOSS, 2.0, 0.1),
    (*LOW_LOSS, 0.3, 0.6),
    (*LOW_LOSS, 20.0, 0.5),
    (*HIGH_LOSS, 1.0, 0.1),
    (*HIGH_LOSS, 8.0, 0.3),
    (80 - 1j, LOSSY[1], 10.0, 0.1),  # water-like: far corner right of k1 = 9 k2
    (80 - 1j, LOSSY[1], 1.0, 1.5),
    (2 - 0.01j, LOSSY[1], 15.0, 0.1),
    (*LOSSY, 3.5, 0.0),  # Lc left of k1, lateral wave above the tolerance: corner right of k1
    (LOSSY[0], 1.0, 2.0, 0.1),  # another wavenumber
    (80 - 7190j, LOSSY[1], 0.1, 0.0),  # sea water at 10 MHz: k1 about 85 k2
    (80 - 7190j, LOSSY[1], 0.5, 0.1),
    (30 - 179.8j, LOSSY[1], 0.03, 0.17),  # wet soil at 1 MHz
    (*LOSSY, 1e-5, 0.5),  # rho/h -> 0
    (*LOSSY, 1.5, 1e-5),  # rho/h -> infinity
]


def gamma(k, lam, sqrt):
    """sqrt(lam^2 - k^2) with the cuts vertical from +k (down) and -k (up)."""
    return sqrt(1j * (k + lam)) * sqrt(1j * (k - lam))


def six_from(lam, g1, g2, k1, k2, h, b0, b1, x, exp):
    d1 = 2 / (g1 + g2) - 2 * k2**2 / (g2 * (k1**2 + k2**2))
    d2 = 2 / (k1**2 * g2 + k2**2 * g1) - 2 / (g2 * (k1**2 + k2**2))
    e = exp(-g2 * h)
    return (
        lam**3 * (b1 - b0) * d2 * e,
        lam * g2**2 * b0 * d2 * e,
        lam**2 * g2 * (x * b1) * d2 * e,
        -(lam**3) * b1 * d2 * e,
        lam * b0 * d2 * e,
        lam * b0 * d1 * e,
    )


def make_integrand(eps_t, k2, rho, h, hankel, scipy_bessel=False):
    """The six integrands as a function of an array of lambda, shape (n, 6).

    Bessel form: mpmath at 20 digits, or scipy.special's Bessel functions
    (AMOS) with `scipy_bessel` (the sweep's many nodes).  Hankel form: the
    Hankel functions of scipy.special in double precision, since mpmath's are
    far too slow for the thousands of points of a contour.
    """
    s = complex(np.sqrt(complex(eps_t)))
    k1 = complex(k2 * s.real, -abs(k2 * s.imag))
    if hankel or scipy_bessel:
        def six(lam):
            lam = np.asarray(lam, complex)
            x = lam * rho
            g1, g2 = gamma(k1, lam, np.sqrt), gamma(k2, lam, np.sqrt)
            if hankel:
                b0 = special.hankel2(0, x) / 2
                b1 = special.hankel2(1, x) / (2 * x)
            else:
                b0 = special.jv(0, x)
                b1 = np.where(x == 0, 0.5, special.jv(1, x) / np.where(x == 0, 1.0, x))
            return np.array(six_from(lam, g1, g2, k1, k2, h, b0, b1, x, np.exp)).T
        return six, k1

    mk1, mk2, mrho, mh = mp.mpc(k1), mp.mpf(k2), mp.mpf(rho), mp.mpf(h)

    def six_point(lam):
        lam = mp.mpc(lam)
        x = lam * mrho
        if rho == 0:
            b0, b1 = mp.mpf(1), mp.mpf(0.5)
        else:
            b0, b1 = mp.besselj(0, x), mp.besselj(1, x) / x
        g1, g2 = gamma(mk1, lam, mp.sqrt), gamma(mk2, lam, mp.sqrt)
        return [complex(v) for v in six_from(lam, g1, g2, mk1, mk2, mh, b0, b1, x, mp.exp)]

    def six(lam):
        return np.array([six_point(value) for value in np.atleast_1d(lam)])
    return six, k1


# Gauss-Legendre pairs of two orders on [-1, 1]; a panel is accepted when
# both agree.  Nodes and weights in double precision are exact to rounding.
_RULES = [np.polynomial.legendre.leggauss(n) for n in (20, 30)]
REL = 1e-13


def panel(six, a, b):
    mid, half = (a + b) / 2, (b - a) / 2
    out = []
    for t, w in _RULES:
        out.append(half * (w @ six(mid + t * half)))
    return out


def adaptive(six, a, b, floor, depth=0):
    coarse, fine = panel(six, a, b)
    scale = max(np.max(np.abs(fine)), floor)
    if np.max(np.abs(fine - coarse)) <= REL * scale or depth > 30:
        return fine
    m = (a + b) / 2
    return adaptive(six, a, m, floor, depth + 1) + adaptive(six, m, b, floor, depth + 1)


def line(six, a, b, pieces, floor):
    """int_a^b of the six integrands along a straight segment."""
    total = np.zeros(6, complex)
    for j in range(pieces):
        total += adaptive(six, a + (b - a) * j / pieces, a + (b - a) * (j + 1) / pieces, floor)
    return total


def ray(six, start, direction, scale, floor):
    """int from start to infinity along direction, in growing pieces."""
    total = np.zeros(6, complex)
    t, step, quiet = 0.0, scale, 0
    while quiet < 3:
        piece = adaptive(six, start + direction * t, start + direction * (t + step), floor)
        total += piece
        size = np.max(np.abs(piece))
        quiet = quiet + 1 if size <= 1e-17 * max(np.max(np.abs(total)), floor) else 0
        t += step
        step *= 1.5
    return total


def reference(eps_t, k2, rho, h, scipy_bessel=False):
    hankel = rho >= 2 * h
    six, k1 = make_integrand(eps_t, k2, rho, h, hankel, scipy_bessel)
    size = max(rho, h)
    c = min(0.3 * k2, 3.0 / size)
    x_right = 1.25 * max(float(k1.real), k2) + 1.0
    # Pieces short enough against the oscillation exp(-i lambda rho).
    pieces = max(4, int(x_right * rho / 2.0) + 1)
    total = np.zeros(6, complex)
    if hankel:
        # -i inf -> 0 is minus the ray 0 -> -i inf
        total -= ray(six, 0.0, -1j, 1.0 / rho, 0.0)
        floor = np.max(np.abs(total))
        total += line(six, 0.0, 1j * c, 2, floor)
        total += line(six, 1j * c, x_right + 1j * c, pieces, floor)
        total += line(six, x_right + 1j * c, x_right + 0j, 2, floor)
        total += ray(six, x_right + 0j, -1j, 1.0 / rho, np.max(np.abs(total)))
    else:
        total += line(six, 0.0, 1j * c, 2, 0.0)
        total += line(six, 1j * c, x_right + 1j * c, pieces, 0.0)
        floor = np.max(np.abs(total))
        total += line(six, x_right + 1j * c, x_right + 0j, 2, floor)
        total += ray(six, x_right + 0j, 1.0, 1.0 / h, floor)
    return [[float(v.real), float(v.imag)] for v in total]


def job(node):
    eps_t, k2, rho, h = node
    return {
        "eps_t": [eps_t.real, eps_t.imag],
        "k2": k2,
        "rho": rho,
        "h": h,
        "six": reference(eps_t, k2, rho, h),
    }


def main():
    """Writes the table; with --append, computes only the nodes it lacks."""
    append = "--append" in sys.argv[1:]
    paths = [a for a in sys.argv[1:] if a != "--append"]
    out = Path(paths[0]) if paths else (
        Path(__file__).resolve().parent.parent / "tests" / "data" / "sommerfeld_six_reference.json")
    rows = json.loads(out.read_text())["nodes"] if append else []
    have = {(complex(*r["eps_t"]), r["k2"], r["rho"], r["h"]) for r in rows}
    with ProcessPoolExecutor(max_workers=2) as pool:
        for row in pool.map(job, [node for node in NODES if tuple(node) not in have]):
            print(row["eps_t"], row["rho"], row["h"], flush=True)
            rows.append(row)
    out.write_text(json.dumps({"dps": mp.mp.dps, "nodes": rows}, indent=1) + "\n")


if __name__ == "__main__":
    main()
