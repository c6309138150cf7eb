// Pair moments of one observer segment against a run of source segments, in
// lane groups: eight consecutive sources side by side, so that every per-pair
// step is a loop over eight lanes whatever the rule size (n_qp = 2 fills the
// vectors as well as n_qp = 8), and the phases of several groups, or of one
// group at several wavenumbers, share one sine/cosine call.
//
// Per lane (one segment pair (i, j)), with W_i[p][a] = h_i w_a u_a^p and
// W_j[q][b] likewise:
//   G[a][b]  = exp(-jk R_ab) / (4 pi R_ab)
//   K[p][b]  = sum_a W_i[p][a] G[a][b]          (a in order)
//   J[p][q]  = sum_b W_j[q][b] K[p][b]          (b in order)
// which is the product rule sum_{a,b} W_i[p][a] W_j[q][b] G[a][b] contracted
// one segment at a time: (D+1)(n_qp + D+1) products per node pair instead of
// (D+1)^2.  Every lane runs the same operations in the same order and the
// sine/cosine of a phase does not depend on its position in the batch, so a
// pair's moments do not depend on its group, its batch or the wavenumbers
// beside it: rows split anywhere, sweeps and single calls agree bit for bit.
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

template <int D, int NQP>
struct PairBlockScratch {
  static constexpr int group_values = NQP * NQP * pair_lanes;
  static constexpr int groups = batch_node_pairs / group_values;
  alignas(64) double r[batch_node_pairs];
  alignas(64) double inv_r[batch_node_pairs];
  alignas(64) double phase[batch_node_pairs];
  alignas(64) double sine[batch_node_pairs];
  alignas(64) double cosine[batch_node_pairs];
  LaneVector src_power[groups][D + 1][NQP];  // W_j[q][b] of the group's lanes
};

// Pair moments of observer i against sources j_begin <= j < j_end at every
// wavenumber of k; store(c, p, q, j, active, re, im) receives moment (p, q)
// at wavenumber c of the pairs (i, j + l), l < active, in lane l of re, im.  NQP >= 1 is the sets' node count.
template <int D, int NQP, class Store>
ACCEL_PAIR_INLINE void pair_moment_row(const pair_moments::SegmentNodes& obs, std::int64_t i,
                                       const pair_moments::SegmentNodes& src, std::int64_t j_begin,
                                       std::int64_t j_end, double a_squared, CView<double, 1> k,
                                       PairBlockScratch<D, NQP>& s, Store&& store) noexcept {
  constexpr int L = pair_lanes;
  constexpr int group_values = PairBlockScratch<D, NQP>::group_values;
  constexpr int block_groups = PairBlockScratch<D, NQP>::groups;
  const std::int64_t n_k = k.extent(0);
  const std::int64_t obs_stride = obs.row_stride, src_stride = src.row_stride;

  double ox[NQP], oy[NQP], oz[NQP], obs_power[D + 1][NQP];
  for (int a = 0; a < NQP; ++a) {
    const std::int64_t e = a * obs_stride + i;
    ox[a] = obs.x[e];
    oy[a] = obs.y[e];
    oz[a] = obs.z[e];
    obs_power[0][a] = obs.weight[e];
    for (int p = 1; p <= D; ++p) obs_power[p][a] = obs_power[p - 1][a] * obs.coord[e];
  }

  for (std::int64_t j0 = j_begin; j0 < j_end; j0 += block_groups * L) {
    const int n_groups =
        static_cast<int>(std::min<std::int64_t>(block_groups, (j_end - j0 + L - 1) / L));
    for (int g = 0; g < n_groups; ++g) {
      const std::int64_t first = j0 + g * L;
      double* r_squared = s.r + g * group_values;
      for (int b = 0; b < NQP; ++b) {
        const std::int64_t e = b * src_stride + first;
        const LaneVector sx = lanes_at(&src.x[e]), sy = lanes_at(&src.y[e]),
                         sz = lanes_at(&src.z[e]);
        for (int a = 0; a < NQP; ++a) {
          const LaneVector dx = ox[a] - sx, dy = oy[a] - sy, dz = oz[a] - sz;
          const LaneVector d2 = a_squared + (dx * dx + dy * dy + dz * dz);
          std::memcpy(r_squared + (a * NQP + b) * L, &d2, sizeof d2);
        }
        const LaneVector u = lanes_at(&src.coord[e]);
        s.src_power[g][0][b] = lanes_at(&src.weight[e]);
        for (int q = 1; q <= D; ++q) s.src_power[g][q][b] = s.src_power[g][q - 1][b] * u;
      }
    }
    const int values = n_groups * group_values;
    for (int e = 0; e < values; ++e) {
      s.r[e] = std::sqrt(s.r[e]);
      s.inv_r[e] = inv_four_pi / s.r[e];
    }

    for (std::int64_t c = 0; c < n_k; ++c) {
      const double kc = k(c);
      for (int e = 0; e < values; ++e) s.phase[e] = -(kc * s.r[e]);
      sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(values));
      for (int g = 0; g < n_groups; ++g) {
        const double* inv_r = s.inv_r + g * group_values;
        const double* sine = s.sine + g * group_values;
        const double* cosine = s.cosine + g * group_values;
        LaneVector j_re[D + 1][D + 1] = {}, j_im[D + 1][D + 1] = {};
        for (int b = 0; b < NQP; ++b) {
          LaneVector k_re[D + 1] = {}, k_im[D + 1] = {};
          for (int a = 0; a < NQP; ++a) {
            const int e = (a * NQP + b) * L;
            // G = (cos(-kR) + j sin(-kR)) / (4 pi R)
            const LaneVector inv = lanes_at(inv_r + e);
            const LaneVector g_re = inv * lanes_at(cosine + e);
            const LaneVector g_im = inv * lanes_at(sine + e);
            for (int p = 0; p <= D; ++p) {
              k_re[p] += obs_power[p][a] * g_re;
              k_im[p] += obs_power[p][a] * g_im;
            }
          }
          for (int q = 0; q <= D; ++q) {
            const LaneVector w = s.src_power[g][q][b];
            for (int p = 0; p <= D; ++p) {
              j_re[p][q] += w * k_re[p];
              j_im[p][q] += w * k_im[p];
            }
          }
        }
        const std::int64_t first = j0 + g * L;
        const int active = static_cast<int>(std::min<std::int64_t>(L, j_end - first));
        for (int p = 0; p <= D; ++p)
          for (int q = 0; q <= D; ++q) store(c, p, q, first, active, j_re[p][q], j_im[p][q]);
      }
    }
  }
}

}  // namespace accel::detail
