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
  constexpr double switch_radius = 12.0;
  const bool asymptotic = norm_sq(x) > switch_radius * switch_radius;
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

}  // namespace accel
