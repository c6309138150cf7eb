// Full-kernel moments exp(-jkR)/(4 pi R) between two segment sets, at one
// wavenumber or over a sweep, by the product Gauss-Legendre rule.
//
// Both kernels run one pair row (pair_moments.hpp) per observer segment; the
// single call is the sweep's row with one wavenumber, so a slice of the sweep
// is computed exactly as the single-wavenumber call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "accel/moments.hpp"
#include "pair_moments.hpp"

namespace accel {

namespace pair_moments {

// Integrates the kernel over every pair of segments by first tabulating the quadrature nodes of
// each set, then running blocks of pairs in lanes. The public functions build a SegmentNodes for
// observers and one for sources, and a parallel loop hands each observer to a row function. Rows
// and columns all reach moment_run, which picks the code for the node count and passes each
// finished block to a store callback that knows the output layout. The node tables are only read
// during the loop, and each iteration writes its own observer's entries.
SegmentNodes segment_nodes(CView<double, 2> seg_l, CView<double, 2> seg_r, CView<double, 1> gl_t,
                           CView<double, 1> gl_w) {
  SegmentNodes set;
  const std::int64_t n_seg = seg_l.extent(0);
  const int n_qp = static_cast<int>(gl_t.extent(0));
  // The extra pair_lanes - 1 slots let a full lane block start at the last segment and still stay
  // inside its row. If pair_lanes were 4, 5 segments would give a stride of 8, and a block
  // starting at index 4 would read slots 4 to 7.
  const std::int64_t stride = n_seg + detail::pair_lanes - 1;
  // Each table holds n_qp rows of stride doubles, initially zero. With no segments there is
  // nothing to copy into the padding, so it stays zero.
  const auto table = [&] { return std::vector<double>(static_cast<std::size_t>(stride * n_qp)); };
  set.n_qp = n_qp;
  set.row_stride = stride;
  set.length.resize(static_cast<std::size_t>(n_seg));
  set.x = table();
  set.y = table();
  set.z = table();
  set.weight = table();
  set.coord = table();
  for (std::int64_t n = 0; n < n_seg; ++n) {
    const double l[3] = {seg_l(n, 0), seg_l(n, 1), seg_l(n, 2)};
    const double r[3] = {seg_r(n, 0), seg_r(n, 1), seg_r(n, 2)};
    const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
    // A segment of zero length gives h = 0, so its weights and coordinates all become zero.
    const double h = std::sqrt(dx * dx + dy * dy + dz * dz);
    set.length[static_cast<std::size_t>(n)] = h;
    for (int a = 0; a < n_qp; ++a) {
      const double t = gl_t(a);
      // Node index first, segment index second, so neighbouring segments at the same node are
      // adjacent in memory and can be loaded as one lane block. With a stride of 8, node 1 of
      // segment 2 is element 10.
      const std::size_t e = static_cast<std::size_t>(a * stride + n);
      // Linear interpolation from the left end to the right end. For l = 2, r = 6 and t = 0.25
      // this gives 1.5 + (2 - 0.5) = 3. Regrouping the terms can change the last bits of the
      // result.
      set.x[e] = t * r[0] + (l[0] - t * l[0]);
      set.y[e] = t * r[1] + (l[1] - t * l[1]);
      set.z[e] = t * r[2] + (l[2] - t * l[2]);
      // The factor h turns a weight for the unit interval into one for length along the segment,
      // so pair sums need no later scaling by the lengths.
      set.weight[e] = h * gl_w(a);
      // Distance from the left end along the segment, the variable whose powers the moments use: h
      // = 4 and t = 0.25 give 1.
      set.coord[e] = h * t;
    }
  }
  // The padding repeats the last segment.
  if (n_seg > 0)
    for (std::vector<double>* row : {&set.x, &set.y, &set.z, &set.weight, &set.coord})
      for (int a = 0; a < n_qp; ++a) {
        // Start of node a's row; its real entries end at n_seg - 1.
        double* node = row->data() + a * stride;
        // The copied element lies just before the filled range, so passing it by reference is
        // sound. With 5 segments and a stride of 8, slots 5 to 7 receive the value of slot 4.
        // Lanes loaded from here hold ordinary finite geometry whenever the last segment does, and
        // the active count keeps them out of the output.
        std::fill(node + n_seg, node + stride, node[n_seg - 1]);
      }
  return set;
}

}  // namespace pair_moments

namespace {

using pair_moments::SegmentNodes;

// Each node count gets its own copy of the row, so that every per-pair loop
// has a fixed trip count; row(NQP) is inlined in each case.  The empty rule
// has no row: its moments are zero.
template <class Row, class Empty>
ACCEL_PAIR_INLINE void for_node_count(int n_qp, const Row& row, const Empty& empty) noexcept {
  // The count is passed as a type, so the callback can read it with decltype(nodes)::value and use
  // it as a template argument.
  switch (n_qp) {
    case 1: return row(std::integral_constant<int, 1>{});
    case 2: return row(std::integral_constant<int, 2>{});
    case 3: return row(std::integral_constant<int, 3>{});
    case 4: return row(std::integral_constant<int, 4>{});
    case 5: return row(std::integral_constant<int, 5>{});
    case 6: return row(std::integral_constant<int, 6>{});
    case 7: return row(std::integral_constant<int, 7>{});
    case 8: return row(std::integral_constant<int, 8>{});
    default: return empty();
  }
}

// Segment `fixed` against the run [begin, end) of the other set at the
// wavenumbers k (a row: Lanes == sources, the fixed segment is the observer).
template <int D, detail::LaneSide Lanes, class Store>
ACCEL_PAIR_INLINE void moment_run(const SegmentNodes& fixed_set, std::int64_t fixed,
                                  const SegmentNodes& run_set, std::int64_t begin, std::int64_t end,
                                  double a_squared, CView<double, 1> k, const Store& store) noexcept {
  // The count is read from fixed_set alone, so both sets must have been built from the same
  // quadrature rule.
  for_node_count(
      fixed_set.n_qp,
      [&](auto nodes) ACCEL_LAMBDA_INLINE {
        // The scratch lives on the stack of this call, so rows running in parallel do not share
        // it.
        detail::PairBlockScratch<D, decltype(nodes)::value> scratch;
        detail::pair_moment_run<D, decltype(nodes)::value, Lanes>(fixed_set, fixed, run_set, begin, end,
                                                                  a_squared, k, scratch, store);
      },
      [&] {
        // The zero path goes through the same store callback as the computed one, so the output is
        // written in full and needs no clearing beforehand.
        const detail::LaneVector zero = {};
        // Visits every wavenumber, both powers from 0 to D, and the run in lane blocks. If
        // pair_lanes were 4, the run [0, 10) would give blocks at 0, 4 and 8 with 4, 4 and 2
        // active lanes. The index l starts at begin, so it refers to the whole set and not to the
        // run.
        for (std::int64_t c = 0; c < k.extent(0); ++c)
          for (int p = 0; p <= D; ++p)
            for (int q = 0; q <= D; ++q)
              for (std::int64_t l = begin; l < end; l += detail::pair_lanes)
                store(c, p, q, l, static_cast<int>(std::min<std::int64_t>(detail::pair_lanes, end - l)),
                      zero, zero);
      });
}

// One run at one wavenumber into out, pair l of the run at out.at(p, q, l).
template <int D, detail::LaneSide Lanes>
ACCEL_PAIR_INLINE void single_run(const SegmentNodes& fixed_set, std::int64_t fixed,
                                  const SegmentNodes& run_set, std::int64_t begin, std::int64_t end,
                                  double a_squared, double k, pair_moments::MomentRunOut out) noexcept {
  // A one-element view of the by-value parameter k, valid only during this call, which lets a
  // single wavenumber use the sweep's code unchanged.
  const CView<double, 1> one_k{&k, {1}, {sizeof(double)}};
  // The wavenumber index is ignored because it can only be 0 here. Capturing out by value copies
  // just a pointer and strides.
  moment_run<D, Lanes>(fixed_set, fixed, run_set, begin, end, a_squared, one_k,
                       [out](std::int64_t, int p, int q, std::int64_t l, int active,
                             const detail::LaneVector& re, const detail::LaneVector& im) ACCEL_LAMBDA_INLINE {
                         // Passes the address of the block's first pair; store_lanes then steps by
                         // pair_stride, which is in bytes, and writes only the active lanes.
                         detail::store_lanes(reinterpret_cast<char*>(&out.at(p, q, l)), out.pair_stride,
                                             active, re, im);
                       });
}

// One observer against all sources at every wavenumber. The source count is taken from
// J.extent(4), so J's last axis must match the number of segments in src.
template <int D>
ACCEL_PAIR_INLINE void swept_row(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                 double a_squared, CView<double, 1> k_array,
                                 View<cdouble, 5> J) noexcept {
  moment_run<D, detail::LaneSide::sources>(obs, i, src, 0, J.extent(4), a_squared, k_array,
                [J, i](std::int64_t c, int p, int q, std::int64_t j, int active,
                       const detail::LaneVector& re, const detail::LaneVector& im) ACCEL_LAMBDA_INLINE {
                  // The last axis of J runs over sources, so its byte stride separates
                  // neighbouring lanes. The other four indices are fixed for the block.
                  detail::store_lanes(reinterpret_cast<char*>(&J(c, p, q, i, j)), J.byte_stride[4],
                                      active, re, im);
                });
}

// The four single-wavenumber wrappers and the two swept ones are ordinary functions with D and the
// lane side fixed, and the inline templates above are expanded inside them.
ACCEL_ROW_CLONES void single_row_d1(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                    std::int64_t j_begin, std::int64_t j_end, double a_squared,
                                    double k, pair_moments::MomentRunOut out) noexcept {
  single_run<1, detail::LaneSide::sources>(obs, i, src, j_begin, j_end, a_squared, k, out);
}
ACCEL_ROW_CLONES void single_row_d2(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                    std::int64_t j_begin, std::int64_t j_end, double a_squared,
                                    double k, pair_moments::MomentRunOut out) noexcept {
  single_run<2, detail::LaneSide::sources>(obs, i, src, j_begin, j_end, a_squared, k, out);
}
// A column swaps the roles: the source j becomes the fixed segment and the observers form the run.
// LaneSide::observers tells the pair code about this, so that p and q keep their meaning in the
// output.
ACCEL_ROW_CLONES void single_column_d1(const SegmentNodes& obs, std::int64_t i_begin, std::int64_t i_end,
                                       const SegmentNodes& src, std::int64_t j, double a_squared,
                                       double k, pair_moments::MomentRunOut out) noexcept {
  single_run<1, detail::LaneSide::observers>(src, j, obs, i_begin, i_end, a_squared, k, out);
}
ACCEL_ROW_CLONES void single_column_d2(const SegmentNodes& obs, std::int64_t i_begin, std::int64_t i_end,
                                       const SegmentNodes& src, std::int64_t j, double a_squared,
                                       double k, pair_moments::MomentRunOut out) noexcept {
  single_run<2, detail::LaneSide::observers>(src, j, obs, i_begin, i_end, a_squared, k, out);
}
// Takes no source range, unlike the single-wavenumber rows, because a swept row covers every
// source.
ACCEL_ROW_CLONES void swept_row_d1(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                   double a_squared, CView<double, 1> k_array,
                                   View<cdouble, 5> J) noexcept {
  swept_row<1>(obs, i, src, a_squared, k_array, J);
}
ACCEL_ROW_CLONES void swept_row_d2(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                                   double a_squared, CView<double, 1> k_array,
                                   View<cdouble, 5> J) noexcept {
  swept_row<2>(obs, i, src, a_squared, k_array, J);
}

}  // namespace

namespace pair_moments {

// Forwards to the wrapper for the chosen degree. The else branch means D = 2, as only 1 and 2 are
// instantiated below.
template <int D>
void full_moment_row(const SegmentNodes& obs, std::int64_t i, const SegmentNodes& src,
                     std::int64_t j_begin, std::int64_t j_end, double a_squared, double k,
                     MomentRunOut out) noexcept {
  if constexpr (D == 1)
    single_row_d1(obs, i, src, j_begin, j_end, a_squared, k, out);
  else
    single_row_d2(obs, i, src, j_begin, j_end, a_squared, k, out);
}

// The counterpart of full_moment_row with one source fixed and observers [i_begin, i_end) as the
// run.
template <int D>
void full_moment_column(const SegmentNodes& obs, std::int64_t i_begin, std::int64_t i_end,
                        const SegmentNodes& src, std::int64_t j, double a_squared, double k,
                        MomentRunOut out) noexcept {
  if constexpr (D == 1)
    single_column_d1(obs, i_begin, i_end, src, j, a_squared, k, out);
  else
    single_column_d2(obs, i_begin, i_end, src, j, a_squared, k, out);
}

// The template bodies are defined in this source file, so callers elsewhere link against these
// explicit instantiations. Supporting another degree takes new wrappers and dispatch branches as
// well as a new line here.
template void full_moment_row<1>(const SegmentNodes&, std::int64_t, const SegmentNodes&,
                                 std::int64_t, std::int64_t, double, double, MomentRunOut) noexcept;
template void full_moment_row<2>(const SegmentNodes&, std::int64_t, const SegmentNodes&,
                                 std::int64_t, std::int64_t, double, double, MomentRunOut) noexcept;
template void full_moment_column<1>(const SegmentNodes&, std::int64_t, std::int64_t,
                                    const SegmentNodes&, std::int64_t, double, double,
                                    MomentRunOut) noexcept;
template void full_moment_column<2>(const SegmentNodes&, std::int64_t, std::int64_t,
                                    const SegmentNodes&, std::int64_t, double, double,
                                    MomentRunOut) noexcept;

}  // namespace pair_moments

// Fills J, indexed (p, q, observer, source), at one wavenumber. Both node tables are built before
// the parallel loop, so their allocations can still throw to the caller in the normal way.
template <int D>
void full_moments(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i, CView<double, 2> seg_l_j,
                  CView<double, 2> seg_r_j, double a_squared, double k, CView<double, 1> gl_t,
                  CView<double, 1> gl_w, View<cdouble, 4> J) {
  const SegmentNodes obs = pair_moments::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const SegmentNodes src = pair_moments::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  // The body is noexcept, so an exception inside it would end the program; it therefore only
  // computes into memory that already exists. The default CancelCell carries no flag address.
  parallel_for(seg_l_i.extent(0), Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    // Describes row i by its first element and the byte strides of p, q and source; the observer
    // stride is already used up in the address. For a contiguous J of shape (2, 2, 3, 5) with
    // 16-byte elements, the strides passed are 480, 240 and 16.
    const pair_moments::MomentRunOut row{reinterpret_cast<char*>(&J(0, 0, i, 0)), J.byte_stride[0],
                                         J.byte_stride[1], J.byte_stride[3]};
    pair_moments::full_moment_row<D>(obs, i, src, 0, seg_l_j.extent(0), a_squared, k, row);
  });
}

// Same geometry work as full_moments, but J gains a leading wavenumber axis and the node tables
// are built once for the whole sweep.
template <int D>
void full_moments_swept(CView<double, 2> seg_l_i, CView<double, 2> seg_r_i,
                        CView<double, 2> seg_l_j, CView<double, 2> seg_r_j, double a_squared,
                        CView<double, 1> k_array, CView<double, 1> gl_t, CView<double, 1> gl_w,
                        View<cdouble, 5> J) {
  // With no wavenumbers J has no entries to fill, so the node tables are not built.
  if (k_array.extent(0) == 0) return;
  const SegmentNodes obs = pair_moments::segment_nodes(seg_l_i, seg_r_i, gl_t, gl_w);
  const SegmentNodes src = pair_moments::segment_nodes(seg_l_j, seg_r_j, gl_t, gl_w);
  // Work is split by observer and not by wavenumber, so each task handles all wavenumbers for its
  // own row of pairs.
  parallel_for(seg_l_i.extent(0), Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    if constexpr (D == 1)
      swept_row_d1(obs, i, src, a_squared, k_array, J);
    else
      swept_row_d2(obs, i, src, a_squared, k_array, J);
  });
}

// Degrees 1 and 2 are the ones with_degree can select in the binding layer, so the two lists must
// grow together.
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
