"""Accuracy sweep of seg_seg_static_moments_bspline_uniform against mpmath.

The reference is the defining double integral
    F_pq(m) = int_0^h int_0^h u^p u'^q / sqrt((m h + u' - u)^2 + a^2) du du'
reduced exactly to one dimension in y = (u' - u)/h (the overlap weight W_pq is
a polynomial on each half, integrated symbolically in mpmath's arithmetic) and
integrated by tanh-sinh quadrature at mp.dps = 30, with break points at the
kernel's near-singularity.  A direct two-dimensional mpmath quadrature checks
the reduction at a few points first.

Error measure per (p, q, h/a, m): |module - reference| / max(|reference|,
tiny * largest |reference| of that (p, q) and h/a); every reference is
positive here, so it is the plain relative error.

    python3 scripts/static_moments_accuracy.py [--quick]
"""

import argparse
import sys

import mpmath as mp
import numpy as np

import _accelerators as acc

mp.mp.dps = 30
FOUR_PI = 4 * mp.pi


def overlap_weight(p, q, y):
    """W_pq(y) = int s^p (s + y)^q ds over s, s + y in [0, 1] (exact)."""
    if y >= 0:
        return mp.fsum(mp.binomial(q, k) * y ** (q - k) * (1 - y) ** (p + k + 1) / (p + k + 1)
                       for k in range(q + 1))
    return mp.fsum(mp.binomial(p, k) * (-y) ** (p - k) * (1 + y) ** (q + k + 1) / (q + k + 1)
                   for k in range(p + 1))


def reference(p, q, m, h, a):
    """(1/(4 pi)) F_pq(m) in double, from a 30-digit quadrature."""
    h, a, m = mp.mpf(h), mp.mpf(a), mp.mpf(m)
    alpha = a / h
    points = {mp.mpf(-1), mp.mpf(0), mp.mpf(1)}
    for scale in (1, 10, 100, 1000, 10000):
        for sign in (-1, 1):
            y = -m + sign * scale * alpha
            if -1 < y < 1:
                points.add(y)
    if -1 < -m < 1:
        points.add(-m)
    f = lambda y: overlap_weight(p, q, y) / mp.sqrt((m + y) ** 2 + alpha**2)
    value = mp.quad(f, sorted(points))
    return float(h ** (p + q + 1) * value / FOUR_PI)


def direct_reference(p, q, m, h, a):
    """The double integral itself, split where the distance is smallest."""
    m, h, a = mp.mpf(m), mp.mpf(h), mp.mpf(a)
    alpha = a / h

    def inner(s):
        points = [mp.mpf(0), mp.mpf(1)]
        ridge = s - m  # s' where m + s' - s = 0
        if 0 < ridge < 1:
            points.insert(1, ridge)
        return mp.quad(lambda t: t**q / mp.sqrt((m + t - s) ** 2 + alpha**2), points)

    outer_points = [mp.mpf(0), mp.mpf(1)]
    if 0 < m < 1 or 0 < m + 1 < 1:
        outer_points.insert(1, m if 0 < m < 1 else m + 1)
    value = mp.quad(lambda s: s**p * inner(s), outer_points)
    return float(h ** (p + q + 1) * value / FOUR_PI)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer offsets and ratios")
    args = parser.parse_args()

    # The one-dimensional reduction against the double integral.
    mp.mp.dps = 20
    for p, q, m, h_over_a in [(2, 1, 0, 100.0), (1, 2, 1, 1000.0), (2, 2, -1, 10.0), (0, 1, 3, 1.0)]:
        one_d, two_d = reference(p, q, m, 1.0, 1 / h_over_a), direct_reference(p, q, m, 1.0, 1 / h_over_a)
        assert abs(one_d - two_d) <= 1e-14 * abs(two_d), (p, q, m, h_over_a, one_d, two_d)
    mp.mp.dps = 30
    print("one-dimensional reduction agrees with the double integral")

    ratios = [1.0, 10.0, 100.0, 1e3, 1e4] if not args.quick else [1.0, 100.0, 1e4]
    offsets = [0, 1, 2, 3, 4, 5, 7, 10, 20, 50, 100, 300, 1000, 3000, 10000]
    if args.quick:
        offsets = [0, 1, 2, 3, 10, 300, 10000]
    offsets = sorted(set(offsets) | {-m for m in offsets})
    n_seg = max(offsets) + 1
    worst_overall = 0.0
    h = 0.37  # not 1, so the h-scaling is exercised too
    for h_over_a in ratios:
        a = h / h_over_a
        J = acc.seg_seg_static_moments_bspline_uniform(h, a, n_seg, 2)
        for p in range(3):
            for q in range(3):
                refs, errs = [], []
                for m in offsets:
                    i, j = (0, m) if m >= 0 else (-m, 0)
                    value = J[p, q, i, j]
                    ref = reference(p, q, m, h, a)
                    refs.append(ref)
                    errs.append((m, value, ref))
                scale = max(abs(r) for r in refs)
                worst = max(abs(v - r) / max(abs(r), 1e-300 * scale) for _, v, r in errs)
                worst_m = max(errs, key=lambda e: abs(e[1] - e[2]) / max(abs(e[2]), 1e-300))[0]
                worst_overall = max(worst_overall, worst)
                print(f"h/a={h_over_a:8.0f} (p,q)=({p},{q}) worst rel err {worst:.2e} at m={worst_m}")
    print(f"worst relative error over the sweep: {worst_overall:.2e}")
    return 0 if worst_overall <= 1e-12 else 1


if __name__ == "__main__":
    sys.exit(main())
