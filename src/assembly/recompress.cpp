// Shorter cross factors of the same block.  Adaptive cross approximation
// stops a few crosses past the numerical rank, and its crosses are far from
// orthogonal; with U = P A (P orthonormal columns) and V = L Q (Q orthonormal
// rows) the block is U V = P (A L) Q, and the SVD of the rank x rank core
// A L gives the best shorter factors.  Gram-Schmidt twice is as orthogonal as
// Householder for these few, well-separated crosses, and one-sided Jacobi is
// accurate to the last bits of the singular values that matter here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/complex.hpp"
#include "accel/frame.hpp"

namespace accel {

namespace {

// The r vectors w_l = w + l count made orthonormal in place by classical
// Gram-Schmidt against the vectors before, a second pass only where the
// first took away more than 1 - 1/sqrt(2) of the norm ("twice is enough"),
// with w_l(before) = sum_{m <= l} c[l r + m] w_m(after).  A vector with
// nothing left beside the ones before it (below 1e-14 of its norm) becomes
// zero, its coefficient c[l r + l] zero too.
void orthonormalize(cdouble* w, std::int64_t count, std::int64_t r, std::vector<cdouble>& c, CancelCell cell) {
  c.assign(static_cast<std::size_t>(r * r), 0.0);
  std::vector<cdouble> step(static_cast<std::size_t>(r));
  for (std::int64_t l = 0; l < r; ++l) {
    if (detail::cancellation_requested(cell)) throw AbortedError{};
    cdouble* x = w + l * count;
    const double original = std::sqrt(inner(x, x, count).real());
    double norm = original;
    for (int pass = 0; pass < 2 && l > 0; ++pass) {
      for (std::int64_t m = 0; m < l; ++m) step[static_cast<std::size_t>(m)] = inner(x, w + m * count, count);
      for (std::int64_t m = 0; m < l; ++m) {
        const cdouble s = step[static_cast<std::size_t>(m)];
        const cdouble* q = w + m * count;
        for (std::int64_t e = 0; e < count; ++e) x[e] -= product(s, q[e]);
        c[static_cast<std::size_t>(l * r + m)] += s;
      }
      const double before = norm;
      norm = std::sqrt(inner(x, x, count).real());
      if (norm > std::numbers::sqrt2 / 2 * before) break;
    }
    const bool vanished = !(norm > 1e-14 * original);
    for (std::int64_t e = 0; e < count; ++e) x[e] = vanished ? cdouble{} : x[e] / norm;
    c[static_cast<std::size_t>(l * r + l)] = vanished ? 0.0 : norm;
  }
}

// (x, y) <- (c x - s y e, s x + c y e): the columns' plane rotation.
void rotate(cdouble* x, cdouble* y, std::int64_t count, double c, double s, cdouble e) noexcept {
  for (std::int64_t i = 0; i < count; ++i) {
    const cdouble xi = x[i], yi = product(y[i], e);
    x[i] = c * xi - s * yi;
    y[i] = s * xi + c * yi;
  }
}

// One-sided Jacobi on the columns of B (r x r, column j at B + j r): plane
// rotations from the right, accumulated in J (identity on entry), until
// every pair of columns is orthogonal to working precision.  Then B = M J
// has orthogonal columns b_j = s_j w_j, and M = B J^H.
void orthogonalize_columns(std::vector<cdouble>& B, std::vector<cdouble>& J, std::int64_t r, CancelCell cell) {
  constexpr int max_sweeps = 60;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    if (detail::cancellation_requested(cell)) throw AbortedError{};
    bool rotated = false;
    for (std::int64_t p = 0; p < r; ++p)
      for (std::int64_t q = p + 1; q < r; ++q) {
        cdouble* bp = B.data() + p * r;
        cdouble* bq = B.data() + q * r;
        const double alpha = inner(bp, bp, r).real(), beta = inner(bq, bq, r).real();
        const cdouble gamma = inner(bq, bp, r);  // b_p^H b_q
        const double size = std::abs(gamma);
        if (!(size > 1e-15 * std::sqrt(alpha * beta))) continue;
        rotated = true;
        // With b_q' = b_q conj(e), e = gamma / |gamma|, the pair has the real
        // inner product |gamma|: the real rotation that makes it zero.
        const double zeta = (beta - alpha) / (2.0 * size);
        const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
        const double cs = 1.0 / std::sqrt(1.0 + t * t), sn = cs * t;
        const cdouble phase = std::conj(gamma / size);
        rotate(bp, bq, r, cs, sn, phase);
        rotate(J.data() + p * r, J.data() + q * r, r, cs, sn, phase);
      }
    if (!rotated) return;
  }
}

}  // namespace

void recompress_crosses(CrossFactors& factors, std::int64_t n_I, std::int64_t n_J, double tol, CancelCell cell) {
  const std::int64_t r = factors.rank;
  if (r == 0) return;
  // U = P A with A[m, l] = a[l r + m]; V = L Q with L[l, m] = b[l r + m].
  std::vector<cdouble> a, b;
  orthonormalize(factors.u.data(), n_I, r, a, cell);
  orthonormalize(factors.v.data(), n_J, r, b, cell);
  // The core M = A L, column j at M + j r.
  std::vector<cdouble> M(static_cast<std::size_t>(r * r)), J(static_cast<std::size_t>(r * r), 0.0);
  for (std::int64_t j = 0; j < r; ++j) {
    J[static_cast<std::size_t>(j * r + j)] = 1.0;
    for (std::int64_t i = 0; i < r; ++i) {
      cdouble sum = 0.0;
      for (std::int64_t l = std::max(i, j); l < r; ++l)
        sum += product(a[static_cast<std::size_t>(l * r + i)], b[static_cast<std::size_t>(l * r + j)]);
      M[static_cast<std::size_t>(j * r + i)] = sum;
    }
  }
  orthogonalize_columns(M, J, r, cell);
  // Singular values largest first; keep those whose tail holds more than
  // tol of the Frobenius norm.
  std::vector<double> s2(static_cast<std::size_t>(r));
  for (std::int64_t j = 0; j < r; ++j) s2[static_cast<std::size_t>(j)] = inner(&M[j * r], &M[j * r], r).real();
  std::vector<std::int64_t> order(static_cast<std::size_t>(r));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
    return s2[static_cast<std::size_t>(x)] > s2[static_cast<std::size_t>(y)];
  });
  std::vector<double> tail(static_cast<std::size_t>(r + 1), 0.0);
  for (std::int64_t j = r - 1; j >= 0; --j)
    tail[static_cast<std::size_t>(j)] = tail[static_cast<std::size_t>(j + 1)] + s2[static_cast<std::size_t>(order[j])];
  std::int64_t keep = 0;
  if (tail[0] > 0.0)
    while (keep < r && tail[static_cast<std::size_t>(keep)] > tol * tol * tail[0]) ++keep;
  // U' = P b_j (the kept columns of M J), V' = (J^H Q) rows j.
  std::vector<cdouble> u(static_cast<std::size_t>(keep * n_I), 0.0), v(static_cast<std::size_t>(keep * n_J), 0.0);
  for (std::int64_t k = 0; k < keep; ++k) {
    const std::int64_t j = order[static_cast<std::size_t>(k)];
    cdouble* uk = u.data() + k * n_I;
    cdouble* vk = v.data() + k * n_J;
    for (std::int64_t m = 0; m < r; ++m) {
      const cdouble bm = M[static_cast<std::size_t>(j * r + m)], jm = std::conj(J[static_cast<std::size_t>(j * r + m)]);
      const cdouble* p = factors.u.data() + m * n_I;
      const cdouble* q = factors.v.data() + m * n_J;
      for (std::int64_t e = 0; e < n_I; ++e) uk[e] += product(bm, p[e]);
      for (std::int64_t e = 0; e < n_J; ++e) vk[e] += product(jm, q[e]);
    }
  }
  factors.u = std::move(u);
  factors.v = std::move(v);
  factors.rank = keep;
}

}  // namespace accel
