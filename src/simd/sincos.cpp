/*
 * Evaluates sine with cosine, exponential, logarithm and two-argument arctangent over arrays of
 * doubles, using the widest instruction set the processor offers. The loops exist in scalar form
 * and, when vector maths is compiled in for x86-64, in AVX-512 and AVX2 forms built on libmvec.
 * One set of function pointers is picked during static initialisation and stays constant, so the
 * public batch functions only forward through it and need no locking. The vector forms run whole
 * vectors first and then handle the leftover elements so that nothing outside the n given elements
 * is read or written.
 */
#include "accel/sincos.hpp"

#include <cmath>

#if defined(ACCEL_VECTOR_MATH) && defined(__x86_64__)
#include <immintrin.h>

// libmvec's vector-ABI entry points (glibc >= 2.22).  The declarations must be
// seen with the matching instruction set enabled so the vector arguments are
// passed in zmm/ymm registers.
#pragma GCC push_options
#pragma GCC target("avx512f")
extern "C" __m512d _ZGVeN8v_sin(__m512d);
extern "C" __m512d _ZGVeN8v_cos(__m512d);
extern "C" __m512d _ZGVeN8v_exp(__m512d);
extern "C" __m512d _ZGVeN8v_log(__m512d);
extern "C" __m512d _ZGVeN8vv_atan2(__m512d, __m512d);
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);
extern "C" __m256d _ZGVdN4v_log(__m256d);
extern "C" __m256d _ZGVdN4vv_atan2(__m256d, __m256d);
#pragma GCC pop_options
#endif

namespace accel {
namespace {

// x must not overlap s here: x[e] is read again for the cosine after s[e] has been written.
void sincos_scalar(const double* x, double* s, double* c, std::size_t n) noexcept {
  for (std::size_t e = 0; e < n; ++e) {
    s[e] = std::sin(x[e]);
    c[e] = std::cos(x[e]);
  }
}

void exp_scalar(const double* x, double* y, std::size_t n) noexcept {
  for (std::size_t e = 0; e < n; ++e) y[e] = std::exp(x[e]);
}

void log_scalar(const double* x, double* y, std::size_t n) noexcept {
  for (std::size_t e = 0; e < n; ++e) y[e] = std::log(x[e]);
}

void atan2_scalar(const double* y, const double* x, double* angle, std::size_t n) noexcept {
  for (std::size_t e = 0; e < n; ++e) angle[e] = std::atan2(y[e], x[e]);
}

#if defined(ACCEL_VECTOR_MATH) && defined(__x86_64__)

__attribute__((target("avx512f"))) void sincos_avx512(const double* x, double* s, double* c,
                                                      std::size_t n) noexcept {
  std::size_t e = 0;
  for (; e + 8 <= n; e += 8) {
    const __m512d v = _mm512_loadu_pd(x + e);
    _mm512_storeu_pd(s + e, _ZGVeN8v_sin(v));
    _mm512_storeu_pd(c + e, _ZGVeN8v_cos(v));
  }
  // Here n - e is between 1 and 7, so the shift stays in range and the mask is never full. With n
  // = 19 the loop stops at e = 16, three elements remain, and the mask is (1 << 3) - 1 = 7, the
  // lowest three lanes.
  if (e < n) {
    // Masked tail: inactive lanes hold 0, whose sine and cosine are harmless.
    const __mmask8 mask = static_cast<__mmask8>((1u << (n - e)) - 1u);
    // The masked load does not touch memory for inactive lanes, so the vector may extend past the
    // end of x.
    const __m512d v = _mm512_maskz_loadu_pd(mask, x + e);
    _mm512_mask_storeu_pd(s + e, mask, _ZGVeN8v_sin(v));
    _mm512_mask_storeu_pd(c + e, mask, _ZGVeN8v_cos(v));
  }
}

// AVX2 has no masked loads of doubles that every libmvec entry accepts: the
// tail goes through a padded copy, so that every element, wherever it falls
// in the array, takes the same vector function (a scalar tail would round
// differently and make an entry depend on its position).
__attribute__((target("avx2"))) inline __m256d load_tail_avx2(const double* x, std::size_t count,
                                                               double pad) noexcept {
  // The aligned load below requires 32-byte alignment. count must not exceed 4, the size of this
  // buffer; callers pass the 1 to 3 elements left after the full vectors.
  alignas(32) double lanes[4] = {pad, pad, pad, pad};
  for (std::size_t l = 0; l < count; ++l) lanes[l] = x[l];
  return _mm256_load_pd(lanes);
}

// Counterpart of load_tail_avx2: the whole vector goes to a local buffer and only its first count
// lanes reach y, so results computed from padding are dropped and memory past the array stays
// untouched.
__attribute__((target("avx2"))) inline void store_tail_avx2(double* y, __m256d v, std::size_t count) noexcept {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, v);
  for (std::size_t l = 0; l < count; ++l) y[l] = lanes[l];
}

__attribute__((target("avx2"))) void sincos_avx2(const double* x, double* s, double* c,
                                                 std::size_t n) noexcept {
  std::size_t e = 0;
  for (; e + 4 <= n; e += 4) {
    const __m256d v = _mm256_loadu_pd(x + e);
    _mm256_storeu_pd(s + e, _ZGVdN4v_sin(v));
    _mm256_storeu_pd(c + e, _ZGVdN4v_cos(v));
  }
  if (e < n) {
    // For n = 10 the loop ends at e = 8, and this vector holds x[8], x[9], 0, 0.
    const __m256d v = load_tail_avx2(x + e, n - e, 0.0);
    store_tail_avx2(s + e, _ZGVdN4v_sin(v), n - e);
    store_tail_avx2(c + e, _ZGVdN4v_cos(v), n - e);
  }
}

// One-argument functions: full vectors, then a masked (AVX-512) or padded
// (AVX2) tail.  Inactive lanes hold 1, harmless for exp and log.
#define ACCEL_UNARY_AVX512(name, vector_fn)                                                  \
  __attribute__((target("avx512f"))) void name(const double* x, double* y,                 \
                                               std::size_t n) noexcept {                   \
    std::size_t e = 0;                                                                       \
    for (; e + 8 <= n; e += 8) _mm512_storeu_pd(y + e, vector_fn(_mm512_loadu_pd(x + e))); \
    if (e < n) {                                                                             \
      const __mmask8 mask = static_cast<__mmask8>((1u << (n - e)) - 1u);                    \
      const __m512d v = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), mask, x + e);            \
      _mm512_mask_storeu_pd(y + e, mask, vector_fn(v));                                      \
    }                                                                                        \
  }
// The tail relies on load_tail_avx2 and store_tail_avx2 receiving the same count, so the padded
// lanes are exactly those discarded.
#define ACCEL_UNARY_AVX2(name, vector_fn)                                                     \
  __attribute__((target("avx2"))) void name(const double* x, double* y,                    \
                                            std::size_t n) noexcept {                      \
    std::size_t e = 0;                                                                       \
    for (; e + 4 <= n; e += 4) _mm256_storeu_pd(y + e, vector_fn(_mm256_loadu_pd(x + e))); \
    if (e < n) store_tail_avx2(y + e, vector_fn(load_tail_avx2(x + e, n - e, 1.0)), n - e); \
  }
ACCEL_UNARY_AVX512(exp_avx512, _ZGVeN8v_exp)
ACCEL_UNARY_AVX512(log_avx512, _ZGVeN8v_log)
ACCEL_UNARY_AVX2(exp_avx2, _ZGVdN4v_exp)
ACCEL_UNARY_AVX2(log_avx2, _ZGVdN4v_log)
#undef ACCEL_UNARY_AVX512
#undef ACCEL_UNARY_AVX2

__attribute__((target("avx512f"))) void atan2_avx512(const double* y, const double* x,
                                                     double* angle, std::size_t n) noexcept {
  std::size_t e = 0;
  for (; e + 8 <= n; e += 8)
    _mm512_storeu_pd(angle + e, _ZGVeN8vv_atan2(_mm512_loadu_pd(y + e), _mm512_loadu_pd(x + e)));
  if (e < n) {
    const __mmask8 mask = static_cast<__mmask8>((1u << (n - e)) - 1u);
    const __m512d one = _mm512_set1_pd(1.0);
    // Both arguments are padded with 1, so idle lanes evaluate the ordinary point atan2(1, 1), and
    // the mask keeps that value out of angle.
    _mm512_mask_storeu_pd(angle + e, mask,
                          _ZGVeN8vv_atan2(_mm512_mask_loadu_pd(one, mask, y + e),
                                          _mm512_mask_loadu_pd(one, mask, x + e)));
  }
}

__attribute__((target("avx2"))) void atan2_avx2(const double* y, const double* x, double* angle,
                                                std::size_t n) noexcept {
  std::size_t e = 0;
  for (; e + 4 <= n; e += 4)
    _mm256_storeu_pd(angle + e, _ZGVdN4vv_atan2(_mm256_loadu_pd(y + e), _mm256_loadu_pd(x + e)));
  if (e < n)
    store_tail_avx2(angle + e, _ZGVdN4vv_atan2(load_tail_avx2(y + e, n - e, 1.0), load_tail_avx2(x + e, n - e, 1.0)),
                    n - e);
}

#endif

using SincosFn = void (*)(const double*, double*, double*, std::size_t) noexcept;
using UnaryFn = void (*)(const double*, double*, std::size_t) noexcept;
using BinaryFn = void (*)(const double*, const double*, double*, std::size_t) noexcept;

// One consistent set of kernels. choose_variant fills it by position, and exp and log share a
// type, so swapping them in either place would still compile and silently exchange the two
// functions.
struct Variant {
  SincosFn fn;
  UnaryFn exp, log;
  BinaryFn atan2;  // (y, x, angle, n)
  const char* name;
};

Variant choose_variant() noexcept {
#if defined(ACCEL_VECTOR_MATH) && defined(__x86_64__)
  // The selection runs during static initialisation, so the processor feature data is set up
  // explicitly before it is queried.
  __builtin_cpu_init();
  // The wider set is tested first because processors with AVX-512F also report AVX2; the reverse
  // order would never reach the AVX-512 kernels.
  if (__builtin_cpu_supports("avx512f"))
    return {sincos_avx512, exp_avx512, log_avx512, atan2_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2")) return {sincos_avx2, exp_avx2, log_avx2, atan2_avx2, "avx2"};
#endif
  // Used when neither feature is present, and the sole choice when the vector code is not compiled
  // in. Results may differ from the vector kernels in the last digits.
  return {sincos_scalar, exp_scalar, log_scalar, atan2_scalar, "scalar"};
}

// Initialised at run time, so static initialisers in other translation units must not call the
// batch functions: the pointers may still be null then.
const Variant chosen = choose_variant();

}  // namespace

// The arrays need no particular alignment, and n = 0 touches no memory. Field rows pass the phases
// of both segment ends and all quadrature nodes together: 256 sources with 8 nodes give (8 + 2) *
// 256 = 2560 elements in one call.
void sincos_batch(const double* x, double* s, double* c, std::size_t n) noexcept {
  chosen.fn(x, s, c, n);
}

void exp_batch(const double* x, double* y, std::size_t n) noexcept { chosen.exp(x, y, n); }

void log_batch(const double* x, double* y, std::size_t n) noexcept { chosen.log(x, y, n); }

void atan2_batch(const double* y, const double* x, double* angle, std::size_t n) noexcept {
  chosen.atan2(y, x, angle, n);
}

// Returns a string literal, which lives for the whole program and must not be freed.
const char* sincos_variant() noexcept { return chosen.name; }

}  // namespace accel
