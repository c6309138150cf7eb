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
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
#pragma GCC pop_options
#endif

namespace accel {
namespace {

void sincos_scalar(const double* x, double* s, double* c, std::size_t n) noexcept {
  for (std::size_t e = 0; e < n; ++e) {
    s[e] = std::sin(x[e]);
    c[e] = std::cos(x[e]);
  }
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
  if (e < n) {
    // Masked tail: inactive lanes hold 0, whose sine and cosine are harmless.
    const __mmask8 mask = static_cast<__mmask8>((1u << (n - e)) - 1u);
    const __m512d v = _mm512_maskz_loadu_pd(mask, x + e);
    _mm512_mask_storeu_pd(s + e, mask, _ZGVeN8v_sin(v));
    _mm512_mask_storeu_pd(c + e, mask, _ZGVeN8v_cos(v));
  }
}

__attribute__((target("avx2"))) void sincos_avx2(const double* x, double* s, double* c,
                                                 std::size_t n) noexcept {
  std::size_t e = 0;
  for (; e + 4 <= n; e += 4) {
    const __m256d v = _mm256_loadu_pd(x + e);
    _mm256_storeu_pd(s + e, _ZGVdN4v_sin(v));
    _mm256_storeu_pd(c + e, _ZGVdN4v_cos(v));
  }
  if (e < n) sincos_scalar(x + e, s + e, c + e, n - e);
}

#endif

using SincosFn = void (*)(const double*, double*, double*, std::size_t) noexcept;

struct Variant {
  SincosFn fn;
  const char* name;
};

Variant choose_variant() noexcept {
#if defined(ACCEL_VECTOR_MATH) && defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {sincos_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2")) return {sincos_avx2, "avx2"};
#endif
  return {sincos_scalar, "scalar"};
}

const Variant chosen = choose_variant();

}  // namespace

void sincos_batch(const double* x, double* s, double* c, std::size_t n) noexcept {
  chosen.fn(x, s, c, n);
}

const char* sincos_variant() noexcept { return chosen.name; }

}  // namespace accel
