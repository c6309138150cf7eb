// Batched double-precision sine and cosine, and the exponential, logarithm
// and two-argument arctangent the Sommerfeld integrands need.
//
// All phase tables of the quadrature kernels go through these routines, so
// that the vector maths lives in a single place.  At load time it picks the
// widest variant the processor runs (glibc's libmvec AVX-512 or AVX2 entry
// points, a few ulp) and falls back to scalar sincos elsewhere; building with
// ACCEL_VECTOR_MATH off forces the scalar path.
#pragma once

#include <cstddef>

namespace accel {

// s[e] = sin(x[e]), c[e] = cos(x[e]) for e < n.  The arrays may not overlap.
void sincos_batch(const double* x, double* s, double* c, std::size_t n) noexcept;

// y[e] = exp(x[e]), y[e] = log(x[e]), angle[e] = atan2(y[e], x[e]) for e < n,
// a few ulp from the scalar functions on the vector variants.
void exp_batch(const double* x, double* y, std::size_t n) noexcept;
void log_batch(const double* x, double* y, std::size_t n) noexcept;
void atan2_batch(const double* y, const double* x, double* angle, std::size_t n) noexcept;

// Name of the variant chosen on this machine ("avx512", "avx2" or "scalar").
const char* sincos_variant() noexcept;

}  // namespace accel
