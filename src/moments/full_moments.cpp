// Full-kernel moments exp(-jkR)/(4 pi R) between two segment sets, at one
// wavenumber or over a sweep, by the product Gauss-Legendre rule.
//
// Both kernels run the same per-pair steps from accel/moments.hpp; the sweep
// only batches the phases of several wavenumbers into one sine/cosine call,
// so a slice of the sweep is computed exactly as the single-wavenumber call.
#include <algorithm>
#include <cstdint>

#include "accel/moments.hpp"
#include "accel/sincos.hpp"

namespace accel {
namespace {

// Wavenumbers per batched sine/cosine call in the sweep.
constexpr int wavenumber_chunk = 16;

template <int D>
struct SingleScratch {
  detail::PairTables<D> pair;
  alignas(64) double phase[max_node_pairs];
  alignas(64) double sine[max_node_pairs];
  alignas(64) double cosine[max_node_pairs];
};

template <int D>
struct SweptScratch {
  detail::PairTables<D> pair;
  alignas(64) double phase[wavenumber_chunk * max_node_pairs];
  alignas(64) double sine[wavenumber_chunk * max_node_pairs];
  alignas(64) double cosine[wavenumber_chunk * max_node_pairs];
};

}  // namespace

template <int D>
void full_moments(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i, CView<double, 2> seg_l_j,
                  CView<double, 2> seg_r_j, double a_squared, double k, CView<double, 1> gl_t,
                  CView<double, 1> gl_w, View<cdouble, 4> J) {
  const detail::SegmentNodes obs = detail::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const detail::SegmentNodes src = detail::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  const std::int64_t n_i = seg_l_i.extent(0), n_j = seg_l_j.extent(0);
  const int n_pairs = obs.n_qp * obs.n_qp;
  const int stride = detail::phase_stride(n_pairs);

  parallel_for(n_i, Schedule::static_blocks, CancelCell{}, [&](std::int64_t i) noexcept {
    SingleScratch<D> s;
    cdouble moments[detail::moment_slots<D>];
    for (std::int64_t j = 0; j < n_j; ++j) {
      detail::pair_geometry<D>(obs, i, src, j, a_squared, s.pair);
      detail::phase_table(s.pair.r, k, n_pairs, s.phase);
      sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(stride));
      detail::green_table(s.pair.inv_r, s.sine, s.cosine, n_pairs, s.pair.g_re, s.pair.g_im);
      detail::contract<D>(s.pair.weight, s.pair.g_re, s.pair.g_im, n_pairs, moments);
      for (int p = 0; p <= D; ++p)
        for (int q = 0; q <= D; ++q) J(p, q, i, j) = moments[p * (D + 1) + q];
    }
  });
}

template <int D>
void full_moments_swept(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i,
                        CView<double, 2> seg_l_j, CView<double, 2> seg_r_j, double a_squared,
                        CView<double, 1> k_array, CView<double, 1> gl_t, CView<double, 1> gl_w,
                        View<cdouble, 5> J) {
  const detail::SegmentNodes obs = detail::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const detail::SegmentNodes src = detail::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  const std::int64_t n_i = seg_l_i.extent(0), n_j = seg_l_j.extent(0);
  const std::int64_t n_k = k_array.extent(0);
  const int n_pairs = obs.n_qp * obs.n_qp;
  const int stride = detail::phase_stride(n_pairs);
  if (n_k == 0) return;

  parallel_for(n_i, Schedule::static_blocks, CancelCell{}, [&](std::int64_t i) noexcept {
    SweptScratch<D> s;
    cdouble moments[detail::moment_slots<D>];
    for (std::int64_t j = 0; j < n_j; ++j) {
      detail::pair_geometry<D>(obs, i, src, j, a_squared, s.pair);
      for (std::int64_t k0 = 0; k0 < n_k; k0 += wavenumber_chunk) {
        const int chunk = static_cast<int>(std::min<std::int64_t>(wavenumber_chunk, n_k - k0));
        for (int c = 0; c < chunk; ++c)
          detail::phase_table(s.pair.r, k_array(k0 + c), n_pairs, s.phase + c * stride);
        sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(chunk * stride));
        for (int c = 0; c < chunk; ++c) {
          detail::green_table(s.pair.inv_r, s.sine + c * stride, s.cosine + c * stride, n_pairs,
                              s.pair.g_re, s.pair.g_im);
          detail::contract<D>(s.pair.weight, s.pair.g_re, s.pair.g_im, n_pairs, moments);
          for (int p = 0; p <= D; ++p)
            for (int q = 0; q <= D; ++q) J(k0 + c, p, q, i, j) = moments[p * (D + 1) + q];
        }
      }
    }
  });
}

template void full_moments<1>(CView<double, 2>, CView<double, 2>, CView<double, 2>,
                              CView<double, 2>, double, double, CView<double, 1>,
                              CView<double, 1>, View<cdouble, 4>);
template void full_moments<2>(CView<double, 2>, CView<double, 2>, CView<double, 2>,
                              CView<double, 2>, double, double, CView<double, 1>,
                              CView<double, 1>, View<cdouble, 4>);
template void full_moments_swept<1>(CView<double, 2>, CView<double, 2>, CView<double, 2>,
                                    CView<double, 2>, double, CView<double, 1>, CView<double, 1>,
                                    CView<double, 1>, View<cdouble, 5>);
template void full_moments_swept<2>(CView<double, 2>, CView<double, 2>, CView<double, 2>,
                                    CView<double, 2>, double, CView<double, 1>, CView<double, 1>,
                                    CView<double, 1>, View<cdouble, 5>);

}  // namespace accel
