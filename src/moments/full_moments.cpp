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

// One row i of the single-wavenumber tensor: every source j in order.
template <int D>
ACCEL_PAIR_INLINE void single_row(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                   double a_squared, double k, detail::MomentRowOut out,
                                   std::int64_t i, std::int64_t j_begin, std::int64_t j_end,
                                   int n_qp) noexcept {
  const int n_pairs = n_qp * n_qp;
  const int stride = detail::phase_stride(n_pairs);
  SingleScratch<D> s{};
  cdouble moments[detail::moment_slots<D>];
  for (std::int64_t j = j_begin; j < j_end; ++j) {
    detail::pair_geometry<D>(obs, i, src, j, n_qp, a_squared, s.pair);
    detail::phase_table(s.pair.r, k, n_pairs, s.phase);
    sincos_batch(s.phase, s.sine, s.cosine, static_cast<std::size_t>(stride));
    detail::green_table(s.pair.inv_r, s.sine, s.cosine, n_pairs, s.pair.g_re, s.pair.g_im);
    detail::contract<D>(s.pair.weight, s.pair.g_re, s.pair.g_im, n_pairs, moments);
    for (int p = 0; p <= D; ++p)
      for (int q = 0; q <= D; ++q) out.at(p, q, j) = moments[p * (D + 1) + q];
  }
}

// One row i of the sweep: per pair the geometry once, then the wavenumbers in
// chunks whose phases share one sine/cosine call.
template <int D>
ACCEL_PAIR_INLINE void swept_row(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                  double a_squared, CView<double, 1> k_array, View<cdouble, 5> J,
                                  std::int64_t i, int n_qp) noexcept {
  const std::int64_t n_j = J.extent(4), n_k = J.extent(0);
  const int n_pairs = n_qp * n_qp;
  const int stride = detail::phase_stride(n_pairs);
  SweptScratch<D> s{};
  cdouble moments[detail::moment_slots<D>];
  for (std::int64_t j = 0; j < n_j; ++j) {
    detail::pair_geometry<D>(obs, i, src, j, n_qp, a_squared, s.pair);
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
}

// Each node count 1..8 gets its own copy of the row, so that every per-pair
// loop has a fixed trip count; the row(n) callable is inlined in each case.
template <class Row>
ACCEL_PAIR_INLINE void for_node_count(int n_qp, const Row& row) noexcept {
  switch (n_qp) {
    case 1: return row(1);
    case 2: return row(2);
    case 3: return row(3);
    case 4: return row(4);
    case 5: return row(5);
    case 6: return row(6);
    case 7: return row(7);
    case 8: return row(8);
    default: return row(n_qp);  // the empty rule
  }
}

template <int D>
ACCEL_PAIR_INLINE void single_row_fixed(const detail::SegmentNodes& obs,
                                        const detail::SegmentNodes& src, double a_squared, double k,
                                        detail::MomentRowOut out, std::int64_t i,
                                        std::int64_t j_begin, std::int64_t j_end) noexcept {
  for_node_count(obs.n_qp, [&](int n_qp) ACCEL_LAMBDA_INLINE {
    single_row<D>(obs, src, a_squared, k, out, i, j_begin, j_end, n_qp);
  });
}

template <int D>
ACCEL_PAIR_INLINE void swept_row_fixed(const detail::SegmentNodes& obs,
                                       const detail::SegmentNodes& src, double a_squared,
                                       CView<double, 1> k_array, View<cdouble, 5> J,
                                       std::int64_t i) noexcept {
  for_node_count(obs.n_qp, [&](int n_qp) ACCEL_LAMBDA_INLINE {
    swept_row<D>(obs, src, a_squared, k_array, J, i, n_qp);
  });
}

ACCEL_ROW_CLONES void single_row_d1(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                    double a_squared, double k, detail::MomentRowOut out,
                                    std::int64_t i, std::int64_t j_begin,
                                    std::int64_t j_end) noexcept {
  single_row_fixed<1>(obs, src, a_squared, k, out, i, j_begin, j_end);
}
ACCEL_ROW_CLONES void single_row_d2(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                    double a_squared, double k, detail::MomentRowOut out,
                                    std::int64_t i, std::int64_t j_begin,
                                    std::int64_t j_end) noexcept {
  single_row_fixed<2>(obs, src, a_squared, k, out, i, j_begin, j_end);
}
ACCEL_ROW_CLONES void swept_row_d1(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                   double a_squared, CView<double, 1> k_array, View<cdouble, 5> J,
                                   std::int64_t i) noexcept {
  swept_row_fixed<1>(obs, src, a_squared, k_array, J, i);
}
ACCEL_ROW_CLONES void swept_row_d2(const detail::SegmentNodes& obs, const detail::SegmentNodes& src,
                                   double a_squared, CView<double, 1> k_array, View<cdouble, 5> J,
                                   std::int64_t i) noexcept {
  swept_row_fixed<2>(obs, src, a_squared, k_array, J, i);
}

}  // namespace

namespace detail {

template <int D>
void full_moment_row(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                     std::int64_t j_begin, std::int64_t j_end, double a_squared, double k,
                     MomentRowOut out) noexcept {
  if constexpr (D == 1)
    single_row_d1(obs, src, a_squared, k, out, i, j_begin, j_end);
  else
    single_row_d2(obs, src, a_squared, k, out, i, j_begin, j_end);
}

template void full_moment_row<1>(const SegmentNodes&, std::int64_t, const SegmentNodes&,
                                 std::int64_t, std::int64_t, double, double, MomentRowOut) noexcept;
template void full_moment_row<2>(const SegmentNodes&, std::int64_t, const SegmentNodes&,
                                 std::int64_t, std::int64_t, double, double, MomentRowOut) noexcept;

}  // namespace detail

template <int D>
void full_moments(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i, CView<double, 2> seg_l_j,
                  CView<double, 2> seg_r_j, double a_squared, double k, CView<double, 1> gl_t,
                  CView<double, 1> gl_w, View<cdouble, 4> J) {
  const detail::SegmentNodes obs = detail::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const detail::SegmentNodes src = detail::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  parallel_for(seg_l_i.extent(0), Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    const detail::MomentRowOut row{reinterpret_cast<char*>(&J(0, 0, i, 0)), J.byte_stride[0],
                                   J.byte_stride[1], J.byte_stride[3]};
    detail::full_moment_row<D>(obs, i, src, 0, seg_l_j.extent(0), a_squared, k, row);
  });
}

template <int D>
void full_moments_swept(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i,
                        CView<double, 2> seg_l_j, CView<double, 2> seg_r_j, double a_squared,
                        CView<double, 1> k_array, CView<double, 1> gl_t, CView<double, 1> gl_w,
                        View<cdouble, 5> J) {
  if (k_array.extent(0) == 0) return;
  const detail::SegmentNodes obs = detail::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const detail::SegmentNodes src = detail::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  parallel_for(seg_l_i.extent(0), Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    if constexpr (D == 1)
      swept_row_d1(obs, src, a_squared, k_array, J, i);
    else
      swept_row_d2(obs, src, a_squared, k_array, J, i);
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
