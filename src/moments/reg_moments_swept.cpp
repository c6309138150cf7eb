// Streaming swept moments of the regular part of the Green's function.
//
// For a pair (i, j) the n_qp x n_qp block of node distances stays in the
// thread's stack while every wavenumber is processed; the (n_k, N n_qp, N n_qp)
// table of G_reg is never formed.
#include <algorithm>
#include <cstdint>

#include "accel/moments.hpp"
#include "accel/sincos.hpp"

namespace accel {
namespace {

// Wavenumbers handled per batched sine/cosine call: the phase tables of a
// chunk (chunk x n_qp^2 values) go through the vector routine in one pass.
constexpr int wavenumber_chunk = 16;

struct PairScratch {
  alignas(64) double inv_r[max_node_pairs];
  alignas(64) double r[max_node_pairs];
  alignas(64) double phase[wavenumber_chunk * max_node_pairs];
  alignas(64) double sine[wavenumber_chunk * max_node_pairs];
  alignas(64) double cosine[wavenumber_chunk * max_node_pairs];
  alignas(64) double obs_weight[max_reg_powers * max_nodes_per_segment];
  alignas(64) double src_weight[max_reg_powers * max_nodes_per_segment];
  // Source-contracted kernel: t[P][q] = sum_r wu_pow[P, j, r] G_reg[q, r].
  alignas(64) double t_re[max_reg_powers * max_nodes_per_segment];
  alignas(64) double t_im[max_reg_powers * max_nodes_per_segment];
};

void pair_moments(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                  View<cdouble, 5> J, std::int64_t i, std::int64_t j, PairScratch& s) noexcept {
  const int n_d = static_cast<int>(wu_pow.extent(0));
  const int n_qp = static_cast<int>(wu_pow.extent(2));
  const int n_pairs = n_qp * n_qp;
  const std::int64_t n_k = k_array.extent(0);

  for (int q = 0; q < n_qp; ++q)
    for (int r = 0; r < n_qp; ++r) {
      const double dist = R(i * n_qp + q, j * n_qp + r);
      s.r[q * n_qp + r] = dist;
      s.inv_r[q * n_qp + r] = inv_four_pi / dist;
    }
  for (int p = 0; p < n_d; ++p)
    for (int q = 0; q < n_qp; ++q) {
      s.obs_weight[p * n_qp + q] = wu_pow(p, i, q);
      s.src_weight[p * n_qp + q] = wu_pow(p, j, q);
    }

  for (std::int64_t k0 = 0; k0 < n_k; k0 += wavenumber_chunk) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(wavenumber_chunk, n_k - k0));
    for (int c = 0; c < chunk; ++c) {
      const double k = k_array(k0 + c);
      double* phase = s.phase + c * n_pairs;
      for (int e = 0; e < n_pairs; ++e) phase[e] = -(k * s.r[e]);
    }
    sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(chunk * n_pairs));

    for (int c = 0; c < chunk; ++c) {
      double* g_re = s.cosine + c * n_pairs;  // overwritten in place by Re G_reg
      double* g_im = s.sine + c * n_pairs;    // and by Im G_reg
      for (int e = 0; e < n_pairs; ++e) {
        g_re[e] = s.inv_r[e] * g_re[e] - s.inv_r[e];
        g_im[e] = s.inv_r[e] * g_im[e];
      }
      for (int P = 0; P < n_d; ++P)
        for (int q = 0; q < n_qp; ++q) {
          double acc_re = 0.0, acc_im = 0.0;
          for (int r = 0; r < n_qp; ++r) {
            acc_re += s.src_weight[P * n_qp + r] * g_re[q * n_qp + r];
            acc_im += s.src_weight[P * n_qp + r] * g_im[q * n_qp + r];
          }
          s.t_re[P * n_qp + q] = acc_re;
          s.t_im[P * n_qp + q] = acc_im;
        }
      for (int p = 0; p < n_d; ++p)
        for (int P = 0; P < n_d; ++P) {
          double acc_re = 0.0, acc_im = 0.0;
          for (int q = 0; q < n_qp; ++q) {
            acc_re += s.obs_weight[p * n_qp + q] * s.t_re[P * n_qp + q];
            acc_im += s.obs_weight[p * n_qp + q] * s.t_im[P * n_qp + q];
          }
          J(k0 + c, p, P, i, j) = cdouble(acc_re, acc_im);
        }
    }
  }
}

}  // namespace

void reg_moments_swept(CView<double, 2> R, CView<double, 3> wu_pow, CView<double, 1> k_array,
                       View<cdouble, 5> J) {
  const std::int64_t n_seg = wu_pow.extent(1);
  parallel_for(n_seg, Schedule::static_blocks, CancelCell{}, [&](std::int64_t i) noexcept {
    PairScratch scratch;
    for (std::int64_t j = 0; j < n_seg; ++j) pair_moments(R, wu_pow, k_array, J, i, j, scratch);
  });
}

}  // namespace accel
