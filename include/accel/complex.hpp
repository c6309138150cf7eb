// Complex arithmetic and constants shared by the kernels.
//
// The library's complex operations handle every corner of the range (and
// division by zero) at a cost the inner loops cannot pay; the kernels know the
// range of their arguments and pick the routine written for it.  Each routine
// states the arguments it is exact for.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

namespace accel {

using cdouble = std::complex<double>;

inline constexpr double pi = std::numbers::pi;
inline constexpr double half_pi = std::numbers::pi / 2;
inline constexpr double quarter_pi = std::numbers::pi / 4;
inline constexpr double two_over_pi = 2 * std::numbers::inv_pi;
inline constexpr double one_over_two_pi = std::numbers::inv_pi / 2;
// The 1/(4 pi) folded into every moment and field table.
inline constexpr double inv_four_pi = std::numbers::inv_pi / 4;

// ---------------------------------------------------------------------------
// Principal square roots: Re >= 0, the imaginary part carrying the sign of
// the argument's (signed zero included), so the cut on the negative real axis
// matches the library's.

// Any finite argument a + jb: g = sqrt((|a| + |q|)/2) as in the classical
// scaled algorithm.  Arguments near the ends of the exponent range are
// rescaled by an even power of two first, so that neither |q| nor |a| + |q|
// overflows and subnormal arguments keep their precision.  For the Fresnel
// coefficients, whose permittivity comes from the caller unbounded.
inline cdouble principal_sqrt_full_range(double a, double b) noexcept {
  if (a == 0.0 && b == 0.0) return {0.0, b};
  double scale = 1.0;
  const double largest = std::fmax(std::fabs(a), std::fabs(b));
  if (largest > 0x1p+1000) {
    a *= 0x1p-4;
    b *= 0x1p-4;
    scale = 0x1p+2;
  } else if (largest < 0x1p-1000) {
    a *= 0x1p+108;
    b *= 0x1p+108;
    scale = 0x1p-54;
  }
  const double modulus = std::hypot(a, b);
  const double g = std::sqrt(0.5 * (std::fabs(a) + modulus));
  if (a >= 0.0) return {scale * g, scale * (b / (2.0 * g))};
  return {scale * (std::fabs(b) / (2.0 * g)), scale * std::copysign(g, b)};
}

// Finite, moderate arguments (|z|^2 far from overflow and underflow), as on
// the Sommerfeld contour: the half-angle formulas, each part taken from the
// sum without cancellation.
inline cdouble principal_sqrt_moderate(cdouble z) noexcept {
  const double x = z.real(), y = z.imag();
  const double modulus = std::sqrt(x * x + y * y);
  if (x >= 0.0) {
    const double t = std::sqrt(0.5 * (modulus + x));
    return {t, t > 0.0 ? 0.5 * y / t : y};
  }
  const double t = std::sqrt(0.5 * (modulus - x));
  return {0.5 * std::abs(y) / t, std::copysign(t, y)};
}

// principal_sqrt_moderate of x + iy written without branches, so that a loop
// over a table of arguments vectorises; the same parts, bit for bit.
inline void principal_sqrt_branch_free(double x, double y, double& re, double& im) noexcept {
  const double modulus = std::sqrt(x * x + y * y);
  const double t = std::sqrt(0.5 * (modulus + std::abs(x)));
  const double other = 0.5 * std::abs(y) / t;
  const bool right = x >= 0.0;
  re = right ? t : other;
  im = right ? (t > 0.0 ? 0.5 * y / t : y) : std::copysign(t, y);
}

// ---------------------------------------------------------------------------
// Division and exponential

// 1/z without the library division's scaling: for |z| far from the overflow
// and underflow range.
inline cdouble reciprocal(cdouble z) noexcept {
  const double s = 1.0 / (z.real() * z.real() + z.imag() * z.imag());
  return {z.real() * s, -z.imag() * s};
}

// (nr + j ni) / (dr + j di) by Smith's method: divide through by the divisor
// component of larger magnitude, so no intermediate over- or underflows.  A
// zero divisor gives NaN components; no exception, no recovery.
inline cdouble smith_divide(double nr, double ni, double dr, double di) noexcept {
  if (std::fabs(dr) >= std::fabs(di)) {
    const double ratio = di / dr;
    const double denom = dr + di * ratio;
    return {(nr + ni * ratio) / denom, (ni - nr * ratio) / denom};
  }
  const double ratio = dr / di;
  const double denom = dr * ratio + di;
  return {(nr * ratio + ni) / denom, (ni * ratio - nr) / denom};
}

// exp(z) = e^Re z (cos Im z + i sin Im z), without the library's special
// cases for infinite parts.
inline cdouble complex_exp(cdouble z) noexcept {
  double sine = 0.0, cosine = 0.0;
  ::sincos(z.imag(), &sine, &cosine);
  const double scale = std::exp(z.real());
  return {scale * cosine, scale * sine};
}

// ---------------------------------------------------------------------------
// A complex number as two plain doubles for loops over vector lanes: the
// textbook product and sum, without the library's recovery of infinities in
// a product (which calls out of the loop); the contour integrands are finite
// wherever they are evaluated.
struct LaneComplex {
  double re, im;
  friend LaneComplex operator+(LaneComplex a, LaneComplex b) noexcept {
    return {a.re + b.re, a.im + b.im};
  }
  friend LaneComplex operator-(LaneComplex a, LaneComplex b) noexcept {
    return {a.re - b.re, a.im - b.im};
  }
  friend LaneComplex operator*(LaneComplex a, LaneComplex b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }
  friend LaneComplex operator*(double a, LaneComplex b) noexcept { return {a * b.re, a * b.im}; }
  // 1/z without the scaling of the library division (|z| is far from the
  // overflow range on the contours).
  friend LaneComplex reciprocal(LaneComplex z) noexcept {
    const double s = 1.0 / (z.re * z.re + z.im * z.im);
    return {z.re * s, -z.im * s};
  }
};

// ---------------------------------------------------------------------------
// Plain products and sums for finite operands (no recovery of infinities),
// the vector loops of the cross factors.

// a b
inline cdouble product(cdouble a, cdouble b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline double squared_modulus(cdouble z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// sum_e x_e conj(y_e), in four interleaved partial sums (the vector lanes
// of a reduction the compiler may not reorder itself).
inline cdouble inner(const cdouble* x, const cdouble* y, std::int64_t count) noexcept {
  double re[4] = {}, im[4] = {};
  std::int64_t e = 0;
  for (; e + 4 <= count; e += 4)
    for (int lane = 0; lane < 4; ++lane) {
      const cdouble a = x[e + lane], b = y[e + lane];
      re[lane] += a.real() * b.real() + a.imag() * b.imag();
      im[lane] += a.imag() * b.real() - a.real() * b.imag();
    }
  for (; e < count; ++e) {
    re[0] += x[e].real() * y[e].real() + x[e].imag() * y[e].imag();
    im[0] += x[e].imag() * y[e].real() - x[e].real() * y[e].imag();
  }
  return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

}  // namespace accel
