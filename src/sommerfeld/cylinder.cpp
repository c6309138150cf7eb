// Bessel, Neumann and Hankel functions of orders 0 and 1 for complex argument,
// as the Sommerfeld integrands need them along a complex contour.
//
// The series loops multiply by tabulated real factors and compare squared
// moduli, so that an iteration costs a few real multiply-adds; no complex
// division is left inside a loop.  cylinder_pair, which the integrands call
// at every quadrature point, fuses the building blocks: one power loop for
// J0, J1/x, Y0 and Y1, one phase and one square root for both orders and both
// kinds of the expansion.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "accel/sincos.hpp"
#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

constexpr int max_series_terms = 60;
constexpr int max_asymptotic_terms = 40;
constexpr double series_stop = 1e-17;
constexpr double series_stop_sq = series_stop * series_stop;

// Real factors of the series recurrences, indexed by the term number d:
// 1/d^2 (J0, S0), 1/(d(d+1)) (J1/z, S1), harmonic numbers H_d.
struct SeriesTables {
  std::array<double, max_series_terms + 2> inv_square{};
  std::array<double, max_series_terms + 2> inv_product{};
  std::array<double, max_series_terms + 2> harmonic{};
  SeriesTables() {
    for (int d = 1; d <= max_series_terms + 1; ++d) {
      inv_square[d] = 1.0 / (static_cast<double>(d) * d);
      inv_product[d] = 1.0 / (static_cast<double>(d) * (d + 1));
      harmonic[d] = harmonic[d - 1] + 1.0 / d;
    }
  }
};
const SeriesTables tables;

inline double norm_sq(cdouble z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

}  // namespace

std::pair<cdouble, cdouble> bessel_j01_series(cdouble z) noexcept {
  // J0(z) = sum (-z^2/4)^d/(d!)^2 and J1(z)/z = 1/2 sum (-z^2/4)^d/(d!(d+1)!)
  const cdouble w = -(z * z) * 0.25;
  cdouble j0(1.0, 0.0), term0(1.0, 0.0);
  cdouble j1(0.5, 0.0), term1(0.5, 0.0);
  for (int d = 1; d <= max_series_terms; ++d) {
    term0 *= w * tables.inv_square[d];
    j0 += term0;
    term1 *= w * tables.inv_product[d];
    j1 += term1;
    if (norm_sq(term0) <= series_stop_sq * norm_sq(j0) &&
        norm_sq(term1) <= series_stop_sq * norm_sq(j1))
      break;
  }
  return {j0, j1};
}

cdouble hankel_asymptotic(cdouble z, int order, int kind) noexcept {
  // H_n^(1,2)(z) ~ sqrt(2/(pi z)) exp(+-i(z - n pi/2 - pi/4)) sum_m a_m(n) (+-i/z)^m
  const cdouble inv_z = reciprocal(z);
  const cdouble r = kind == 1 ? cdouble(-inv_z.imag(), inv_z.real())   // +i/z
                              : cdouble(inv_z.imag(), -inv_z.real());  // -i/z
  const double mu = 4.0 * order * order;
  cdouble sum(1.0, 0.0), term(1.0, 0.0);
  double previous_sq = HUGE_VAL;  // (1e300)^2: any finite term decreases
  for (int m = 1; m <= max_asymptotic_terms; ++m) {
    const double odd = 2.0 * m - 1.0;
    term *= r * ((mu - odd * odd) / (8.0 * m));
    const double magnitude_sq = norm_sq(term);
    if (!(magnitude_sq < previous_sq)) break;  // cut at the smallest term
    sum += term;
    if (magnitude_sq <= series_stop_sq * norm_sq(sum)) break;
    previous_sq = magnitude_sq;
  }
  const double phi = order * half_pi + quarter_pi;
  const cdouble shifted = z - phi;
  const cdouble phase = kind == 1 ? std::exp(cdouble(-shifted.imag(), shifted.real()))
                                  : std::exp(cdouble(shifted.imag(), -shifted.real()));
  return std::sqrt(two_over_pi * inv_z) * phase * sum;
}

std::pair<cdouble, cdouble> neumann_y01_series(cdouble x, cdouble j0, cdouble j1) noexcept {
  const cdouble q = x * x * 0.25;
  const cdouble ell = std::log(x * 0.5) + std::numbers::egamma;

  // S0 = sum_{j>=1} (-1)^(j+1) H_j q^j/(j!)^2
  cdouble s0(0.0, 0.0), power(1.0, 0.0);
  for (int j = 1; j <= max_series_terms; ++j) {
    power *= q * tables.inv_square[j];
    const cdouble term = (j % 2 == 1 ? tables.harmonic[j] : -tables.harmonic[j]) * power;
    s0 += term;
    if (std::sqrt(norm_sq(term)) <= series_stop * std::sqrt(norm_sq(s0)) + series_stop) break;
  }
  const cdouble y0 = two_over_pi * (ell * j0 + s0);

  // S1 = sum_{k>=0} (-1)^k (H_k + H_(k+1)) q^k/(k!(k+1)!)
  cdouble s1(1.0, 0.0);
  power = cdouble(1.0, 0.0);
  for (int k = 1; k <= max_series_terms; ++k) {
    power *= q * tables.inv_product[k];
    const double weight = tables.harmonic[k] + tables.harmonic[k + 1];
    const cdouble term = (k % 2 == 0 ? weight : -weight) * power;
    s1 += term;
    if (std::sqrt(norm_sq(term)) <= series_stop * std::sqrt(norm_sq(s1)) + series_stop) break;
  }
  const cdouble y1 = two_over_pi * (ell * j1 - reciprocal(x)) - one_over_two_pi * x * s1;
  return {y0, y1};
}

namespace {

// Below the switch radius both forms start from the same power q^d/(d!)^2 and
// q^d/(d!(d+1)!) (q = x^2/4), so one loop carries J0, J1/x and, for the H form,
// the logarithmic sums S0 = -sum H_d t0_d and S1 = sum 2 (H_d + H_(d+1)) t1_d of
// Y0 and Y1 (DLMF 10.8.1, 10.8.2), with t0, t1 the J0 and J1/x terms.  Each sum
// stops by its own rule: J0 and J1/x together, S0 and S1 each once its term
// falls below 1e-17 (|sum| + 1), tested on squared moduli.
struct SeriesSums {
  cdouble j0, j1_over_x, s0, s1;
};

template <bool with_log_sums>
inline SeriesSums power_series(cdouble x) noexcept {
  const cdouble w = -(x * x) * 0.25;
  SeriesSums r{cdouble(1.0, 0.0), cdouble(0.5, 0.0), cdouble(0.0, 0.0), cdouble(1.0, 0.0)};
  cdouble term0(1.0, 0.0), term1(0.5, 0.0);
  bool j_open = true, s0_open = with_log_sums, s1_open = with_log_sums;
  for (int d = 1; d <= max_series_terms && (j_open || s0_open || s1_open); ++d) {
    term0 *= w * tables.inv_square[d];
    term1 *= w * tables.inv_product[d];
    if (j_open) {
      r.j0 += term0;
      r.j1_over_x += term1;
      j_open = !(norm_sq(term0) <= series_stop_sq * norm_sq(r.j0) &&
                 norm_sq(term1) <= series_stop_sq * norm_sq(r.j1_over_x));
    }
    if (s0_open) {
      const cdouble term = -tables.harmonic[d] * term0;
      r.s0 += term;
      s0_open = norm_sq(term) > series_stop_sq * std::max(norm_sq(r.s0), 1.0);
    }
    if (s1_open) {
      const cdouble term = (2.0 * (tables.harmonic[d] + tables.harmonic[d + 1])) * term1;
      r.s1 += term;
      s1_open = norm_sq(term) > series_stop_sq * std::max(norm_sq(r.s1), 1.0);
    }
  }
  return r;
}

// The large-argument expansions of orders 0 and 1 share 1/x, sqrt(2/(pi x))
// and the phase: exp(-+i(x - pi/2 - pi/4)) = +-i exp(-+i(x - pi/4)).  Their
// terms are c_m(n) r^m with real c_m(n) = prod_k (4n^2 - (2k-1)^2)/(8k) and
// r = -i/x (kind 2) or +i/x (kind 1, the odd terms negated), so one chain of
// powers r^m serves all four series, and the term moduli |c_m| |x|^-m are real.
struct AsymptoticCoefficients {
  std::array<double, max_asymptotic_terms + 1> order0{}, order1{};
  AsymptoticCoefficients() {
    order0[0] = order1[0] = 1.0;
    for (int m = 1; m <= max_asymptotic_terms; ++m) {
      const double odd = 2.0 * m - 1.0;
      order0[m] = order0[m - 1] * ((0.0 - odd * odd) / (8.0 * m));
      order1[m] = order1[m - 1] * ((4.0 - odd * odd) / (8.0 * m));
    }
  }
};
const AsymptoticCoefficients asymptotic_coefficients;

struct AsymptoticSums {
  cdouble even0, odd0, even1, odd1;  // terms of even / odd index, r = -i/x
};

// Each order's series is cut at its smallest term or once the term is below
// 1e-17 of the smaller of its two (kind 1, kind 2) sums.
inline AsymptoticSums asymptotic_sums(cdouble minus_i_over_x, double inv_abs_x) noexcept {
  AsymptoticSums sums{cdouble(1.0, 0.0), cdouble(0.0, 0.0), cdouble(1.0, 0.0), cdouble(0.0, 0.0)};
  cdouble power(1.0, 0.0);
  double power_modulus = 1.0;
  double previous0 = HUGE_VAL, previous1 = HUGE_VAL;
  bool open0 = true, open1 = true;
  const auto converged = [](double magnitude, cdouble even, cdouble odd) {
    return magnitude * magnitude <= series_stop_sq * std::min(norm_sq(even + odd), norm_sq(even - odd));
  };
  for (int m = 1; m <= max_asymptotic_terms && (open0 || open1); ++m) {
    power *= minus_i_over_x;
    power_modulus *= inv_abs_x;
    const bool even = m % 2 == 0;
    if (open0) {
      const double c = asymptotic_coefficients.order0[m];
      const double magnitude = std::abs(c) * power_modulus;
      if (!(magnitude < previous0)) {
        open0 = false;
      } else {
        (even ? sums.even0 : sums.odd0) += c * power;
        previous0 = magnitude;
        if (magnitude < 1e-16 && converged(magnitude, sums.even0, sums.odd0)) open0 = false;
      }
    }
    if (open1) {
      const double c = asymptotic_coefficients.order1[m];
      const double magnitude = std::abs(c) * power_modulus;
      if (!(magnitude < previous1)) {
        open1 = false;
      } else {
        (even ? sums.even1 : sums.odd1) += c * power;
        previous1 = magnitude;
        if (magnitude < 1e-16 && converged(magnitude, sums.even1, sums.odd1)) open1 = false;
      }
    }
  }
  return sums;
}

}  // namespace

std::pair<cdouble, cdouble> cylinder_pair(cdouble x, CylinderForm form) noexcept {
  const bool asymptotic = norm_sq(x) > cylinder_switch_radius * cylinder_switch_radius;
  if (asymptotic) {
    const cdouble inv_x = reciprocal(x);
    const cdouble minus_i_over_x(inv_x.imag(), -inv_x.real());
    const cdouble amplitude = principal_sqrt_moderate(two_over_pi * inv_x);
    const AsymptoticSums sums = asymptotic_sums(minus_i_over_x, std::sqrt(norm_sq(inv_x)));
    const cdouble shifted = x - quarter_pi;
    // With A = sqrt(2/(pi x)) and e2 = exp(-i(x - pi/4)) (DLMF 10.17.6):
    // H0^(2) = A e2 (E0 + O0), H1^(2) = i A e2 (E1 + O1).
    const cdouble e2 = complex_exp(cdouble(shifted.imag(), -shifted.real()));
    const cdouble h0_2 = amplitude * e2 * (sums.even0 + sums.odd0);
    const cdouble s1 = amplitude * e2 * (sums.even1 + sums.odd1);
    const cdouble h1_2(-s1.imag(), s1.real());
    if (form == CylinderForm::hankel) return {0.5 * h0_2, 0.5 * h1_2 * inv_x};
    // H^(1): conjugate phase e1 = exp(+i(x - pi/4)) = 1/e2, odd terms negated,
    // H1^(1) = -i A e1 (E1 - O1).
    const cdouble e1 = reciprocal(e2);
    const cdouble h0_1 = amplitude * e1 * (sums.even0 - sums.odd0);
    const cdouble t1 = amplitude * e1 * (sums.even1 - sums.odd1);
    const cdouble h1_1(t1.imag(), -t1.real());
    return {0.5 * (h0_2 + h0_1), 0.5 * (h1_2 + h1_1) * inv_x};
  }
  if (form == CylinderForm::bessel) {
    const SeriesSums sums = power_series<false>(x);
    return {sums.j0, sums.j1_over_x};
  }
  const SeriesSums sums = power_series<true>(x);
  const cdouble j1 = x * sums.j1_over_x;
  const cdouble ell = std::log(x * 0.5) + std::numbers::egamma;
  const cdouble inv_x = reciprocal(x);
  const cdouble y0 = two_over_pi * (ell * sums.j0 + sums.s0);
  const cdouble y1 = two_over_pi * (ell * j1 - inv_x) - one_over_two_pi * x * sums.s1;
  const cdouble minus_i_y0(y0.imag(), -y0.real());
  const cdouble minus_i_y1(y1.imag(), -y1.real());
  return {0.5 * (sums.j0 + minus_i_y0), 0.5 * (j1 + minus_i_y1) * inv_x};
}

// ---------------------------------------------------------------------------
// The same pairs for a batch of arguments, one argument per vector lane.
//
// The series and expansion loops run over the lanes inside each term: every
// lane keeps its own sums and stopping flags and stops adding terms exactly
// where the scalar loop of its argument stops; the term loop ends when no
// lane is open.  The arguments of one quadrature panel lie close together,
// so the lanes need about the same number of terms.

namespace {

constexpr int lanes = cylinder_batch;

// Each branch's lanes are padded with copies of its first argument to a
// multiple of eight, so that the term loops run in whole vectors (a copy
// needs no more terms than its original).
static_assert(lanes % 8 == 0);
constexpr int padded_width(int n) noexcept { return (n + 7) / 8 * 8; }

struct SeriesLanes {
  double x_re[lanes], x_im[lanes];
  double j0_re[lanes], j0_im[lanes], j1_re[lanes], j1_im[lanes];  // J0, J1/x
  double s0_re[lanes], s0_im[lanes], s1_re[lanes], s1_im[lanes];
};

// power_series for n lanes; the logarithmic sums S0, S1 only when with_log_sums.
ACCEL_ROW_CLONES void series_lanes(int n, bool with_log_sums, SeriesLanes& v) noexcept {
  double w_re[lanes], w_im[lanes], t0_re[lanes], t0_im[lanes], t1_re[lanes], t1_im[lanes];
  std::int64_t j_open[lanes], s0_open[lanes], s1_open[lanes];
  for (int e = 0; e < n; ++e) {
    const LaneComplex x{v.x_re[e], v.x_im[e]};
    const LaneComplex x_sq = x * x;
    w_re[e] = -x_sq.re * 0.25;
    w_im[e] = -x_sq.im * 0.25;
    t0_re[e] = 1.0, t0_im[e] = 0.0, t1_re[e] = 0.5, t1_im[e] = 0.0;
    v.j0_re[e] = 1.0, v.j0_im[e] = 0.0, v.j1_re[e] = 0.5, v.j1_im[e] = 0.0;
    v.s0_re[e] = 0.0, v.s0_im[e] = 0.0, v.s1_re[e] = 1.0, v.s1_im[e] = 0.0;
    j_open[e] = 1;
    s0_open[e] = s1_open[e] = with_log_sums ? 1 : 0;
  }
  for (int d = 1; d <= max_series_terms; ++d) {
    const double c0 = tables.inv_square[d], c1 = tables.inv_product[d];
    const double h0 = -tables.harmonic[d];
    const double h1 = 2.0 * (tables.harmonic[d] + tables.harmonic[d + 1]);
    std::int64_t any_open = 0;
    for (int e = 0; e < n; ++e) {
      const LaneComplex w{w_re[e], w_im[e]};
      const LaneComplex term0 = LaneComplex{t0_re[e], t0_im[e]} * (c0 * w);
      const LaneComplex term1 = LaneComplex{t1_re[e], t1_im[e]} * (c1 * w);
      t0_re[e] = term0.re, t0_im[e] = term0.im, t1_re[e] = term1.re, t1_im[e] = term1.im;

      const LaneComplex j0 = LaneComplex{v.j0_re[e], v.j0_im[e]} + term0;
      const LaneComplex j1 = LaneComplex{v.j1_re[e], v.j1_im[e]} + term1;
      // Every comparison is made in every lane (no short circuit), so the
      // loop body has no branches and runs in vector lanes.
      const bool j_adds = j_open[e] != 0;
      v.j0_re[e] = j_adds ? j0.re : v.j0_re[e];
      v.j0_im[e] = j_adds ? j0.im : v.j0_im[e];
      v.j1_re[e] = j_adds ? j1.re : v.j1_re[e];
      v.j1_im[e] = j_adds ? j1.im : v.j1_im[e];
      const bool j0_small =
          term0.re * term0.re + term0.im * term0.im <= series_stop_sq * (j0.re * j0.re + j0.im * j0.im);
      const bool j1_small =
          term1.re * term1.re + term1.im * term1.im <= series_stop_sq * (j1.re * j1.re + j1.im * j1.im);
      j_open[e] = static_cast<std::int64_t>(j_adds & !(j0_small & j1_small));

      const LaneComplex log0 = h0 * term0, log1 = h1 * term1;
      const LaneComplex s0 = LaneComplex{v.s0_re[e], v.s0_im[e]} + log0;
      const LaneComplex s1 = LaneComplex{v.s1_re[e], v.s1_im[e]} + log1;
      const bool s0_adds = s0_open[e] != 0, s1_adds = s1_open[e] != 0;
      v.s0_re[e] = s0_adds ? s0.re : v.s0_re[e];
      v.s0_im[e] = s0_adds ? s0.im : v.s0_im[e];
      v.s1_re[e] = s1_adds ? s1.re : v.s1_re[e];
      v.s1_im[e] = s1_adds ? s1.im : v.s1_im[e];
      const double s0_norm = s0.re * s0.re + s0.im * s0.im;
      const double s1_norm = s1.re * s1.re + s1.im * s1.im;
      const bool s0_large = log0.re * log0.re + log0.im * log0.im >
                            series_stop_sq * (s0_norm > 1.0 ? s0_norm : 1.0);
      const bool s1_large = log1.re * log1.re + log1.im * log1.im >
                            series_stop_sq * (s1_norm > 1.0 ? s1_norm : 1.0);
      s0_open[e] = static_cast<std::int64_t>(s0_adds & s0_large);
      s1_open[e] = static_cast<std::int64_t>(s1_adds & s1_large);
      any_open |= j_open[e] | s0_open[e] | s1_open[e];
    }
    if (any_open == 0) break;
  }
}

struct AsymptoticLanes {
  double x_re[lanes], x_im[lanes];
  double inv_re[lanes], inv_im[lanes];  // 1/x
  // Sums of the terms of even and odd index of orders 0 and 1 ([parity][lane]).
  double sum0_re[2][lanes], sum0_im[2][lanes], sum1_re[2][lanes], sum1_im[2][lanes];
};

// asymptotic_sums for n lanes.  The even and odd sums live in local arrays
// and both are written in every term (the other one with its own value), so
// the lane loop reads and writes whole arrays that cannot overlap.
ACCEL_ROW_CLONES void asymptotic_lanes(int n, AsymptoticLanes& v) noexcept {
  double r_re[lanes], r_im[lanes], inv_abs[lanes];
  double power_re[lanes], power_im[lanes], modulus[lanes], previous0[lanes], previous1[lanes];
  double even0_re[lanes], even0_im[lanes], odd0_re[lanes], odd0_im[lanes];
  double even1_re[lanes], even1_im[lanes], odd1_re[lanes], odd1_im[lanes];
  std::int64_t open0[lanes], open1[lanes];
  for (int e = 0; e < n; ++e) {
    const LaneComplex inv = reciprocal(LaneComplex{v.x_re[e], v.x_im[e]});
    v.inv_re[e] = inv.re, v.inv_im[e] = inv.im;
    r_re[e] = inv.im, r_im[e] = -inv.re;  // -i/x
    inv_abs[e] = std::sqrt(inv.re * inv.re + inv.im * inv.im);
    power_re[e] = 1.0, power_im[e] = 0.0, modulus[e] = 1.0;
    previous0[e] = previous1[e] = HUGE_VAL;
    open0[e] = open1[e] = 1;
    even0_re[e] = 1.0, even0_im[e] = 0.0, odd0_re[e] = 0.0, odd0_im[e] = 0.0;
    even1_re[e] = 1.0, even1_im[e] = 0.0, odd1_re[e] = 0.0, odd1_im[e] = 0.0;
  }
  // One order's step: add the term while it decreases; stop once it is below
  // 1e-17 of the smaller of the kind-1 and kind-2 sums, |E + O| and |E - O|.
  struct Step {
    LaneComplex even, odd;
    double previous;
    bool open;
  };
  const auto step = [](bool odd_term, double c, double magnitude, LaneComplex power, LaneComplex even,
                       LaneComplex odd, double previous, bool open) noexcept {
    const bool adds = open & (magnitude < previous);
    const LaneComplex term = c * power;
    const LaneComplex new_even = even + term, new_odd = odd + term;
    even.re = adds & !odd_term ? new_even.re : even.re;
    even.im = adds & !odd_term ? new_even.im : even.im;
    odd.re = adds & odd_term ? new_odd.re : odd.re;
    odd.im = adds & odd_term ? new_odd.im : odd.im;
    const LaneComplex plus = even + odd, minus = even - odd;
    const double plus_norm = plus.re * plus.re + plus.im * plus.im;
    const double minus_norm = minus.re * minus.re + minus.im * minus.im;
    const bool done = (magnitude < 1e-16) &
                      (magnitude * magnitude <=
                       series_stop_sq * (minus_norm < plus_norm ? minus_norm : plus_norm));
    return Step{even, odd, adds ? magnitude : previous, (adds & !done) != 0};
  };
  for (int m = 1; m <= max_asymptotic_terms; ++m) {
    const bool odd_term = m % 2 == 1;
    const double c0 = asymptotic_coefficients.order0[m], c1 = asymptotic_coefficients.order1[m];
    const double size0 = std::abs(c0), size1 = std::abs(c1);
    std::int64_t any_open = 0;
    for (int e = 0; e < n; ++e) {
      const LaneComplex power = LaneComplex{power_re[e], power_im[e]} * LaneComplex{r_re[e], r_im[e]};
      power_re[e] = power.re, power_im[e] = power.im;
      modulus[e] *= inv_abs[e];
      const Step order0 = step(odd_term, c0, size0 * modulus[e], power, {even0_re[e], even0_im[e]},
                               {odd0_re[e], odd0_im[e]}, previous0[e], open0[e] != 0);
      const Step order1 = step(odd_term, c1, size1 * modulus[e], power, {even1_re[e], even1_im[e]},
                               {odd1_re[e], odd1_im[e]}, previous1[e], open1[e] != 0);
      even0_re[e] = order0.even.re, even0_im[e] = order0.even.im;
      odd0_re[e] = order0.odd.re, odd0_im[e] = order0.odd.im;
      even1_re[e] = order1.even.re, even1_im[e] = order1.even.im;
      odd1_re[e] = order1.odd.re, odd1_im[e] = order1.odd.im;
      previous0[e] = order0.previous, previous1[e] = order1.previous;
      open0[e] = static_cast<std::int64_t>(order0.open);
      open1[e] = static_cast<std::int64_t>(order1.open);
      any_open |= open0[e] | open1[e];
    }
    if (any_open == 0) break;
  }
  for (int e = 0; e < n; ++e) {
    v.sum0_re[0][e] = even0_re[e], v.sum0_im[0][e] = even0_im[e];
    v.sum0_re[1][e] = odd0_re[e], v.sum0_im[1][e] = odd0_im[e];
    v.sum1_re[0][e] = even1_re[e], v.sum1_im[0][e] = even1_im[e];
    v.sum1_re[1][e] = odd1_re[e], v.sum1_im[1][e] = odd1_im[e];
  }
}


// Pairs of n lanes in compressed order, per branch.
struct PairLanes {
  double b0_re[lanes], b0_im[lanes], b1_re[lanes], b1_im[lanes];
};

// H form below the switch: Y0, Y1 from the sums with l = Log(x/2) + gamma
// (DLMF 10.8.1, 10.8.2); log_modulus and angle are ln|x/2| and arg(x/2).
ACCEL_ROW_CLONES void hankel_from_series(int n, const SeriesLanes& v,
                                                const double* log_modulus, const double* angle,
                                                PairLanes& out) noexcept {
  for (int i = 0; i < n; ++i) {
    const LaneComplex x{v.x_re[i], v.x_im[i]};
    const LaneComplex j0{v.j0_re[i], v.j0_im[i]};
    const LaneComplex j1 = x * LaneComplex{v.j1_re[i], v.j1_im[i]};
    const LaneComplex ell{log_modulus[i] + std::numbers::egamma, angle[i]};
    const LaneComplex inv_x = reciprocal(x);
    const LaneComplex y0 = two_over_pi * (ell * j0 + LaneComplex{v.s0_re[i], v.s0_im[i]});
    const LaneComplex y1 = two_over_pi * (ell * j1 - inv_x) -
                           (one_over_two_pi * x) * LaneComplex{v.s1_re[i], v.s1_im[i]};
    const LaneComplex b0 = 0.5 * (j0 + LaneComplex{y0.im, -y0.re});
    const LaneComplex b1 = (0.5 * (j1 + LaneComplex{y1.im, -y1.re})) * inv_x;
    out.b0_re[i] = b0.re, out.b0_im[i] = b0.im, out.b1_re[i] = b1.re, out.b1_im[i] = b1.im;
  }
}

// Above the switch: the Hankel functions from the expansion sums, with
// e2 = exp(-i(x - pi/4)) = scale (cosine + i sine) (DLMF 10.17.6).
ACCEL_ROW_CLONES void pairs_from_expansion(int n, const AsymptoticLanes& v, bool hankel,
                                                  const double* scale, const double* sine,
                                                  const double* cosine, PairLanes& out) noexcept {
  for (int i = 0; i < n; ++i) {
    const LaneComplex inv_x{v.inv_re[i], v.inv_im[i]};
    double amp_re, amp_im;
    principal_sqrt_branch_free(two_over_pi * inv_x.re, two_over_pi * inv_x.im, amp_re, amp_im);
    const LaneComplex amplitude{amp_re, amp_im};
    const LaneComplex e2{scale[i] * cosine[i], scale[i] * sine[i]};
    const LaneComplex even0{v.sum0_re[0][i], v.sum0_im[0][i]}, odd0{v.sum0_re[1][i], v.sum0_im[1][i]};
    const LaneComplex even1{v.sum1_re[0][i], v.sum1_im[0][i]}, odd1{v.sum1_re[1][i], v.sum1_im[1][i]};
    // H0^(2) = A e2 (E0 + O0), H1^(2) = i A e2 (E1 + O1)
    const LaneComplex h0_2 = amplitude * e2 * (even0 + odd0);
    const LaneComplex s1 = amplitude * e2 * (even1 + odd1);
    const LaneComplex h1_2{-s1.im, s1.re};
    // H^(1) with e1 = 1/e2 and the odd terms negated; J = (H^(1) + H^(2))/2.
    const LaneComplex e1 = reciprocal(e2);
    const LaneComplex h0_1 = amplitude * e1 * (even0 - odd0);
    const LaneComplex t1 = amplitude * e1 * (even1 - odd1);
    const LaneComplex h1_1{t1.im, -t1.re};
    const LaneComplex j0 = 0.5 * (h0_2 + h0_1), j1_over_x = (0.5 * (h1_2 + h1_1)) * inv_x;
    const LaneComplex b0 = hankel ? 0.5 * h0_2 : j0;
    const LaneComplex b1 = hankel ? (0.5 * h1_2) * inv_x : j1_over_x;
    out.b0_re[i] = b0.re, out.b0_im[i] = b0.im, out.b1_re[i] = b1.re, out.b1_im[i] = b1.im;
  }
}

}  // namespace

void cylinder_pairs(int n, const double* x_re, const double* x_im, CylinderForm form,
                    double* b0_re, double* b0_im, double* b1_re, double* b1_im) noexcept {
  constexpr double switch_radius_sq = cylinder_switch_radius * cylinder_switch_radius;
  const bool hankel = form == CylinderForm::hankel;
  // Split the lanes by branch, keeping their order.
  int series_index[lanes], asymptotic_index[lanes];
  int n_series = 0, n_asymptotic = 0;
  for (int e = 0; e < n; ++e) {
    if (x_re[e] * x_re[e] + x_im[e] * x_im[e] > switch_radius_sq)
      asymptotic_index[n_asymptotic++] = e;
    else
      series_index[n_series++] = e;
  }
  PairLanes pairs;
  const auto scatter = [&](const int* index, int count) {
    for (int i = 0; i < count; ++i) {
      const int e = index[i];
      b0_re[e] = pairs.b0_re[i], b0_im[e] = pairs.b0_im[i];
      b1_re[e] = pairs.b1_re[i], b1_im[e] = pairs.b1_im[i];
    }
  };

  if (n_series > 0) {
    SeriesLanes v;
    for (int i = 0; i < n_series; ++i) v.x_re[i] = x_re[series_index[i]], v.x_im[i] = x_im[series_index[i]];
    const int width = padded_width(n_series);
    for (int i = n_series; i < width; ++i) v.x_re[i] = v.x_re[0], v.x_im[i] = v.x_im[0];
    series_lanes(width, hankel, v);
    if (!hankel) {
      for (int i = 0; i < n_series; ++i) {
        pairs.b0_re[i] = v.j0_re[i], pairs.b0_im[i] = v.j0_im[i];
        pairs.b1_re[i] = v.j1_re[i], pairs.b1_im[i] = v.j1_im[i];
      }
    } else {
      double log_modulus[lanes], angle[lanes], half_re[lanes], half_im[lanes];
      for (int i = 0; i < width; ++i) {
        half_re[i] = v.x_re[i] * 0.5, half_im[i] = v.x_im[i] * 0.5;
        log_modulus[i] = std::sqrt(half_re[i] * half_re[i] + half_im[i] * half_im[i]);
      }
      log_batch(log_modulus, log_modulus, static_cast<std::size_t>(width));
      atan2_batch(half_im, half_re, angle, static_cast<std::size_t>(width));
      hankel_from_series(width, v, log_modulus, angle, pairs);
    }
    scatter(series_index, n_series);
  }

  if (n_asymptotic > 0) {
    AsymptoticLanes v;
    for (int i = 0; i < n_asymptotic; ++i)
      v.x_re[i] = x_re[asymptotic_index[i]], v.x_im[i] = x_im[asymptotic_index[i]];
    const int width = padded_width(n_asymptotic);
    for (int i = n_asymptotic; i < width; ++i) v.x_re[i] = v.x_re[0], v.x_im[i] = v.x_im[0];
    asymptotic_lanes(width, v);
    // e2 = exp(-i(x - pi/4)) = e^Im x (cos(pi/4 - Re x) + i sin(pi/4 - Re x))
    double scale[lanes], angle[lanes], sine[lanes], cosine[lanes];
    for (int i = 0; i < width; ++i) {
      scale[i] = v.x_im[i];
      angle[i] = -(v.x_re[i] - quarter_pi);
    }
    exp_batch(scale, scale, static_cast<std::size_t>(width));
    sincos_batch(angle, sine, cosine, static_cast<std::size_t>(width));
    pairs_from_expansion(width, v, hankel, scale, sine, cosine, pairs);
    scatter(asymptotic_index, n_asymptotic);
  }
}

}  // namespace accel
