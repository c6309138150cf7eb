// B-spline segment moments: polynomial moments of the free-space Green's
// function exp(-jkR)/(4 pi R) between pairs of straight wire segments, with
// the thin-wire reduced distance R = sqrt(|x - x'|^2 + a^2).
//
// Moment tensors are complex with axes (p, q, i, j): p is the power of the
// local coordinate on the observer segment i, q on the source segment j; a
// wavenumber sweep puts the wavenumber axis first.
#pragma once

#include <complex>
#include <cstdint>

#include "accel/frame.hpp"

namespace accel {

using cdouble = std::complex<double>;

// Capacity of the per-pair tables: at most 8 quadrature nodes per segment.
inline constexpr int max_nodes_per_segment = 8;
inline constexpr int max_node_pairs = max_nodes_per_segment * max_nodes_per_segment;
// Largest number of powers (degree + 1) the streaming regular-part kernel takes.
inline constexpr int max_reg_powers = 8;

// Moments of the regular part (exp(-jkR) - 1)/(4 pi R) over all segment pairs
// of one edge, for every wavenumber of k_array, from the caller's node-pair
// distance table R (N*n_qp, N*n_qp) and weight-folded powers
// wu_pow (n_d, N, n_qp).  Fills J (n_k, n_d, n_d, N, N).
// Preconditions (checked by the caller): R matches wu_pow, n_d <= 8, n_qp <= 8.
void reg_moments_swept(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                       View<cdouble, 5> J);

}  // namespace accel
