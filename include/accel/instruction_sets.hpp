// Per-instruction-set builds of the hot routines, under the switch of the
// vector maths: on x86 with ACCEL_VECTOR_MATH the row routines are compiled
// for AVX-512 and AVX2 besides the baseline and the variant is chosen at load
// time; the scalar reference build and other processors get plain functions.
//
// Floating-point contraction is off for the kernel sources, so each variant
// evaluates the same expressions with the same roundings.
#pragma once

#if defined(ACCEL_VECTOR_MATH) && defined(__x86_64__)
#define ACCEL_ROW_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
// The routines a row calls are forced inline, so that every variant runs them
// in its own instructions; the lambda form goes after the parameter list.
#define ACCEL_PAIR_INLINE [[gnu::always_inline]] inline
#define ACCEL_LAMBDA_INLINE __attribute__((always_inline))
#else
#define ACCEL_ROW_CLONES
#define ACCEL_PAIR_INLINE inline
#define ACCEL_LAMBDA_INLINE
#endif
