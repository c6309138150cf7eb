// B-spline segment moments: polynomial moments of the free-space Green's
// function exp(-jkR)/(4 pi R) between pairs of straight wire segments, with
// the thin-wire reduced distance R = sqrt(|x - x'|^2 + a^2).
//
// Moment tensors are complex with axes (p, q, i, j): p is the power of the
// local coordinate on the observer segment i, q on the source segment j; a
// wavenumber sweep puts the wavenumber axis first.
//
// The pair_moments namespace is the contract with the kernels that integrate
// pair moments on the fly (the fused off-edge blocks): the node tables of a
// segment set and one row (or column) of pair moments.  How a row is computed is private
// to the moment sources.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "accel/complex.hpp"
#include "accel/frame.hpp"

namespace accel {

// Capacity of the per-pair tables: at most 8 quadrature nodes per segment.
inline constexpr int max_nodes_per_segment = 8;
inline constexpr int max_node_pairs = max_nodes_per_segment * max_nodes_per_segment;
// Largest number of powers (degree + 1) the streaming regular-part kernel takes.
inline constexpr int max_reg_powers = 8;

namespace pair_moments {

// Number of (p, q) slots of a degree-D moment.
template <int D>
inline constexpr int moment_slots = (D + 1) * (D + 1);

// Node tables of a segment set, built once per call on the calling thread,
// node-major: row a holds node a of every segment (element a*row_stride + n),
// so that consecutive source segments sit in consecutive vector lanes.  Each
// row runs on past the last segment with copies of it, so that a lane group
// hanging over the end of the set reads finite values.
struct SegmentNodes {
  int n_qp = 0;
  std::int64_t row_stride = 0;
  std::vector<double> length;   // h_n, one per segment
  std::vector<double> x, y, z;  // node points x_n(t_a) = t_a r + (l - t_a l)
  std::vector<double> weight;   // measure weight h_n w_a
  std::vector<double> coord;    // local coordinate u_a = h_n t_a

  std::int64_t count() const noexcept { return static_cast<std::int64_t>(length.size()); }
};

// Lengths |r - l| and node tables of the segments (seg_l[n], seg_r[n]) under
// the rule (gl_t, gl_w) on [0, 1].
SegmentNodes segment_nodes(CView<double, 2> seg_l, CView<double, 2> seg_r, CView<double, 1> gl_t,
                           CView<double, 1> gl_w);

// Destination of one run of pair moments: moment (p, q) of the run's pair l
// at byte offset p*p_stride + q*q_stride + l*pair_stride from base (a slice of
// a moment tensor, or a pair table with the slots innermost); l numbers the
// sources of a row, the observers of a column.
struct MomentRunOut {
  char* base;
  std::int64_t p_stride;
  std::int64_t q_stride;
  std::int64_t pair_stride;

  cdouble& at(int p, int q, std::int64_t l) const noexcept {
    return *reinterpret_cast<cdouble*>(base + p * p_stride + q * q_stride + l * pair_stride);
  }
};

// Full-kernel moments of observer segment i of obs against the segments
// j_begin <= j < j_end of src (the row of full_moments, bit for bit).  obs and
// src must share one rule with n_qp <= 8.
template <int D>
void full_moment_row(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                     std::int64_t j_begin, std::int64_t j_end, double a_squared, double k,
                     MomentRunOut out) noexcept;

// The same moments by columns: observers i_begin <= i < i_end against source
// segment j, pair i at out.at(p, q, i).  Bit for bit the entries of the rows.
template <int D>
void full_moment_column(const SegmentNodes& obs, std::int64_t i_begin, std::int64_t i_end,
                        const SegmentNodes& src, std::int64_t j, double a_squared, double k,
                        MomentRunOut out) noexcept;

}  // namespace pair_moments

// Moments of the regular part (exp(-jkR) - 1)/(4 pi R) over all segment pairs
// of one edge, for every wavenumber of k_array, from the caller's node-pair
// distance table R (N*n_qp, N*n_qp) and weight-folded powers
// wu_pow (n_d, N, n_qp).  Fills J (n_k, n_d, n_d, N, N).
// Preconditions (checked by the caller): R matches wu_pow, n_d <= 8, n_qp <= 8.
void reg_moments_swept(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                       View<cdouble, 5> J);

// Full-kernel moments exp(-jkR)/(4 pi R) between every segment i of the first
// set and every segment j of the second, by the product rule (gl_t, gl_w) on
// [0, 1].  Fills J (D+1, D+1, N_i, N_j).
// Preconditions (checked by the caller): end-point arrays (N, 3) with matching
// N per set, gl_t and gl_w of one length n_qp <= 8, J of the right shape.
template <int D>
void full_moments(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i, CView<double, 2> seg_l_j,
                  CView<double, 2> seg_r_j, double a_squared, double k, CView<double, 1> gl_t,
                  CView<double, 1> gl_w, View<cdouble, 4> J);

// The same for every wavenumber of k_array: J (n_k, D+1, D+1, N_i, N_j).  Each
// pair's distances, 1/(4 pi R) and weights are built once for all wavenumbers.
template <int D>
void full_moments_swept(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i,
                        CView<double, 2> seg_l_j, CView<double, 2> seg_r_j, double a_squared,
                        CView<double, 1> k_array, CView<double, 1> gl_t, CView<double, 1> gl_w,
                        View<cdouble, 5> J);

// Static moments (1/(4 pi)) F_pq(j - i) of one straight edge of N segments of
// length h and wire radius a, F_pq(m) = int_0^h int_0^h u^p u'^q
// / sqrt((m h + u' - u)^2 + a^2) du du'.  Fills J (D+1, D+1, N, N), D <= 2.
void static_moments_uniform(double h, double a, int max_d, View<double, 4> J);

}  // namespace accel
