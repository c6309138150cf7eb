// The six Sommerfeld integrals of a lossy half-space at (rho, h) nodes.
//
// Each node integrates along its own deformed contour in the complex lambda
// plane: adaptive bisection of 24-point Gauss-Legendre panels on the finite
// part, plain panels of geometrically growing length on the rays to infinity.
// All six integrands share one evaluation of the spectral quantities and of
// the cylindrical pair per quadrature point, and the subdivision decision
// takes the largest error of the six.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "accel/sincos.hpp"
#include "accel/quadrature.hpp"
#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

constexpr int panel_points = 24;
constexpr int adaptive_depth = 14;
constexpr int max_tail_panels = 800;

// The 24-point Gauss-Legendre rule of every panel, on [-1, 1].
struct GaussLegendre24 {
  std::array<double, panel_points> t{}, w{};
  GaussLegendre24() noexcept { gauss_legendre(panel_points, t.data(), w.data()); }
};
const GaussLegendre24 gauss24;

struct SixSums {
  std::array<cdouble, 6> v{};

  SixSums& operator+=(const SixSums& other) noexcept {
    for (int m = 0; m < 6; ++m) v[m] += other.v[m];
    return *this;
  }
  friend SixSums operator+(SixSums a, const SixSums& b) noexcept { return a += b; }
  friend SixSums operator-(SixSums a, const SixSums& b) noexcept {
    for (int m = 0; m < 6; ++m) a.v[m] -= b.v[m];
    return a;
  }
  double max_abs() const noexcept {
    double largest = 0.0;
    for (const cdouble& value : v) largest = std::max(largest, std::abs(value));
    return largest;
  }
};

// One node: geometry, the two wavenumbers and the integral form.
struct SommerfeldNode {
  double rho, h;
  double k1_re, k1_im;
  double k2_re, k2_im;
  bool j_form;
};

// gamma_j = sqrt(i (k + lambda)) sqrt(i (k - lambda)): gamma^2 = lambda^2 - k^2 with
// the cuts running vertically down from +k and up from -k.
inline cdouble vertical_cut_root(cdouble k, cdouble lambda) noexcept {
  const cdouble plus = k + lambda, minus = k - lambda;
  return principal_sqrt_moderate(cdouble(-plus.imag(), plus.real())) *
         principal_sqrt_moderate(cdouble(-minus.imag(), minus.real()));
}

// Structure-of-arrays tables of one panel's 24 points.
struct PanelScratch {
  alignas(64) double lambda_re[panel_points], lambda_im[panel_points];
  alignas(64) double gamma1_re[panel_points], gamma1_im[panel_points];
  alignas(64) double gamma2_re[panel_points], gamma2_im[panel_points];
  alignas(64) double decay_scale[panel_points], decay_phase[panel_points];
  alignas(64) double decay_sine[panel_points], decay_cosine[panel_points];
};

// gamma = sqrt(i (k + lambda)) sqrt(i (k - lambda)) at every point of a panel.
inline void vertical_cut_roots(cdouble k, const double* lambda_re, const double* lambda_im,
                               double* gamma_re, double* gamma_im) noexcept {
  const double k_re = k.real(), k_im = k.imag();
  for (int q = 0; q < panel_points; ++q) {
    double a_re, a_im, b_re, b_im;
    // i (k + lambda) and i (k - lambda)
    principal_sqrt_branch_free(-(k_im + lambda_im[q]), k_re + lambda_re[q], a_re, a_im);
    principal_sqrt_branch_free(-(k_im - lambda_im[q]), k_re - lambda_re[q], b_re, b_im);
    gamma_re[q] = a_re * b_re - a_im * b_im;
    gamma_im[q] = a_re * b_im + a_im * b_re;
  }
}

class NodeIntegrator {
 public:
  explicit NodeIntegrator(const SommerfeldNode& node) noexcept
      : node_(node),
        k1_(node.k1_re, node.k1_im),
        k2_(node.k2_re, node.k2_im),
        k1_sq_(k1_ * k1_),
        k2_sq_(k2_ * k2_),
        inv_sum_sq_(reciprocal(k1_sq_ + k2_sq_)),
        form_(node.j_form ? CylinderForm::bessel : CylinderForm::hankel) {}

  std::int64_t evaluations() const noexcept { return evaluations_; }

  // The 24-point Gauss-Legendre rule on the straight segment a -> b.  The
  // spectral roots and the decay of all 24 points are formed first, in
  // straight loops over the panel (vector square roots, one batched sine and
  // cosine); then each point takes its cylindrical pair and the six
  // integrands, which share one evaluation of gamma1, gamma2, D1, D2, E:
  //   f1 = l^3 (B1 - B0) D2 E     f2 = l gamma2^2 B0 D2 E    f3 = l^2 gamma2 (x B1) D2 E
  //   f4 = -l^3 B1 D2 E           f5 = l B0 D2 E             f6 = l B0 D1 E
  SixSums panel(cdouble a, cdouble b) noexcept {
    const cdouble mid = 0.5 * (a + b), half = 0.5 * (b - a);
    PanelScratch& p = scratch_;
    for (int q = 0; q < panel_points; ++q) {
      p.lambda_re[q] = mid.real() + gauss24.t[q] * half.real();
      p.lambda_im[q] = mid.imag() + gauss24.t[q] * half.imag();
    }
    vertical_cut_roots(k1_, p.lambda_re, p.lambda_im, p.gamma1_re, p.gamma1_im);
    vertical_cut_roots(k2_, p.lambda_re, p.lambda_im, p.gamma2_re, p.gamma2_im);
    // E = exp(-gamma2 h)
    const double h = node_.h;
    for (int q = 0; q < panel_points; ++q) {
      p.decay_scale[q] = std::exp(-(p.gamma2_re[q] * h));
      p.decay_phase[q] = -(p.gamma2_im[q] * h);
    }
    sincos_batch(p.decay_phase, p.decay_sine, p.decay_cosine, panel_points);
    evaluations_ += panel_points;

    SixSums sums;
    for (int q = 0; q < panel_points; ++q) {
      const cdouble lambda(p.lambda_re[q], p.lambda_im[q]);
      const cdouble gamma1(p.gamma1_re[q], p.gamma1_im[q]);
      const cdouble gamma2(p.gamma2_re[q], p.gamma2_im[q]);
      const cdouble decay(p.decay_scale[q] * p.decay_cosine[q], p.decay_scale[q] * p.decay_sine[q]);
      const cdouble inv_gamma2 = reciprocal(gamma2);
      // D1 = 2/(g1 + g2) - 2 k2^2/(g2 (k1^2 + k2^2)); D2 = 2/(k1^2 g2 + k2^2 g1) - 2/(g2 (k1^2 + k2^2))
      const cdouble d1 = 2.0 * reciprocal(gamma1 + gamma2) - 2.0 * k2_sq_ * inv_sum_sq_ * inv_gamma2;
      const cdouble d2 =
          2.0 * reciprocal(k1_sq_ * gamma2 + k2_sq_ * gamma1) - 2.0 * inv_sum_sq_ * inv_gamma2;
      const cdouble x = lambda * node_.rho;
      const auto [b0, b1] = cylinder_pair(x, form_);
      const cdouble lambda_sq = lambda * lambda;
      const cdouble d2e = d2 * decay;
      const cdouble weight = gauss24.w[q] * half;
      sums.v[0] += weight * (lambda_sq * lambda * (b1 - b0) * d2e);
      sums.v[1] += weight * (lambda * (gamma2 * gamma2) * b0 * d2e);
      sums.v[2] += weight * (lambda_sq * gamma2 * (x * b1) * d2e);
      sums.v[3] += weight * (-(lambda_sq * lambda) * b1 * d2e);
      sums.v[4] += weight * (lambda * b0 * d2e);
      sums.v[5] += weight * (lambda * b0 * (d1 * decay));
    }
    return sums;
  }

  // Recursive bisection; `whole` is the panel's own sum, handed down by the parent.
  SixSums adaptive(cdouble a, cdouble b, double tol, int depth, const SixSums* whole) noexcept {
    const SixSums top = whole ? *whole : panel(a, b);
    const cdouble m = 0.5 * (a + b);
    const SixSums left = panel(a, m), right = panel(m, b);
    const SixSums both = left + right;
    double error = 0.0, scale = 0.0;
    for (int k = 0; k < 6; ++k) {
      error = std::max(error, std::abs(both.v[k] - top.v[k]));
      scale = std::max(scale, std::abs(both.v[k]));
    }
    scale = std::max(scale, 1e-300);
    if (depth > 0 && error > tol * scale)
      return adaptive(a, m, tol, depth - 1, &left) + adaptive(m, b, tol, depth - 1, &right);
    return both;
  }

  // From `start` to infinity along the unit direction `direction`.
  SixSums tail(cdouble start, cdouble direction, double max_step, double rtol, double floor,
               double initial_step) noexcept {
    double step = initial_step > 0.0 ? std::min(max_step, initial_step) : max_step;
    SixSums accumulated;
    cdouble point = start;
    int insignificant = 0;
    for (int count = 0; count < max_tail_panels; ++count) {
      const cdouble end = point + step * direction;
      const SixSums piece = panel(point, end);
      accumulated += piece;
      const double g = piece.max_abs(), f = accumulated.max_abs();
      if (g == 0.0 || g < rtol * std::max(f, floor)) {
        if (++insignificant == 2) break;
      } else {
        insignificant = 0;
      }
      point = end;
      step = std::min(2.0 * step, max_step);
    }
    return accumulated;
  }

  SixSums integrate(double rtol) noexcept {
    const double rho = node_.rho, h = node_.h;
    const double k2 = node_.k2_re;
    const double r1 = std::hypot(rho, h);
    const double size = std::max(rho, h);
    const double max_step = pi / 5 / size;
    const double lc = 1.2 * k2 + 50.0 / size;
    const double panel_tol = std::min(rtol, 1e-11);
    const double kmax = std::max(std::abs(k1_), k2);

    if (node_.j_form) {
      // Up at 45 degrees to height F = 1/M, then parallel to the real axis
      // above both branch points.
      const double f = std::min(rho > 0.0 ? 1.0 / rho : 1e300, 1.0 / h);
      const double v = 3.0 * f + 1.3 * std::min(lc, kmax);
      const cdouble corner(f, f), end(v, f);
      const SixSums finite = adaptive(0.0, corner, panel_tol, adaptive_depth, nullptr) +
                             adaptive(corner, end, panel_tol, adaptive_depth, nullptr);
      return finite + tail(end, 1.0, max_step, rtol, finite.max_abs(), 0.0);
    }

    // H form: in from infinity in the third quadrant to P0, over the branch
    // point k2, down at P3 to the right of it, out along the ray on which
    // exp(-i lambda rho - lambda h) decays without oscillation.
    //
    // The Hankel factor grows like exp(Im(lambda) rho) above the real axis:
    // far out the pass over k2 is lowered to 6/rho, which bounds that growth
    // by e^6 instead of exp(0.2 k2 rho) (rounding at the top of a 0.2 k2
    // pass costs 1e-7 of the result at rho = 15 wavelengths).
    const double pass_height = rho > 0.0 ? std::min(0.2 * k2, 6.0 / rho) : 0.2 * k2;
    const cdouble p0(0.0, -0.4 * k2);
    const cdouble p1(0.6 * k2, pass_height);
    const cdouble p2(1.02 * k2, pass_height);
    // Dropping to infinity at Lc, left of the ground's branch point k1, leaves
    // out the integral around k1's cut (the lateral wave).  That is only
    // allowed where the lateral wave, of size about
    // exp(Im(k1) rho - Re(gamma2(k1)) h), is below the tolerance.
    const double lateral_wave =
        std::exp(k1_.imag() * rho - vertical_cut_root(k2_, k1_).real() * h);
    cdouble p3;
    if (1.01 * k1_.real() > lc && lateral_wave <= panel_tol)
      p3 = cdouble(lc, 0.0);
    else
      p3 = cdouble(1.01 * k1_.real(), 0.99 * std::max(k1_.imag(), -lc));
    p3.real(std::max(p3.real(), 1.1 * k2));

    const SixSums finite = adaptive(p0, p1, panel_tol, adaptive_depth, nullptr) +
                           adaptive(p1, p2, panel_tol, adaptive_depth, nullptr) +
                           adaptive(p2, p3, panel_tol, adaptive_depth, nullptr);
    const double floor = finite.max_abs();
    const SixSums out_ray =
        tail(p3, cdouble(h, -rho) / r1, max_step, rtol, floor, 0.5 * kmax);
    const SixSums in_ray =
        tail(p0, cdouble(-h, -rho) / r1, max_step, rtol, floor, 0.5 * kmax);
    return finite + out_ray - in_ray;
  }

 private:
  SommerfeldNode node_;
  cdouble k1_, k2_, k1_sq_, k2_sq_, inv_sum_sq_;
  CylinderForm form_;
  std::int64_t evaluations_ = 0;
  PanelScratch scratch_;
};

}  // namespace

void somm_six_integrals(cdouble eps_t, double k2, CView<double, 1> rho, CView<double, 1> h,
                        double rtol, SommerfeldForm form, View<cdouble, 2> out, CancelCell cell,
                        SommerfeldStats* stats) {
  const std::int64_t n = rho.extent(0);
  // k1 = k2 sqrt(eps_t), its imaginary part forced non-positive (lossy ground).
  const cdouble s = std::sqrt(eps_t);
  const double k1_re = k2 * s.real(), k1_im = -std::abs(k2 * s.imag());
  const bool no_contrast = eps_t == cdouble(1.0, 0.0);
  std::vector<std::int64_t> evaluations(stats ? static_cast<std::size_t>(n) : 0);

  parallel_for(n, Schedule::varied_items, cell, [&](std::int64_t i) noexcept {
    if (no_contrast) {
      for (int m = 0; m < 6; ++m) out(i, m) = cdouble(0.0, 0.0);
      return;
    }
    const double rho_i = rho(i), h_i = h(i);
    const bool j_form = form == SommerfeldForm::bessel ||
                        (form == SommerfeldForm::automatic && rho_i < 2.0 * h_i);
    NodeIntegrator integrator({rho_i, h_i, k1_re, k1_im, k2, 0.0, j_form});
    const SixSums sums = integrator.integrate(rtol);
    for (int m = 0; m < 6; ++m) out(i, m) = sums.v[m];
    if (stats) evaluations[static_cast<std::size_t>(i)] = integrator.evaluations();
  });
  if (stats) {
    stats->evaluations = 0;
    for (std::int64_t count : evaluations) stats->evaluations += count;
  }
}

}  // namespace accel
