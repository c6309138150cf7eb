// Static moments of one straight uniform edge:
//   F_pq(m) = int_0^h int_0^h u^p u'^q / sqrt((m h + u' - u)^2 + a^2) du du'.
//
// Near the diagonal (|m| <= 1) the kernel is nearly singular on the square of
// integration and F_pq is taken from its closed form: a second difference of
// asinh/sqrt primitives at the three corner abscissae x = (m-1)h, m h,
// (m+1)h.  Those terms grow like |x|^(p+q+1) log|x| while F_pq only like
// h^(p+q+2)/|x|, so at larger offsets the closed form cancels away its digits.
// There (|m| >= 2) the integrand is analytic on a neighbourhood of the square,
// and F_pq is a Gauss rule of positive terms in the offset variable
// y = (u' - u)/h: F_pq(m) = h^(p+q+2) int_{-1}^{1} W_pq(y) / R(y) dy,
// R(y) = sqrt((h (m + y))^2 + a^2), with the polynomial overlap weight
// W_pq(y) = int s^p (s + y)^q ds over the s in [0, 1] with s + y in [0, 1].
// Each half y in [-1, 0] and [0, 1] gets its own rule (W has a kink at 0).
// The nearest singularity of 1/R, at y = -m +- j a/h, lies at least one unit
// left of the half [-1, 0], a Bernstein ellipse parameter rho >= 3 + sqrt 8,
// so the rule's error falls like rho^(-2n): n = 14 nodes reach ~1e-21 of the
// integral, and since every term is positive the sum keeps its relative
// accuracy.  Negative offsets follow from F_pq(-m) = F_qp(m).
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "accel/moments.hpp"
#include "accel/quadrature.hpp"

namespace accel {
namespace {

constexpr int max_static_degree = 2;
constexpr int max_static_slots = (max_static_degree + 1) * (max_static_degree + 1);
// Nodes per half of the offset range.
constexpr int offset_nodes = 14;
// From this offset on the Gauss rule replaces the closed form.
constexpr std::int64_t quadrature_offset = 2;

// The Gauss-Legendre rule mapped to [0, 1].
void gauss_legendre_unit(int n, double* node, double* weight) noexcept {
  gauss_legendre(n, node, weight);
  for (int i = 0; i < n; ++i) {
    node[i] = 0.5 * (1.0 + node[i]);
    weight[i] *= 0.5;
  }
}

// A(x) asinh(x/a) + B(x) sqrt(x^2 + a^2) at one corner.
inline double corner(double A, double B, double x, double a) noexcept {
  return A * std::asinh(x / a) + B * std::sqrt(x * x + a * a);
}

// The nine closed forms, F_pq as a sum over the corners xm = (m-1)h, x0 = m h,
// xp = (m+1)h.  Obtained by integrating the piecewise polynomial overlap
// weight against 1/sqrt(y^2 + a^2) with the primitives asinh(y/a),
// sqrt(y^2 + a^2) and their recurrence.
struct Corners {
  double xm, x0, xp, h, a;
};

double closed_00(const Corners& c) noexcept {
  const double a = c.a;
  return corner(c.xm, -1.0, c.xm, a) + corner(-2.0 * c.x0, 2.0, c.x0, a) + corner(c.xp, -1.0, c.xp, a);
}

double closed_01(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a;
  double x = c.xm;
  double f = corner(-x * x / 2 + a2 / 4, 3.0 / 4 * x, x, a);
  x = c.x0;
  f += corner(x * x - x * h - a2 / 2, -3.0 / 2 * x + h, x, a);
  x = c.xp;
  f += corner(-x * x / 2 + x * h + a2 / 4, 3.0 / 4 * x - h, x, a);
  return f;
}

double closed_02(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a;
  double x = c.xm;
  double f = corner(x * x * x / 3 - x * a2 / 2, -11.0 / 18 * x * x + 2.0 / 9 * a2, x, a);
  x = c.x0;
  f += corner(-2.0 / 3 * x * x * x + x * x * h - x * h * h + x * a2 - h * a2 / 2,
              11.0 / 9 * x * x - 3.0 / 2 * x * h + h * h - 4.0 / 9 * a2, x, a);
  x = c.xp;
  f += corner(x * x * x / 3 - x * x * h + x * h * h - x * a2 / 2 + h * a2 / 2,
              -11.0 / 18 * x * x + 3.0 / 2 * x * h - h * h + 2.0 / 9 * a2, x, a);
  return f;
}

double closed_10(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a;
  double x = c.xm;
  double f = corner(x * x / 2 + x * h - a2 / 4, -3.0 / 4 * x - h, x, a);
  x = c.x0;
  f += corner(-x * x - x * h + a2 / 2, 3.0 / 2 * x + h, x, a);
  x = c.xp;
  f += corner(x * x / 2 - a2 / 4, -3.0 / 4 * x, x, a);
  return f;
}

double closed_11(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a;
  double x = c.xm;
  double f = corner(-x * x * x / 6 - x * x * h / 2 + x * a2 / 4 + h * a2 / 4,
                    11.0 / 36 * x * x + 3.0 / 4 * x * h - a2 / 9, x, a);
  x = c.x0;
  f += corner(x * x * x / 3 - x * h * h - x * a2 / 2, -11.0 / 18 * x * x + h * h + 2.0 / 9 * a2, x, a);
  x = c.xp;
  f += corner(-x * x * x / 6 + x * x * h / 2 + x * a2 / 4 - h * a2 / 4,
              11.0 / 36 * x * x - 3.0 / 4 * x * h - a2 / 9, x, a);
  return f;
}

double closed_12(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a, a4 = a2 * a2;
  double x = c.xm, x2 = x * x;
  double f = corner(x2 * x2 / 12 + x2 * x * h / 3 - x2 * a2 / 4 - x * h * a2 / 2 + a4 / 32,
                    -25.0 / 144 * x2 * x - 11.0 / 18 * x2 * h + 55.0 / 288 * x * a2 + 2.0 / 9 * h * a2,
                    x, a);
  x = c.x0, x2 = x * x;
  f += corner(-x2 * x2 / 6 + x2 * h * h / 2 + x2 * a2 / 2 - x * h * h * h - h * h * a2 / 4 - a4 / 16,
              25.0 / 72 * x2 * x - 3.0 / 4 * x * h * h - 55.0 / 144 * x * a2 + h * h * h, x, a);
  x = c.xp, x2 = x * x;
  f += corner(x2 * x2 / 12 - x2 * x * h / 3 + x2 * h * h / 2 - x2 * a2 / 4 + x * h * a2 / 2 -
                  h * h * a2 / 4 + a4 / 32,
              -25.0 / 144 * x2 * x + 11.0 / 18 * x2 * h - 3.0 / 4 * x * h * h + 55.0 / 288 * x * a2 -
                  2.0 / 9 * h * a2,
              x, a);
  return f;
}

double closed_20(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a;
  double x = c.xm;
  double f = corner(x * x * x / 3 + x * x * h + x * h * h - x * a2 / 2 - h * a2 / 2,
                    -11.0 / 18 * x * x - 3.0 / 2 * x * h - h * h + 2.0 / 9 * a2, x, a);
  x = c.x0;
  f += corner(-2.0 / 3 * x * x * x - x * x * h - x * h * h + x * a2 + h * a2 / 2,
              11.0 / 9 * x * x + 3.0 / 2 * x * h + h * h - 4.0 / 9 * a2, x, a);
  x = c.xp;
  f += corner(x * x * x / 3 - x * a2 / 2, -11.0 / 18 * x * x + 2.0 / 9 * a2, x, a);
  return f;
}

double closed_21(const Corners& c) noexcept {
  const double h = c.h, a = c.a, a2 = a * a, a4 = a2 * a2;
  double x = c.xm, x2 = x * x;
  double f = corner(-x2 * x2 / 12 - x2 * x * h / 3 - x2 * h * h / 2 + x2 * a2 / 4 + x * h * a2 / 2 +
                        h * h * a2 / 4 - a4 / 32,
                    25.0 / 144 * x2 * x + 11.0 / 18 * x2 * h + 3.0 / 4 * x * h * h -
                        55.0 / 288 * x * a2 - 2.0 / 9 * h * a2,
                    x, a);
  x = c.x0, x2 = x * x;
  f += corner(x2 * x2 / 6 - x2 * h * h / 2 - x2 * a2 / 2 - x * h * h * h + h * h * a2 / 4 + a4 / 16,
              -25.0 / 72 * x2 * x + 3.0 / 4 * x * h * h + 55.0 / 144 * x * a2 + h * h * h, x, a);
  x = c.xp, x2 = x * x;
  f += corner(-x2 * x2 / 12 + x2 * x * h / 3 + x2 * a2 / 4 - x * h * a2 / 2 - a4 / 32,
              25.0 / 144 * x2 * x - 11.0 / 18 * x2 * h - 55.0 / 288 * x * a2 + 2.0 / 9 * h * a2, x, a);
  return f;
}

double closed_22(const Corners& c) noexcept {
  const double h = c.h, h2 = h * h, a = c.a, a2 = a * a, a4 = a2 * a2;
  double x = c.xm, x2 = x * x;
  double f = corner(x2 * x2 * x / 30 + x2 * x2 * h / 6 + x2 * x * h2 / 3 - x2 * x * a2 / 6 -
                        x2 * h * a2 / 2 - x * h2 * a2 / 2 + x * a4 / 16 + h * a4 / 16,
                    -137.0 / 1800 * x2 * x2 - 25.0 / 72 * x2 * x * h - 11.0 / 18 * x2 * h2 +
                        607.0 / 3600 * x2 * a2 + 55.0 / 144 * x * h * a2 + 2.0 / 9 * h2 * a2 -
                        4.0 / 225 * a4,
                    x, a);
  x = c.x0, x2 = x * x;
  f += corner(-x2 * x2 * x / 15 + x2 * x * a2 / 3 - x * h2 * h2 - x * a4 / 8,
              137.0 / 900 * x2 * x2 - 607.0 / 1800 * x2 * a2 + h2 * h2 + 8.0 / 225 * a4, x, a);
  x = c.xp, x2 = x * x;
  f += corner(x2 * x2 * x / 30 - x2 * x2 * h / 6 + x2 * x * h2 / 3 - x2 * x * a2 / 6 +
                  x2 * h * a2 / 2 - x * h2 * a2 / 2 + x * a4 / 16 - h * a4 / 16,
              -137.0 / 1800 * x2 * x2 + 25.0 / 72 * x2 * x * h - 11.0 / 18 * x2 * h2 +
                  607.0 / 3600 * x2 * a2 - 55.0 / 144 * x * h * a2 + 2.0 / 9 * h2 * a2 -
                  4.0 / 225 * a4,
              x, a);
  return f;
}

using ClosedForm = double (*)(const Corners&) noexcept;
constexpr ClosedForm closed_forms[max_static_slots] = {closed_00, closed_01, closed_02,
                                                       closed_10, closed_11, closed_12,
                                                       closed_20, closed_21, closed_22};

// The offset rule: nodes y_b on [-1, 0] then [0, 1], and per slot (p, q) the
// folded weight w_b W_pq(y_b).  W_pq(y) is a polynomial of degree p + q in s
// over an interval, integrated exactly by the three-point Gauss rule; every
// term is non-negative, so it keeps full relative accuracy even where the
// overlap interval shrinks to nothing.
struct OffsetRule {
  double y[2 * offset_nodes];
  double weight[max_static_slots][2 * offset_nodes];
};

OffsetRule offset_rule(int D) noexcept {
  double t[offset_nodes], w[offset_nodes];
  gauss_legendre_unit(offset_nodes, t, w);
  const double s_node[3] = {0.5 - 0.5 * std::sqrt(0.6), 0.5, 0.5 + 0.5 * std::sqrt(0.6)};
  const double s_weight[3] = {5.0 / 18, 8.0 / 18, 5.0 / 18};
  OffsetRule rule{};
  for (int half = 0; half < 2; ++half)
    for (int b = 0; b < offset_nodes; ++b) {
      const int node = half * offset_nodes + b;
      const double y = half == 0 ? t[b] - 1.0 : t[b];
      rule.y[node] = y;
      // Overlap of s in [0, 1] and s + y in [0, 1].
      const double lo = y < 0.0 ? -y : 0.0;
      const double width = 1.0 - std::abs(y);
      for (int p = 0; p <= D; ++p)
        for (int q = 0; q <= D; ++q) {
          double overlap = 0.0;
          for (int c = 0; c < 3; ++c) {
            const double s = lo + width * s_node[c];
            overlap += s_weight[c] * std::pow(s, p) * std::pow(s + y, q);
          }
          rule.weight[p * (D + 1) + q][node] = w[b] * width * overlap;
        }
    }
  return rule;
}

}  // namespace

void static_moments_uniform(double h, double a, int max_d, View<double, 4> J) {
  const int D = max_d;
  const int n_slots = (D + 1) * (D + 1);
  const std::int64_t n_seg = J.extent(2);
  const OffsetRule rule = offset_rule(D);
  double h_power[2 * max_static_degree + 3];
  h_power[0] = 1.0;
  for (int n = 1; n < 2 * max_static_degree + 3; ++n) h_power[n] = h_power[n - 1] * h;

  // Unique values for the offsets m = 0 .. N-1, slot-major.
  std::vector<double> unique(static_cast<std::size_t>(n_slots * n_seg));
  for (std::int64_t m = 0; m < n_seg; ++m) {
    const double md = static_cast<double>(m);
    if (m < quadrature_offset) {
      const Corners corners{(md - 1.0) * h, md * h, (md + 1.0) * h, h, a};
      for (int p = 0; p <= D; ++p)
        for (int q = 0; q <= D; ++q)
          unique[static_cast<std::size_t>((p * (D + 1) + q) * n_seg + m)] =
              inv_four_pi * closed_forms[p * (max_static_degree + 1) + q](corners);
    } else {
      double inv_r[2 * offset_nodes];
      for (int b = 0; b < 2 * offset_nodes; ++b) {
        const double x = h * (md + rule.y[b]);
        inv_r[b] = 1.0 / std::sqrt(x * x + a * a);
      }
      for (int p = 0; p <= D; ++p)
        for (int q = 0; q <= D; ++q) {
          const int slot = p * (D + 1) + q;
          double sum = 0.0;
          for (int b = 0; b < 2 * offset_nodes; ++b) sum += rule.weight[slot][b] * inv_r[b];
          unique[static_cast<std::size_t>(slot * n_seg + m)] = inv_four_pi * (h_power[p + q + 2] * sum);
        }
    }
  }

  // Toeplitz spread; below the diagonal F_pq(-m) = F_qp(m).
  for (int p = 0; p <= D; ++p)
    for (int q = 0; q <= D; ++q) {
      const double* upper = unique.data() + (p * (D + 1) + q) * n_seg;
      const double* lower = unique.data() + (q * (D + 1) + p) * n_seg;
      for (std::int64_t i = 0; i < n_seg; ++i) {
        for (std::int64_t j = 0; j < i; ++j) J(p, q, i, j) = lower[i - j];
        for (std::int64_t j = i; j < n_seg; ++j) J(p, q, i, j) = upper[j - i];
      }
    }
}

}  // namespace accel
