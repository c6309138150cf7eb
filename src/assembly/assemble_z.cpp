// Galerkin impedance matrices from stored moment tensors: plain, weighted by
// the reflection ground's per-pair tables, and swept over frequencies.
//
// Every entry is computed on its own (no symmetrisation, no triangle copied),
// from the row sums of its test basis (assembly.hpp).  The cancellable kernels
// take one matrix entry as the work item, so the cell is polled before every
// entry; the flattened row-major entry range, split in static blocks, hands
// each thread a contiguous run of rows, whose sums it forms once per row.
#include <algorithm>
#include <cstdint>

#include "accel/assembly.hpp"

namespace accel {

IndexRange index_range(CView<std::int64_t, 2> table) noexcept {
  IndexRange range{INT64_MAX, INT64_MIN};
  for (std::int64_t r = 0; r < table.extent(0); ++r)
    for (std::int64_t c = 0; c < table.extent(1); ++c) {
      range.lo = std::min(range.lo, table(r, c));
      range.hi = std::max(range.hi, table(r, c));
    }
  return range;
}

namespace {

// x += w t over the row, w real (the tangent dots) or absent (w = 1).
struct RealRowWeights {
  CView<double, 2> w_A;
  std::int64_t lo;

  ACCEL_PAIR_INLINE void operator()(std::int64_t m, int term, const double* t_re, const double* t_im, double* x_re,
                  double* x_im, std::int64_t count) const noexcept {
    if (term == 0) {
      galerkin::add_real_weighted_row(&w_A(m, lo), t_re, t_im, x_re, x_im, count);
    } else {
      galerkin::add_row(t_re, t_im, x_re, x_im, count);
    }
  }
};

// x += w t over the row with complex weights on both terms.
struct ComplexRowWeights {
  CView<cdouble, 2> w_A, w_Phi;
  std::int64_t lo;

  ACCEL_PAIR_INLINE void operator()(std::int64_t m, int term, const double* t_re, const double* t_im, double* x_re,
                  double* x_im, std::int64_t count) const noexcept {
    const double* w = reinterpret_cast<const double*>(&(term == 0 ? w_A : w_Phi)(m, lo));
    galerkin::add_weighted_row(w, 2, t_re, t_im, x_re, x_im, count);
  }
};

// What a row pass reads: the moments, the bases and the pair weights (real
// tangent weights, or complex weights on both terms when `weighted`).
struct RowInputs {
  CView<cdouble, 4> J;
  CView<std::int64_t, 2> support_seg;
  CView<double, 3> polys;
  CView<double, 2> td_all;
  CView<cdouble, 2> wA_all, wPhi_all;
  bool weighted;
  std::int64_t lo;
};

// Row sums of test basis i, then the potentials of entries j_begin <= j < j_end.
template <int D>
ACCEL_PAIR_INLINE void row_pass(const RowInputs& in, std::int64_t i, std::int64_t j_begin,
                                std::int64_t j_end, galerkin::RowSums<D>& sums) noexcept {
  const auto test = galerkin::load_basis<D>(in.support_seg, in.polys, i);
  const CView<cdouble, 4> J = in.J;
  const std::int64_t lo = in.lo;
  const auto moment_row = [J, lo](std::int64_t m, int p, int q) noexcept {
    return reinterpret_cast<const double*>(&J(p, q, m, lo));
  };
  if (in.weighted)
    galerkin::row_sums<D>(test, moment_row, ComplexRowWeights{in.wA_all, in.wPhi_all, lo}, sums);
  else
    galerkin::row_sums<D>(test, moment_row, RealRowWeights{in.td_all, lo}, sums);
  galerkin::row_entries<D>(sums, in.support_seg, in.polys, j_begin, j_end);
  sums.row = i;
  sums.first_entry = j_begin;
}

ACCEL_ROW_CLONES void row_pass_d1(const RowInputs& in, std::int64_t i, std::int64_t j_begin,
                                  std::int64_t j_end, galerkin::RowSums<1>& sums) noexcept {
  row_pass<1>(in, i, j_begin, j_end, sums);
}
ACCEL_ROW_CLONES void row_pass_d2(const RowInputs& in, std::int64_t i, std::int64_t j_begin,
                                  std::int64_t j_end, galerkin::RowSums<2>& sums) noexcept {
  row_pass<2>(in, i, j_begin, j_end, sums);
}

template <int D>
void run_row_pass(const RowInputs& in, std::int64_t i, std::int64_t j_begin, std::int64_t j_end,
                  galerkin::RowSums<D>& sums) noexcept {
  if constexpr (D == 1)
    row_pass_d1(in, i, j_begin, j_end, sums);
  else
    row_pass_d2(in, i, j_begin, j_end, sums);
}

std::int64_t support_count(CView<std::int64_t, 2> support_seg, IndexRange range) noexcept {
  return support_seg.extent(0) > 0 ? range.hi - range.lo + 1 : 0;
}

// Entries in row-major order, one per work item, the cell polled before each;
// a thread takes whole rows.  When it enters a row, it forms the row sums and
// the potentials of the whole row at once (vectorised over the columns); each
// item then stores its own entry.
template <int D>
void assemble_rows(const RowInputs& in, double omega_mu, double inv_omega_eps, View<cdouble, 2> Z,
                   CancelCell cell) {
  const std::int64_t n_basis = in.support_seg.extent(0);
  const std::int64_t count = support_count(in.support_seg, index_range(in.support_seg));
  parallel_for_with_scratch(
      n_basis * n_basis, Schedule::similar_items, cell,
      [count, n_basis, &in] { return galerkin::RowSums<D>(in.lo, count, n_basis); },
      [&](std::int64_t entry, galerkin::RowSums<D>& sums) noexcept {
        const std::int64_t i = entry / n_basis, j = entry % n_basis;
        if (sums.row != i || j < sums.first_entry) run_row_pass<D>(in, i, j, n_basis, sums);
        Z(i, j) = galerkin::impedance_entry(galerkin::row_entry<D>(sums, j - sums.first_entry),
                                          omega_mu, inv_omega_eps);
      },
      n_basis);
}

}  // namespace

template <int D>
void assemble_z(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg, CView<double, 3> polys,
                CView<double, 2> td_all, double omega, double eps, double mu, View<cdouble, 2> Z,
                CancelCell cell) {
  const RowInputs in{J, support_seg, polys, td_all, {}, {}, false, index_range(support_seg).lo};
  assemble_rows<D>(in, omega * mu, 1.0 / (omega * eps), Z, cell);
}

template <int D>
void assemble_z_weighted(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg,
                         CView<double, 3> polys, CView<cdouble, 2> wA_all,
                         CView<cdouble, 2> wPhi_all, double omega, double eps, double mu,
                         View<cdouble, 2> Z, CancelCell cell) {
  const RowInputs in{J, support_seg, polys, {}, wA_all, wPhi_all, true, index_range(support_seg).lo};
  assemble_rows<D>(in, omega * mu, 1.0 / (omega * eps), Z, cell);
}

template <int D>
void assemble_z_swept(CView<cdouble, 5> J, CView<std::int64_t, 2> support_seg,
                      CView<double, 3> polys, CView<double, 2> td_all,
                      CView<double, 1> omega_array, double eps, double mu, View<cdouble, 3> Z) {
  const std::int64_t n_basis = support_seg.extent(0);
  const std::int64_t n_k = J.extent(0);
  const IndexRange range = index_range(support_seg);
  const std::int64_t count = support_count(support_seg, range);
  // Per row, each frequency's pass, then its entries.
  parallel_for_with_scratch(
      n_basis, Schedule::similar_items, CancelCell{},
      [&] { return galerkin::RowSums<D>(range.lo, count, n_basis); },
      [&](std::int64_t i, galerkin::RowSums<D>& sums) noexcept {
        for (std::int64_t k = 0; k < n_k; ++k) {
          const RowInputs in{J.slice(k), support_seg, polys, td_all, {}, {}, false, range.lo};
          run_row_pass<D>(in, i, 0, n_basis, sums);
          const double omega = omega_array(k);
          for (std::int64_t j = 0; j < n_basis; ++j)
            Z(k, i, j) = galerkin::impedance_entry_dividing(galerkin::row_entry<D>(sums, j), omega * mu,
                                                          omega * eps);
        }
      });
}

template void assemble_z<1>(CView<cdouble, 4>, CView<std::int64_t, 2>, CView<double, 3>,
                            CView<double, 2>, double, double, double, View<cdouble, 2>, CancelCell);
template void assemble_z<2>(CView<cdouble, 4>, CView<std::int64_t, 2>, CView<double, 3>,
                            CView<double, 2>, double, double, double, View<cdouble, 2>, CancelCell);
template void assemble_z_weighted<1>(CView<cdouble, 4>, CView<std::int64_t, 2>, CView<double, 3>,
                                     CView<cdouble, 2>, CView<cdouble, 2>, double, double, double,
                                     View<cdouble, 2>, CancelCell);
template void assemble_z_weighted<2>(CView<cdouble, 4>, CView<std::int64_t, 2>, CView<double, 3>,
                                     CView<cdouble, 2>, CView<cdouble, 2>, double, double, double,
                                     View<cdouble, 2>, CancelCell);
template void assemble_z_swept<1>(CView<cdouble, 5>, CView<std::int64_t, 2>, CView<double, 3>,
                                  CView<double, 2>, CView<double, 1>, double, double,
                                  View<cdouble, 3>);
template void assemble_z_swept<2>(CView<cdouble, 5>, CView<std::int64_t, 2>, CView<double, 3>,
                                  CView<double, 2>, CView<double, 1>, double, double,
                                  View<cdouble, 3>);

}  // namespace accel
