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

inline cdouble reciprocal(cdouble z) noexcept {
  const double s = 1.0 / (z.real() * z.real() + z.imag() * z.imag());
  return {z.real() * s, -z.imag() * s};
}


// Structure-of-arrays tables of one panel's 24 points.
struct PanelScratch {
  alignas(64) double lambda_re[panel_points], lambda_im[panel_points];
  alignas(64) double gamma1_re[panel_points], gamma1_im[panel_points];
  alignas(64) double gamma2_re[panel_points], gamma2_im[panel_points];
  alignas(64) double decay_scale[panel_points], decay_phase[panel_points];
  alignas(64) double decay_sine[panel_points], decay_cosine[panel_points];
  alignas(64) double x_re[panel_points], x_im[panel_points];
  alignas(64) double b0_re[panel_points], b0_im[panel_points];
  alignas(64) double b1_re[panel_points], b1_im[panel_points];
  alignas(64) double f_re[6][panel_points], f_im[6][panel_points];  // weighted integrands
};

// Lane-invariant constants of the reflection terms.
struct GroundConstants {
  LaneComplex k1, k2, k1_sq, k2_sq;
  LaneComplex d1_image, d2_image;  // 2 k2^2/(k1^2 + k2^2) and 2/(k1^2 + k2^2)
  double h, rho;
};

// The points lambda = mid + t half of the panel, gamma1, gamma2 and the
// exponent of E = exp(-gamma2 h), in straight loops over the lanes.
ACCEL_ROW_CLONES void panel_spectral_lanes(const GroundConstants& g, LaneComplex mid,
                                            LaneComplex half, PanelScratch& p) noexcept {
  for (int q = 0; q < panel_points; ++q) {
    const double lambda_re = mid.re + gauss24.t[q] * half.re;
    const double lambda_im = mid.im + gauss24.t[q] * half.im;
    p.lambda_re[q] = lambda_re, p.lambda_im[q] = lambda_im;
    // gamma_j = sqrt(i (k_j + lambda)) sqrt(i (k_j - lambda))
    double a_re, a_im, b_re, b_im;
    principal_sqrt_branch_free(-(g.k1.im + lambda_im), g.k1.re + lambda_re, a_re, a_im);
    principal_sqrt_branch_free(-(g.k1.im - lambda_im), g.k1.re - lambda_re, b_re, b_im);
    const LaneComplex gamma1 = LaneComplex{a_re, a_im} * LaneComplex{b_re, b_im};
    principal_sqrt_branch_free(-(g.k2.im + lambda_im), g.k2.re + lambda_re, a_re, a_im);
    principal_sqrt_branch_free(-(g.k2.im - lambda_im), g.k2.re - lambda_re, b_re, b_im);
    const LaneComplex gamma2 = LaneComplex{a_re, a_im} * LaneComplex{b_re, b_im};
    p.gamma1_re[q] = gamma1.re, p.gamma1_im[q] = gamma1.im;
    p.gamma2_re[q] = gamma2.re, p.gamma2_im[q] = gamma2.im;
    p.decay_scale[q] = -(gamma2.re * g.h);
    p.decay_phase[q] = -(gamma2.im * g.h);
    p.x_re[q] = lambda_re * g.rho, p.x_im[q] = lambda_im * g.rho;
  }
}

// The six integrands times the panel weights w_q half, from the spectral
// quantities, E and the cylindrical pair of each lane:
//   f1 = l^3 (B1 - B0) D2 E     f2 = l gamma2^2 B0 D2 E    f3 = l^2 gamma2 (x B1) D2 E
//   f4 = -l^3 B1 D2 E           f5 = l B0 D2 E             f6 = l B0 D1 E
// with D1 = 2/(g1 + g2) - 2 k2^2/(g2 (k1^2 + k2^2)), D2 = 2/(k1^2 g2 + k2^2 g1) - 2/(g2 (k1^2 + k2^2)).
ACCEL_ROW_CLONES void panel_integrand_lanes(const GroundConstants& g, LaneComplex half,
                                             PanelScratch& p) noexcept {
  for (int q = 0; q < panel_points; ++q) {
    const LaneComplex lambda{p.lambda_re[q], p.lambda_im[q]};
    const LaneComplex gamma1{p.gamma1_re[q], p.gamma1_im[q]};
    const LaneComplex gamma2{p.gamma2_re[q], p.gamma2_im[q]};
    const LaneComplex decay{p.decay_scale[q] * p.decay_cosine[q],
                            p.decay_scale[q] * p.decay_sine[q]};
    const LaneComplex inv_gamma2 = reciprocal(gamma2);
    const LaneComplex d1 = 2.0 * reciprocal(gamma1 + gamma2) - g.d1_image * inv_gamma2;
    const LaneComplex d2 =
        2.0 * reciprocal(g.k1_sq * gamma2 + g.k2_sq * gamma1) - g.d2_image * inv_gamma2;
    const LaneComplex x{p.x_re[q], p.x_im[q]};
    const LaneComplex b0{p.b0_re[q], p.b0_im[q]}, b1{p.b1_re[q], p.b1_im[q]};
    const LaneComplex lambda_sq = lambda * lambda;
    const LaneComplex lambda_cube = lambda_sq * lambda;
    const LaneComplex d2e = d2 * decay;
    const LaneComplex weight = gauss24.w[q] * half;
    const LaneComplex f[6] = {
        weight * (lambda_cube * (b1 - b0) * d2e),
        weight * (lambda * (gamma2 * gamma2) * b0 * d2e),
        weight * (lambda_sq * gamma2 * (x * b1) * d2e),
        weight * (LaneComplex{-lambda_cube.re, -lambda_cube.im} * b1 * d2e),
        weight * (lambda * b0 * d2e),
        weight * (lambda * b0 * (d1 * decay)),
    };
    for (int m = 0; m < 6; ++m) p.f_re[m][q] = f[m].re, p.f_im[m][q] = f[m].im;
  }
}

class NodeIntegrator {
 public:
  explicit NodeIntegrator(const SommerfeldNode& node) noexcept
      : node_(node), k1_(node.k1_re, node.k1_im), k2_(node.k2_re, node.k2_im),
        form_(node.j_form ? CylinderForm::bessel : CylinderForm::hankel) {
    const cdouble k1_sq = k1_ * k1_, k2_sq = k2_ * k2_;
    const cdouble inv_sum_sq = reciprocal(k1_sq + k2_sq);
    const cdouble d1_image = 2.0 * k2_sq * inv_sum_sq, d2_image = 2.0 * inv_sum_sq;
    ground_ = {{k1_.real(), k1_.imag()},         {k2_.real(), k2_.imag()},
               {k1_sq.real(), k1_sq.imag()},     {k2_sq.real(), k2_sq.imag()},
               {d1_image.real(), d1_image.imag()}, {d2_image.real(), d2_image.imag()},
               node.h,                           node.rho};
  }

  const SommerfeldStats& stats() const noexcept { return stats_; }

  // The 24-point Gauss-Legendre rule on the straight segment a -> b, all 24
  // points at once in vector lanes: the spectral roots, the decay, the
  // cylindrical pairs and the six integrands, which share one evaluation of
  // gamma1, gamma2, D1, D2, E per point.  The weighted integrands are summed
  // point by point in the rule's order.
  SixSums panel(cdouble a, cdouble b) noexcept {
    const cdouble mid = 0.5 * (a + b), half = 0.5 * (b - a);
    const LaneComplex half_lanes{half.real(), half.imag()};
    PanelScratch& p = scratch_;
    panel_spectral_lanes(ground_, {mid.real(), mid.imag()}, half_lanes, p);
    exp_batch(p.decay_scale, p.decay_scale, panel_points);
    sincos_batch(p.decay_phase, p.decay_sine, p.decay_cosine, panel_points);
    cylinder_pairs(panel_points, p.x_re, p.x_im, form_, p.b0_re, p.b0_im, p.b1_re, p.b1_im);
    panel_integrand_lanes(ground_, half_lanes, p);
    stats_.evaluations += panel_points;

    SixSums sums;
    for (int m = 0; m < 6; ++m) {
      double sum_re = 0.0, sum_im = 0.0;
      for (int q = 0; q < panel_points; ++q) sum_re += p.f_re[m][q], sum_im += p.f_im[m][q];
      sums.v[m] = cdouble(sum_re, sum_im);
    }
    return sums;
  }

  // Where a panel has to be split.  The cylindrical pair changes from its
  // series to its expansion at |lambda rho| = 12, where the two differ by up
  // to about 1e-10 (the expansion's smallest term there); a panel across
  // that circle can never meet a tighter tolerance by halving, so it is cut
  // on the circle instead: |a + t (b - a)|^2 = (12/rho)^2 with t in (0, 1).
  // Every other panel is halved.
  cdouble split_point(cdouble a, cdouble b) const noexcept {
    const cdouble mid = 0.5 * (a + b);
    if (!(node_.rho > 0.0)) return mid;
    const double radius = cylinder_switch_radius / node_.rho;
    const double outside_a = std::norm(a) - radius * radius;
    const double outside_b = std::norm(b) - radius * radius;
    // An end cut on the circle before lies on it only to rounding: it counts
    // as neither side, or the cut would fall on the end itself.
    const double on_circle = 1e-12 * radius * radius;
    if (!(outside_a * outside_b < 0.0) || std::abs(outside_a) <= on_circle ||
        std::abs(outside_b) <= on_circle)
      return mid;
    const cdouble d = b - a;
    const double qa = std::norm(d), qb = (a.real() * d.real() + a.imag() * d.imag());
    // the root of qa t^2 + 2 qb t + outside_a in (0, 1), without cancellation
    const double disc = std::sqrt(std::max(qb * qb - qa * outside_a, 0.0));
    const double t = qb >= 0.0 ? -outside_a / (qb + disc) : (-qb + disc) / qa;
    return t > 0.0 && t < 1.0 ? a + t * d : mid;
  }

  // Recursive bisection; `whole` is the panel's own sum, handed down by the parent.
  SixSums adaptive(cdouble a, cdouble b, double tol, int depth, const SixSums* whole) noexcept {
    stats_.deepest_level = std::max<std::int64_t>(stats_.deepest_level, adaptive_depth - depth);
    const SixSums top = whole ? *whole : panel(a, b);
    const cdouble m = split_point(a, b);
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

  // From `start` to infinity along the unit direction `direction`: the first
  // panel is at most `first_step` long, and each next one twice the last, up
  // to `max_step`.
  SixSums tail(cdouble start, cdouble direction, double first_step, double max_step, double rtol,
               double floor, double initial_step) noexcept {
    const std::int64_t evaluations_before = stats_.evaluations;
    double step = initial_step > 0.0 ? std::min(first_step, initial_step) : first_step;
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
    stats_.tail_evaluations += stats_.evaluations - evaluations_before;
    return accumulated;
  }

  SixSums integrate(double rtol) noexcept {
    const double rho = node_.rho, h = node_.h;
    const double k2 = node_.k2_re;
    const double r1 = std::hypot(rho, h);
    const double size = std::max(rho, h);
    // The rays start with panels of pi/(5M) and grow to one period 2 pi/M of
    // the fastest oscillation, exp(+-i lambda rho): the 24-point rule is
    // exact to far below rounding on a period (its error for exp(i w t) on
    // a panel of length L falls like (e w L/96)^48), and on the H-form rays
    // nothing oscillates at all.  Growing from the short first panel keeps
    // each panel no longer than its distance from the start, so a branch
    // point next to the start costs no accuracy.
    const double first_step = pi / 5 / size;
    const double max_step = 2 * pi / size;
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
      return finite + tail(end, 1.0, first_step, max_step, rtol, finite.max_abs(), 0.0);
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
        tail(p3, cdouble(h, -rho) / r1, first_step, max_step, rtol, floor, 0.5 * kmax);
    const SixSums in_ray =
        tail(p0, cdouble(-h, -rho) / r1, first_step, max_step, rtol, floor, 0.5 * kmax);
    return finite + out_ray - in_ray;
  }

 private:
  SommerfeldNode node_;
  cdouble k1_, k2_;
  CylinderForm form_;
  GroundConstants ground_{};
  SommerfeldStats stats_;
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
  std::vector<SommerfeldStats> node_stats(stats ? static_cast<std::size_t>(n) : 0);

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
    if (stats) node_stats[static_cast<std::size_t>(i)] = integrator.stats();
  });
  if (stats) {
    *stats = SommerfeldStats{};
    for (const SommerfeldStats& node : node_stats) {
      stats->evaluations += node.evaluations;
      stats->tail_evaluations += node.tail_evaluations;
      stats->deepest_level = std::max(stats->deepest_level, node.deepest_level);
    }
    stats->finite_evaluations = stats->evaluations - stats->tail_evaluations;
  }
}

}  // namespace accel
