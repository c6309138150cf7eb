// B-spline segment moments: polynomial moments of the free-space Green's
// function exp(-jkR)/(4 pi R) between pairs of straight wire segments, with
// the thin-wire reduced distance R = sqrt(|x - x'|^2 + a^2).
//
// Moment tensors are complex with axes (p, q, i, j): p is the power of the
// local coordinate on the observer segment i, q on the source segment j; a
// wavenumber sweep puts the wavenumber axis first.
//
// The detail namespace holds the pair conventions shared by every kernel that
// (re)computes pair moments: per-set node tables, and per pair the reduced
// distance table R[a*n_qp + b], the weight table (slot p*(D+1) + q), the
// kernel table through sincos_batch, and the contraction.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "accel/complex.hpp"
#include "accel/frame.hpp"
#include "accel/instruction_sets.hpp"
#include "accel/sincos.hpp"

namespace accel {

// Capacity of the per-pair tables: at most 8 quadrature nodes per segment.
inline constexpr int max_nodes_per_segment = 8;
inline constexpr int max_node_pairs = max_nodes_per_segment * max_nodes_per_segment;
// Largest number of powers (degree + 1) the streaming regular-part kernel takes.
inline constexpr int max_reg_powers = 8;

namespace detail {

// Number of (p, q) slots of a degree-D moment.
template <int D>
inline constexpr int moment_slots = (D + 1) * (D + 1);

// Partial sums per contraction: the node-pair tables are padded with zeros to
// a multiple of this, so every pass is a fixed-width vectorisable loop and the
// summation order does not depend on the machine or the thread.
inline constexpr int contraction_lanes = 8;

constexpr int padded_pairs(int n_pairs) noexcept {
  return (n_pairs + contraction_lanes - 1) / contraction_lanes * contraction_lanes;
}

// Per-set tables of a segment set, built once per call on the calling thread.
// Node points are stored per segment as three coordinate rows, so the distance
// loop over source nodes reads contiguous memory.
struct SegmentNodes {
  int n_qp = 0;
  std::vector<double> length;  // h_n
  std::vector<double> points;  // x_n(t_a): coordinate c at (n*3 + c)*n_qp + a
  std::vector<double> weight;  // measure weight h_n w_a at n*n_qp + a
  std::vector<double> coord;   // local coordinate u_a = h_n t_a at n*n_qp + a

  const double* node_points(std::int64_t n) const noexcept { return points.data() + n * 3 * n_qp; }
  const double* node_weights(std::int64_t n) const noexcept { return weight.data() + n * n_qp; }
  const double* node_coords(std::int64_t n) const noexcept { return coord.data() + n * n_qp; }
};

// Lengths h = |r - l| and node points x(t) = t*r + (l - t*l) of every segment.
inline SegmentNodes segment_nodes(CView<double, 2> seg_l, CView<double, 2> seg_r,
                                  CView<double, 1> gl_t, CView<double, 1> gl_w) {
  SegmentNodes set;
  const std::int64_t n_seg = seg_l.extent(0);
  const int n_qp = static_cast<int>(gl_t.extent(0));
  set.n_qp = n_qp;
  set.length.resize(static_cast<std::size_t>(n_seg));
  set.points.resize(static_cast<std::size_t>(n_seg * 3 * n_qp));
  set.weight.resize(static_cast<std::size_t>(n_seg * n_qp));
  set.coord.resize(static_cast<std::size_t>(n_seg * n_qp));
  for (std::int64_t n = 0; n < n_seg; ++n) {
    const double l[3] = {seg_l(n, 0), seg_l(n, 1), seg_l(n, 2)};
    const double r[3] = {seg_r(n, 0), seg_r(n, 1), seg_r(n, 2)};
    const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
    const double h = std::sqrt(dx * dx + dy * dy + dz * dz);
    set.length[static_cast<std::size_t>(n)] = h;
    for (int a = 0; a < n_qp; ++a) {
      const double t = gl_t(a);
      for (int c = 0; c < 3; ++c)
        set.points[static_cast<std::size_t>((n * 3 + c) * n_qp + a)] = t * r[c] + (l[c] - t * l[c]);
      set.weight[static_cast<std::size_t>(n * n_qp + a)] = h * gl_w(a);
      set.coord[static_cast<std::size_t>(n * n_qp + a)] = h * t;
    }
  }
  return set;
}

// R[a*n_qp + b] = sqrt(a^2 + |x_a - x'_b|^2) (observer node a, source node b)
// and inv_r = 1/(4 pi R); both padded with zeros to the lane width.
ACCEL_PAIR_INLINE void reduced_distance_table(const double* obs_points, const double* src_points, int n_qp,
                                   double a_squared, double* r, double* inv_r) noexcept {
  const double* sx = src_points;
  const double* sy = src_points + n_qp;
  const double* sz = src_points + 2 * n_qp;
  for (int a = 0; a < n_qp; ++a) {
    const double ox = obs_points[a], oy = obs_points[n_qp + a], oz = obs_points[2 * n_qp + a];
    for (int b = 0; b < n_qp; ++b) {
      const double dx = ox - sx[b], dy = oy - sy[b], dz = oz - sz[b];
      r[a * n_qp + b] = std::sqrt(a_squared + (dx * dx + dy * dy + dz * dz));
    }
  }
  const int n_pairs = n_qp * n_qp;
  for (int e = 0; e < n_pairs; ++e) inv_r[e] = inv_four_pi / r[e];
  for (int e = n_pairs; e < padded_pairs(n_pairs); ++e) {
    r[e] = 0.0;
    inv_r[e] = 0.0;
  }
}

// Weight table of a pair, slot p*(D+1) + q at slot*max_node_pairs:
// W[a*n_qp + b] = (h_i w_a u_a^p)(h_j w_b u'_b^q), the outer product of the
// weight-folded powers of the two segments; zero in the padding.
template <int D>
ACCEL_PAIR_INLINE void weight_table(const double* obs_weight, const double* obs_coord, const double* src_weight,
                         const double* src_coord, int n_qp, double* weight) noexcept {
  double obs_power[D + 1][max_nodes_per_segment];
  double src_power[D + 1][max_nodes_per_segment];
  for (int a = 0; a < n_qp; ++a) {
    obs_power[0][a] = obs_weight[a];
    src_power[0][a] = src_weight[a];
    for (int p = 1; p <= D; ++p) {
      obs_power[p][a] = obs_power[p - 1][a] * obs_coord[a];
      src_power[p][a] = src_power[p - 1][a] * src_coord[a];
    }
  }
  const int n_pairs = n_qp * n_qp;
  for (int p = 0; p <= D; ++p)
    for (int q = 0; q <= D; ++q) {
      double* w = weight + (p * (D + 1) + q) * max_node_pairs;
      for (int a = 0; a < n_qp; ++a)
        for (int b = 0; b < n_qp; ++b) w[a * n_qp + b] = obs_power[p][a] * src_power[q][b];
      for (int e = n_pairs; e < padded_pairs(n_pairs); ++e) w[e] = 0.0;
    }
}

// Stride of one wavenumber's phase table: a whole number of four-wide vectors,
// so the vector sine/cosine computes every phase in a full or masked vector
// (never a scalar tail).  A phase's sine and cosine then do not depend on its
// position in the batch: a sweep slice equals the single-wavenumber result
// bit for bit, and so do repeated wavenumbers.
constexpr int phase_stride(int n_pairs) noexcept { return (n_pairs + 3) / 4 * 4; }

// Phases -(k R) of one wavenumber, zero-padded to phase_stride(n_pairs).
ACCEL_PAIR_INLINE void phase_table(const double* r, double k, int n_pairs, double* phase) noexcept {
  for (int e = 0; e < n_pairs; ++e) phase[e] = -(k * r[e]);
  for (int e = n_pairs; e < phase_stride(n_pairs); ++e) phase[e] = 0.0;
}

// Kernel table from the sines and cosines of the phases:
// Re G = cos(-kR)/(4 pi R), Im G = sin(-kR)/(4 pi R), zero in the padding.
ACCEL_PAIR_INLINE void green_table(const double* inv_r, const double* sine, const double* cosine, int n_pairs,
                        double* g_re, double* g_im) noexcept {
  for (int e = 0; e < n_pairs; ++e) {
    g_re[e] = inv_r[e] * cosine[e];
    g_im[e] = inv_r[e] * sine[e];
  }
  for (int e = n_pairs; e < padded_pairs(n_pairs); ++e) {
    g_re[e] = 0.0;
    g_im[e] = 0.0;
  }
}

// J[slot] = sum_e W[slot][e] G[e], real and imaginary parts apart; the sums
// run over contraction_lanes partial sums reduced in a fixed tree order.
template <int D>
ACCEL_PAIR_INLINE void contract(const double* weight, const double* g_re, const double* g_im, int n_pairs,
                     cdouble* moments) noexcept {
  const int padded = padded_pairs(n_pairs);
  for (int slot = 0; slot < moment_slots<D>; ++slot) {
    const double* w = weight + slot * max_node_pairs;
    double acc_re[contraction_lanes] = {};
    double acc_im[contraction_lanes] = {};
    for (int e = 0; e < padded; e += contraction_lanes)
      for (int l = 0; l < contraction_lanes; ++l) {
        acc_re[l] += w[e + l] * g_re[e + l];
        acc_im[l] += w[e + l] * g_im[e + l];
      }
    const double re = ((acc_re[0] + acc_re[1]) + (acc_re[2] + acc_re[3])) +
                      ((acc_re[4] + acc_re[5]) + (acc_re[6] + acc_re[7]));
    const double im = ((acc_im[0] + acc_im[1]) + (acc_im[2] + acc_im[3])) +
                      ((acc_im[4] + acc_im[5]) + (acc_im[6] + acc_im[7]));
    moments[slot] = cdouble(re, im);
  }
}

// Per-pair tables of a moment kernel, fixed capacity, on the thread's stack.
template <int D>
struct PairTables {
  alignas(64) double r[max_node_pairs];
  alignas(64) double inv_r[max_node_pairs];
  alignas(64) double weight[moment_slots<D> * max_node_pairs];
  alignas(64) double g_re[max_node_pairs];
  alignas(64) double g_im[max_node_pairs];
};

// The geometry of pair (i, j) that does not depend on the wavenumber.
// n_qp is the sets' node count, passed in so that a caller may make it a
// compile-time constant.
template <int D>
ACCEL_PAIR_INLINE void pair_geometry(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                     std::int64_t j, int n_qp, double a_squared,
                                     PairTables<D>& t) noexcept {
  reduced_distance_table(obs.node_points(i), src.node_points(j), n_qp, a_squared, t.r, t.inv_r);
  weight_table<D>(obs.node_weights(i), obs.node_coords(i), src.node_weights(j), src.node_coords(j),
                  n_qp, t.weight);
}

// Destination of one row of pair moments: moment (p, q) of source j at byte
// offset p*p_stride + q*q_stride + j*j_stride from base (a slice of a moment
// tensor, or a pair table with the slots innermost).
struct MomentRowOut {
  char* base;
  std::int64_t p_stride;
  std::int64_t q_stride;
  std::int64_t j_stride;

  cdouble& at(int p, int q, std::int64_t j) const noexcept {
    return *reinterpret_cast<cdouble*>(base + p * p_stride + q * q_stride + j * j_stride);
  }
};

// Full-kernel moments of observer segment i of obs against the segments
// j_begin <= j < j_end of src in order, with the per-pair steps above (the
// row of full_moments).  obs and src must share one rule with n_qp <= 8.
template <int D>
void full_moment_row(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                     std::int64_t j_begin, std::int64_t j_end, double a_squared, double k,
                     MomentRowOut out) noexcept;

}  // namespace detail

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
