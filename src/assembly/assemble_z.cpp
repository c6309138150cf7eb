// Galerkin impedance matrices from stored moment tensors: plain, weighted by
// the reflection ground's per-pair tables, and swept over frequencies.
//
// Every entry is computed on its own (no symmetrisation, no triangle copied).
// The cancellable kernels take one matrix entry as the work item, so the cell
// is polled before every entry; the flattened row-major entry range, split in
// static blocks, hands each thread a contiguous run of rows.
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

struct ComplexPairWeights {
  detail::ComplexPair A;
  detail::ComplexPair Phi;
};

// Slice k of a swept moment tensor.
CView<cdouble, 4> frequency_slice(CView<cdouble, 5> J, std::int64_t k) noexcept {
  CView<cdouble, 4> slice;
  slice.data = reinterpret_cast<const cdouble*>(reinterpret_cast<const char*>(J.data) +
                                                k * J.byte_stride[0]);
  for (std::size_t axis = 0; axis < 4; ++axis) {
    slice.shape[axis] = J.shape[axis + 1];
    slice.byte_stride[axis] = J.byte_stride[axis + 1];
  }
  return slice;
}

}  // namespace

template <int D>
void assemble_z(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg, CView<double, 3> polys,
                CView<double, 2> td_all, double omega, double eps, double mu, View<cdouble, 2> Z,
                CancelCell cell) {
  const std::int64_t n_basis = support_seg.extent(0);
  const double omega_mu = omega * mu;
  const double inv_omega_eps = 1.0 / (omega * eps);
  const auto moments = [J](std::int64_t m, std::int64_t n) noexcept {
    return detail::table_moments(J, m, n);
  };
  const auto tangent_weight = [td_all](std::int64_t m, std::int64_t n) noexcept {
    return td_all(m, n);
  };
  parallel_for(n_basis * n_basis, Schedule::similar_items, cell, [&](std::int64_t entry) noexcept {
    const std::int64_t i = entry / n_basis, j = entry % n_basis;
    const auto test = detail::load_basis<D>(support_seg, polys, i);
    const auto source = detail::load_basis<D>(support_seg, polys, j);
    const auto potentials = detail::galerkin_combine<D>(test, source, moments, tangent_weight);
    Z(i, j) = detail::impedance_entry(potentials, omega_mu, inv_omega_eps);
  });
}

template <int D>
void assemble_z_weighted(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg,
                         CView<double, 3> polys, CView<cdouble, 2> wA_all,
                         CView<cdouble, 2> wPhi_all, double omega, double eps, double mu,
                         View<cdouble, 2> Z, CancelCell cell) {
  const std::int64_t n_basis = support_seg.extent(0);
  const double omega_mu = omega * mu;
  const double inv_omega_eps = 1.0 / (omega * eps);
  const auto moments = [J](std::int64_t m, std::int64_t n) noexcept {
    return detail::table_moments(J, m, n);
  };
  const auto pair_weights = [wA_all, wPhi_all](std::int64_t m, std::int64_t n) noexcept {
    return ComplexPairWeights{detail::load_complex(&wA_all(m, n)),
                              detail::load_complex(&wPhi_all(m, n))};
  };
  parallel_for(n_basis * n_basis, Schedule::similar_items, cell, [&](std::int64_t entry) noexcept {
    const std::int64_t i = entry / n_basis, j = entry % n_basis;
    const auto test = detail::load_basis<D>(support_seg, polys, i);
    const auto source = detail::load_basis<D>(support_seg, polys, j);
    const auto potentials =
        detail::galerkin_combine_weighted<D>(test, source, moments, pair_weights);
    Z(i, j) = detail::impedance_entry(potentials, omega_mu, inv_omega_eps);
  });
}

template <int D>
void assemble_z_swept(CView<cdouble, 5> J, CView<std::int64_t, 2> support_seg,
                      CView<double, 3> polys, CView<double, 2> td_all,
                      CView<double, 1> omega_array, double eps, double mu, View<cdouble, 3> Z) {
  const std::int64_t n_basis = support_seg.extent(0);
  const std::int64_t n_k = J.extent(0);
  const auto tangent_weight = [td_all](std::int64_t m, std::int64_t n) noexcept {
    return td_all(m, n);
  };
  // Rows in static blocks; per (i, j) the whole sweep, so the two bases'
  // pieces stay in registers across the frequencies.
  parallel_for(n_basis, Schedule::similar_items, CancelCell{}, [&](std::int64_t i) noexcept {
    const auto test = detail::load_basis<D>(support_seg, polys, i);
    for (std::int64_t j = 0; j < n_basis; ++j) {
      const auto source = detail::load_basis<D>(support_seg, polys, j);
      for (std::int64_t k = 0; k < n_k; ++k) {
        const CView<cdouble, 4> Jk = frequency_slice(J, k);
        const auto moments = [Jk](std::int64_t m, std::int64_t n) noexcept {
          return detail::table_moments(Jk, m, n);
        };
        const auto potentials = detail::galerkin_combine<D>(test, source, moments, tangent_weight);
        const double omega = omega_array(k);
        Z(k, i, j) = detail::impedance_entry_dividing(potentials, omega * mu, omega * eps);
      }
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
