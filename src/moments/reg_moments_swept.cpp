// Streaming swept moments of the regular part of the Green's function.
//
// A work item is one observer segment i.  Its source segments are taken eight
// at a time ("lanes"): every step of the pair computation then runs as a loop
// over the eight lanes, which the compiler turns into full-width vector code
// whatever n_qp and n_d are, and the eight results of a slot land in
// consecutive elements of J.  The node-pair distances of a block stay on the
// thread's stack while every wavenumber is processed; the
// (n_k, N n_qp, N n_qp) table of G_reg is never formed.
#include <algorithm>
#include <cstdint>

#include "accel/instruction_sets.hpp"
#include "accel/moments.hpp"
#include "accel/sincos.hpp"

namespace accel {
namespace {

constexpr int lanes = 8;
// Wavenumbers per batched sine/cosine call: chunk x n_qp^2 x lanes phases.
constexpr int wavenumber_chunk = 4;

struct BlockScratch {
  alignas(64) double r[max_node_pairs][lanes];
  alignas(64) double inv_r[max_node_pairs][lanes];
  alignas(64) double phase[wavenumber_chunk * max_node_pairs * lanes];
  alignas(64) double sine[wavenumber_chunk * max_node_pairs * lanes];
  alignas(64) double cosine[wavenumber_chunk * max_node_pairs * lanes];
  alignas(64) double src_weight[max_reg_powers][max_nodes_per_segment][lanes];
  // Source-contracted kernel t[P][q] = sum_r wu_pow[P, j, r] G_reg[q, r].
  alignas(64) double t_re[max_reg_powers][max_nodes_per_segment][lanes];
  alignas(64) double t_im[max_reg_powers][max_nodes_per_segment][lanes];
  alignas(64) double j_re[lanes];
  alignas(64) double j_im[lanes];
};

// Moments of observer segment i with source segments j0 .. j0 + active - 1.
// Inactive lanes repeat the last active source and are not stored.
ACCEL_ROW_CLONES void block_moments(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                   View<cdouble, 5> J, std::int64_t i, std::int64_t j0, int active,
                   BlockScratch& s) noexcept {
  const int n_d = static_cast<int>(wu_pow.extent(0));
  const int n_qp = static_cast<int>(wu_pow.extent(2));
  const int n_pairs = n_qp * n_qp;
  const std::int64_t n_k = k_array.extent(0);

  for (int l = 0; l < lanes; ++l) {
    const std::int64_t j = j0 + std::min(l, active - 1);
    for (int q = 0; q < n_qp; ++q)
      for (int r = 0; r < n_qp; ++r) s.r[q * n_qp + r][l] = R(i * n_qp + q, j * n_qp + r);
    for (int P = 0; P < n_d; ++P)
      for (int r = 0; r < n_qp; ++r) s.src_weight[P][r][l] = wu_pow(P, j, r);
  }
  for (int e = 0; e < n_pairs; ++e)
    for (int l = 0; l < lanes; ++l) s.inv_r[e][l] = inv_four_pi / s.r[e][l];

  for (std::int64_t k0 = 0; k0 < n_k; k0 += wavenumber_chunk) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(wavenumber_chunk, n_k - k0));
    for (int c = 0; c < chunk; ++c) {
      const double k = k_array(k0 + c);
      double* phase = s.phase + c * n_pairs * lanes;
      for (int e = 0; e < n_pairs; ++e)
        for (int l = 0; l < lanes; ++l) phase[e * lanes + l] = -(k * s.r[e][l]);
    }
    sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(chunk * n_pairs * lanes));

    for (int c = 0; c < chunk; ++c) {
      double* g_re = s.cosine + c * n_pairs * lanes;  // becomes Re G_reg in place
      double* g_im = s.sine + c * n_pairs * lanes;    // becomes Im G_reg in place
      for (int e = 0; e < n_pairs; ++e)
        for (int l = 0; l < lanes; ++l) {
          const double inv = s.inv_r[e][l];
          g_re[e * lanes + l] = inv * g_re[e * lanes + l] - inv;
          g_im[e * lanes + l] = inv * g_im[e * lanes + l];
        }
      for (int P = 0; P < n_d; ++P)
        for (int q = 0; q < n_qp; ++q) {
          double acc_re[lanes] = {}, acc_im[lanes] = {};
          for (int r = 0; r < n_qp; ++r)
            for (int l = 0; l < lanes; ++l) {
              acc_re[l] += s.src_weight[P][r][l] * g_re[(q * n_qp + r) * lanes + l];
              acc_im[l] += s.src_weight[P][r][l] * g_im[(q * n_qp + r) * lanes + l];
            }
          for (int l = 0; l < lanes; ++l) {
            s.t_re[P][q][l] = acc_re[l];
            s.t_im[P][q][l] = acc_im[l];
          }
        }
      for (int p = 0; p < n_d; ++p)
        for (int P = 0; P < n_d; ++P) {
          for (int l = 0; l < lanes; ++l) s.j_re[l] = s.j_im[l] = 0.0;
          for (int q = 0; q < n_qp; ++q) {
            const double obs_weight = wu_pow(p, i, q);
            for (int l = 0; l < lanes; ++l) {
              s.j_re[l] += obs_weight * s.t_re[P][q][l];
              s.j_im[l] += obs_weight * s.t_im[P][q][l];
            }
          }
          for (int l = 0; l < active; ++l) J(k0 + c, p, P, i, j0 + l) = cdouble(s.j_re[l], s.j_im[l]);
        }
    }
  }
}

}  // namespace

void reg_moments_swept(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                       View<cdouble, 5> J) {
  const std::int64_t n_seg = wu_pow.extent(1);
  parallel_for(n_seg, Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    BlockScratch scratch;
    for (std::int64_t j0 = 0; j0 < n_seg; j0 += lanes) {
      const int active = static_cast<int>(std::min<std::int64_t>(lanes, n_seg - j0));
      block_moments(R, wu_pow, k_array, J, i, j0, active, scratch);
    }
  });
}

}  // namespace accel
