// Bessel, Neumann and Hankel functions of orders 0 and 1 for complex argument,
// as the Sommerfeld integrands need them along a complex contour.
//
// The series loops multiply by tabulated real factors and compare squared
// moduli, so that an iteration costs a few real multiply-adds; no complex
// division is left inside a loop.
#include <array>
#include <cmath>
#include <complex>

#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

constexpr double euler_gamma = 0.5772156649015329;
constexpr double two_over_pi = 0.6366197723675814;
constexpr double one_over_two_pi = 0.15915494309189535;
constexpr double half_pi = 1.5707963267948966;
constexpr double quarter_pi = 0.7853981633974483;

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

// 1/z without the scaling of the library division (|z| is far from the
// overflow range here).
inline cdouble reciprocal(cdouble z) noexcept {
  const double s = 1.0 / norm_sq(z);
  return {z.real() * s, -z.imag() * s};
}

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
  const cdouble ell = std::log(x * 0.5) + euler_gamma;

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

std::pair<cdouble, cdouble> cylinder_pair(cdouble x, CylinderForm form) noexcept {
  constexpr double switch_radius = 12.0;
  const bool asymptotic = std::hypot(x.real(), x.imag()) > switch_radius;
  if (form == CylinderForm::bessel) {
    if (!asymptotic) return bessel_j01_series(x);
    const cdouble j0 = 0.5 * (hankel_asymptotic(x, 0, 2) + hankel_asymptotic(x, 0, 1));
    const cdouble j1 = 0.5 * (hankel_asymptotic(x, 1, 2) + hankel_asymptotic(x, 1, 1));
    return {j0, j1 * reciprocal(x)};
  }
  if (asymptotic) {
    return {0.5 * hankel_asymptotic(x, 0, 2), 0.5 * hankel_asymptotic(x, 1, 2) * reciprocal(x)};
  }
  const auto [j0, j1_over_x] = bessel_j01_series(x);
  const cdouble j1 = x * j1_over_x;
  const auto [y0, y1] = neumann_y01_series(x, j0, j1);
  const cdouble minus_i_y0(y0.imag(), -y0.real());
  const cdouble minus_i_y1(y1.imag(), -y1.real());
  return {0.5 * (j0 + minus_i_y0), 0.5 * (j1 + minus_i_y1) * reciprocal(x)};
}

}  // namespace accel
