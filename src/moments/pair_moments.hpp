// Pair moments of one segment against a run of segments of the other set, in
// lane groups: eight consecutive segments of the run side by side, so that
// every per-pair step is a loop over eight lanes whatever the rule size
// (n_qp = 2 fills the vectors as well as n_qp = 8), and the phases of several
// groups, or of one group at several wavenumbers, share one sine/cosine call.
// The run is a row (one observer, consecutive sources) or a column (one
// source, consecutive observers): a thin block fills its lanes along its long
// side either way.
//
// Per lane (one segment pair (i, j)), with measure weights m_a = h_i w_a,
// m_b = h_j w_b and local coordinates u_a, u_b:
//   G[a][b]  = m_a m_b exp(-jk R_ab) / (4 pi R_ab)
//   K[p][b]  = sum_a u_a^p G[a][b]              (a in order)
//   J[p][q]  = sum_b u_b^q K[p][b]              (b in order)
// which is the product rule sum_{a,b} m_a u_a^p m_b u_b^q exp(-jk R_ab) /
// (4 pi R_ab) contracted one segment at a time: D (n_qp + D+1) products per
// source node instead of (D+1)^2 n_qp, the weights riding in G so that the
// zeroth powers take none (m_a m_b is one product whichever side the lanes
// run along).  Every lane runs the same operations in the same order, in rows
// and columns alike (a scalar broadcast into the lanes is exact), and the
// sine/cosine of a phase does not depend on its position in the batch, so a
// pair's moments do not depend on its group, its batch, the direction of its
// run or the wavenumbers beside it: rows and columns split anywhere, sweeps
// and single calls agree bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "accel/instruction_sets.hpp"
#include "accel/moments.hpp"
#include "accel/sincos.hpp"

namespace accel::detail {

// Source segments per lane group.
inline constexpr int pair_lanes = 8;
// Node pairs per sine/cosine call (a whole number of groups of the largest rule).
inline constexpr int batch_node_pairs = 512;

// One value per lane.  Arithmetic on it is lane-wise IEEE arithmetic, so the
// register allocation of the contraction does not hang on the vectoriser's
// choices for each rule size; a narrower instruction set splits it.
typedef double LaneVector __attribute__((vector_size(pair_lanes * sizeof(double))));

// The same type at any address (a table row starting at any segment).
typedef double UnalignedLanes
    __attribute__((vector_size(pair_lanes * sizeof(double)), aligned(sizeof(double)), may_alias));

ACCEL_PAIR_INLINE const UnalignedLanes& lanes_at(const double* address) noexcept {
  return *reinterpret_cast<const UnalignedLanes*>(address);
}

// Moments of the active lanes, complex element l at base + l*j_stride: as
// two interleaved vectors when the lanes are whole and contiguous (the
// tensors), element by element otherwise (a pair table, a row's last group).
ACCEL_PAIR_INLINE void store_lanes(char* base, std::int64_t j_stride, int active,
                                   const LaneVector& re, const LaneVector& im) noexcept {
  if (active == pair_lanes && j_stride == 2 * static_cast<std::int64_t>(sizeof(double))) {
    typedef std::int64_t LaneIndex __attribute__((vector_size(pair_lanes * sizeof(double))));
    const LaneVector low = __builtin_shuffle(re, im, LaneIndex{0, 8, 1, 9, 2, 10, 3, 11});
    const LaneVector high = __builtin_shuffle(re, im, LaneIndex{4, 12, 5, 13, 6, 14, 7, 15});
    std::memcpy(base, &low, sizeof low);
    std::memcpy(base + sizeof low, &high, sizeof high);
    return;
  }
  for (int l = 0; l < active; ++l) {
    const double pair[2] = {re[l], im[l]};
    std::memcpy(base + l * j_stride, pair, sizeof pair);
  }
}

// Which side of the segment pairs of a run lies along the lanes.
enum class LaneSide {
  sources,    // a row: one observer against consecutive sources
  observers,  // a column: consecutive observers against one source
};

template <int D, int NQP>
struct PairBlockScratch {
  static constexpr int group_values = NQP * NQP * pair_lanes;
  static constexpr int groups = batch_node_pairs / group_values;
  alignas(64) double r[batch_node_pairs];
  alignas(64) double scale[batch_node_pairs];  // m_a m_b / (4 pi R)
  alignas(64) double phase[batch_node_pairs];
  alignas(64) double sine[batch_node_pairs];
  alignas(64) double cosine[batch_node_pairs];
  LaneVector lane_power[groups][D + 1][NQP];  // u_n^q, q >= 1
};

// Pair moments of segment `fixed` of fixed_set against the segments
// lane_begin <= l < lane_end of lane_set at every wavenumber of k: with
// Lanes == sources the fixed segment is the observer and the run its sources,
// with Lanes == observers the fixed segment is the source.  store(c, p, q, l,
// active, re, im) receives moment (p, q) at wavenumber c of the pairs with run
// segments l + m, m < active, in lane m of re, im.  NQP >= 1 is the sets' node
// count.
template <int D, int NQP, LaneSide Lanes, class Store>
ACCEL_PAIR_INLINE void pair_moment_run(const pair_moments::SegmentNodes& fixed_set, std::int64_t fixed,
                                       const pair_moments::SegmentNodes& lane_set, std::int64_t lane_begin,
                                       std::int64_t lane_end, double a_squared, CView<double, 1> k,
                                       PairBlockScratch<D, NQP>& s, Store&& store) noexcept {
  constexpr int L = pair_lanes;
  constexpr bool along_sources = Lanes == LaneSide::sources;
  constexpr int group_values = PairBlockScratch<D, NQP>::group_values;
  constexpr int block_groups = PairBlockScratch<D, NQP>::groups;
  const std::int64_t n_k = k.extent(0);
  const std::int64_t fixed_stride = fixed_set.row_stride, lane_stride = lane_set.row_stride;
  const double k_first = n_k > 0 ? k(0) : 0.0;

  double fx[NQP], fy[NQP], fz[NQP], fixed_weight[NQP], fixed_power[D + 1][NQP];
  for (int f = 0; f < NQP; ++f) {
    const std::int64_t e = f * fixed_stride + fixed;
    fx[f] = fixed_set.x[e];
    fy[f] = fixed_set.y[e];
    fz[f] = fixed_set.z[e];
    fixed_weight[f] = fixed_set.weight[e];
    fixed_power[0][f] = 1.0;
    for (int p = 1; p <= D; ++p) fixed_power[p][f] = fixed_power[p - 1][f] * fixed_set.coord[e];
  }

  for (std::int64_t l0 = lane_begin; l0 < lane_end; l0 += block_groups * L) {
    const int n_groups =
        static_cast<int>(std::min<std::int64_t>(block_groups, (lane_end - l0 + L - 1) / L));
    for (int g = 0; g < n_groups; ++g) {
      const std::int64_t first = l0 + g * L;
      double* const r = s.r + g * group_values;
      double* const scale = s.scale + g * group_values;
      double* const phase = s.phase + g * group_values;
      for (int n = 0; n < NQP; ++n) {
        const std::int64_t e = n * lane_stride + first;
        const LaneVector lx = lanes_at(&lane_set.x[e]), ly = lanes_at(&lane_set.y[e]),
                         lz = lanes_at(&lane_set.z[e]), lane_weight = lanes_at(&lane_set.weight[e]);
        for (int f = 0; f < NQP; ++f) {
          // Observer node a minus source node b, at slot (a, b).
          LaneVector dx, dy, dz;
          int slot;
          if constexpr (along_sources) {
            dx = fx[f] - lx, dy = fy[f] - ly, dz = fz[f] - lz;
            slot = f * NQP + n;
          } else {
            dx = lx - fx[f], dy = ly - fy[f], dz = lz - fz[f];
            slot = n * NQP + f;
          }
          const LaneVector d2 = a_squared + (dx * dx + dy * dy + dz * dz);
          // R, m_a m_b / (4 pi R) and the first wavenumber's phase while d2
          // is in registers: one pass over the tables fewer.
          LaneVector distance;
          for (int l = 0; l < L; ++l) distance[l] = std::sqrt(d2[l]);
          const LaneVector pair_scale = (fixed_weight[f] * lane_weight) * (inv_four_pi / distance);
          const LaneVector first_phase = -(k_first * distance);
          std::memcpy(r + slot * L, &distance, sizeof distance);
          std::memcpy(scale + slot * L, &pair_scale, sizeof pair_scale);
          std::memcpy(phase + slot * L, &first_phase, sizeof first_phase);
        }
        const LaneVector u = lanes_at(&lane_set.coord[e]);
        s.lane_power[g][1][n] = u;
        for (int q = 2; q <= D; ++q) s.lane_power[g][q][n] = s.lane_power[g][q - 1][n] * u;
      }
    }
    const int values = n_groups * group_values;
    for (std::int64_t c = 0; c < n_k; ++c) {
      if (c > 0) {
        const double kc = k(c);
        for (int e = 0; e < values; ++e) s.phase[e] = -(kc * s.r[e]);
      }
      sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(values));
      for (int g = 0; g < n_groups; ++g) {
        const double* scale = s.scale + g * group_values;
        const double* sine = s.sine + g * group_values;
        const double* cosine = s.cosine + g * group_values;
        // u_a^p and u_b^q, p, q >= 1: a scalar on the fixed side, lanes on the other.
        const auto obs_power = [&](int p, int a) ACCEL_LAMBDA_INLINE -> decltype(auto) {
          if constexpr (along_sources) return (fixed_power[p][a]);
          else return (s.lane_power[g][p][a]);
        };
        const auto src_power = [&](int q, int b) ACCEL_LAMBDA_INLINE -> decltype(auto) {
          if constexpr (along_sources) return (s.lane_power[g][q][b]);
          else return (fixed_power[q][b]);
        };
        LaneVector j_re[D + 1][D + 1] = {}, j_im[D + 1][D + 1] = {};
        for (int b = 0; b < NQP; ++b) {
          LaneVector k_re[D + 1] = {}, k_im[D + 1] = {};
          for (int a = 0; a < NQP; ++a) {
            const int e = (a * NQP + b) * L;
            // G = m_a m_b (cos(-kR) + j sin(-kR)) / (4 pi R)
            const LaneVector m = lanes_at(scale + e);
            const LaneVector g_re = m * lanes_at(cosine + e);
            const LaneVector g_im = m * lanes_at(sine + e);
            k_re[0] += g_re;
            k_im[0] += g_im;
            for (int p = 1; p <= D; ++p) {
              k_re[p] += obs_power(p, a) * g_re;
              k_im[p] += obs_power(p, a) * g_im;
            }
          }
          for (int p = 0; p <= D; ++p) {
            j_re[p][0] += k_re[p];
            j_im[p][0] += k_im[p];
          }
          for (int q = 1; q <= D; ++q) {
            const auto& w = src_power(q, b);
            for (int p = 0; p <= D; ++p) {
              j_re[p][q] += w * k_re[p];
              j_im[p][q] += w * k_im[p];
            }
          }
        }
        const std::int64_t first = l0 + g * L;
        const int active = static_cast<int>(std::min<std::int64_t>(L, lane_end - first));
        for (int p = 0; p <= D; ++p)
          for (int q = 0; q <= D; ++q) store(c, p, q, first, active, j_re[p][q], j_im[p][q]);
      }
    }
  }
}

}  // namespace accel::detail
