// Bindings of the B-spline Galerkin assembly kernels.
#include "accel/assembly.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

constexpr const char* doc_assemble_Z_bspline =
    R"doc(Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, per-basis polynomial coefficients, support-segment map, and tangent-dot table. Templated on max_d at compile time; currently instantiated for max_d in {1, 2}. Single-k.)doc";

constexpr const char* doc_assemble_Z_bspline_weighted =
    R"doc(Weighted assemble_Z_bspline for the reflection-coefficient finite ground: complex per-segment-pair weight tables on both terms — wA_all (Fresnel dyad tangent table) on the A term, wPhi_all (image-charge weight) on the Φ term. Templated on max_d in {1, 2}; single-k.)doc";

constexpr const char* doc_assemble_Z_bspline_swept =
    R"doc(Batched (swept-k) assemble: J is (n_k, max_d+1, max_d+1, N, N) and omega is an array; the basis tables are k-independent. Returns (n_k, n_basis, n_basis) — the bspline analog of triangular's batched assemble_Z.)doc";

// The support entries index both segment axes of every per-pair table: each
// must lie below the extent of each axis it is used on.
void require_support_within(IndexRange range, std::int64_t rows, std::int64_t cols,
                            const char* message) {
  if (range.lo > range.hi) return;  // no basis functions
  require_value(range.hi < rows && range.hi < cols, message);
}

void require_support_non_negative(IndexRange range) {
  if (range.lo > range.hi) return;
  require_value(range.lo >= 0, "support_seg entries must be non-negative");
}

template <int D>
py::array_t<cdouble> assemble_Z_bspline_impl(const ComplexArray& J_array,
                                             const IndexArray& support_seg_array,
                                             const RealArray& polys_array,
                                             const RealArray& td_all_array, double omega,
                                             double eps, double mu, std::uint64_t cancel_flag) {
  const auto J = view<4>(J_array);
  const auto support_seg = view<2>(support_seg_array);
  const auto polys = view<3>(polys_array);
  const auto td_all = view<2>(td_all_array);
  const std::int64_t n_basis = support_seg.extent(0);
  require(support_seg.extent(1) == D + 1, "support_seg.shape(1) must equal D+1");
  require(polys.extent(0) == n_basis && polys.extent(1) == D + 1 && polys.extent(2) == D + 1,
          "polys.shape must be (n_basis, D+1, D+1)");
  require(J.extent(0) == D + 1 && J.extent(1) == D + 1, "J.shape(0:2) must be (D+1, D+1)");
  const IndexRange segments = index_range(support_seg);
  require_support_non_negative(segments);
  require_support_within(segments, J.extent(2), J.extent(3),
                         "support_seg entries must index the segment axes of J (J.shape(2:4))");
  require_support_within(segments, td_all.extent(0), td_all.extent(1),
                         "support_seg entries must index the rows and columns of td_all");
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  auto Z = allocate<cdouble, 2>({n_basis, n_basis});
  run_without_lock(
      [&] { assemble_z<D>(J, support_seg, polys, td_all, omega, eps, mu, Z.view, cell); });
  return Z.array;
}

py::array_t<cdouble> assemble_Z_bspline(const ComplexArray& J, const IndexArray& support_seg,
                                        const RealArray& polys, const RealArray& td_all,
                                        double omega, double eps, double mu, int max_d,
                                        std::uint64_t cancel_flag) {
  switch (max_d) {
    case 1:
      return assemble_Z_bspline_impl<1>(J, support_seg, polys, td_all, omega, eps, mu, cancel_flag);
    case 2:
      return assemble_Z_bspline_impl<2>(J, support_seg, polys, td_all, omega, eps, mu, cancel_flag);
    default:
      throw std::runtime_error("assemble_Z_bspline: max_d must be 1 or 2");
  }
}

template <int D>
py::array_t<cdouble> assemble_Z_bspline_weighted_impl(
    const ComplexArray& J_array, const IndexArray& support_seg_array, const RealArray& polys_array,
    const ComplexArray& wA_all_array, const ComplexArray& wPhi_all_array, double omega, double eps,
    double mu, std::uint64_t cancel_flag) {
  const auto J = view<4>(J_array);
  const auto support_seg = view<2>(support_seg_array);
  const auto polys = view<3>(polys_array);
  const auto wA_all = view<2>(wA_all_array);
  const auto wPhi_all = view<2>(wPhi_all_array);
  const std::int64_t n_basis = support_seg.extent(0);
  require(support_seg.extent(1) == D + 1, "support_seg.shape(1) must equal D+1");
  require(polys.extent(0) == n_basis && polys.extent(1) == D + 1 && polys.extent(2) == D + 1,
          "polys.shape must be (n_basis, D+1, D+1)");
  require(J.extent(0) == D + 1 && J.extent(1) == D + 1, "J.shape(0:2) must be (D+1, D+1)");
  require(wA_all.extent(0) == wPhi_all.extent(0) && wA_all.extent(1) == wPhi_all.extent(1),
          "wA_all / wPhi_all shape mismatch");
  const IndexRange segments = index_range(support_seg);
  require_support_non_negative(segments);
  require_support_within(segments, J.extent(2), J.extent(3),
                         "support_seg entries must index the segment axes of J (J.shape(2:4))");
  require_support_within(segments, wA_all.extent(0), wA_all.extent(1),
                         "support_seg entries must index the rows and columns of wA_all and wPhi_all");
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  auto Z = allocate<cdouble, 2>({n_basis, n_basis});
  run_without_lock([&] {
    assemble_z_weighted<D>(J, support_seg, polys, wA_all, wPhi_all, omega, eps, mu, Z.view, cell);
  });
  return Z.array;
}

py::array_t<cdouble> assemble_Z_bspline_weighted(const ComplexArray& J,
                                                 const IndexArray& support_seg,
                                                 const RealArray& polys, const ComplexArray& wA_all,
                                                 const ComplexArray& wPhi_all, double omega,
                                                 double eps, double mu, int max_d,
                                                 std::uint64_t cancel_flag) {
  switch (max_d) {
    case 1:
      return assemble_Z_bspline_weighted_impl<1>(J, support_seg, polys, wA_all, wPhi_all, omega,
                                                 eps, mu, cancel_flag);
    case 2:
      return assemble_Z_bspline_weighted_impl<2>(J, support_seg, polys, wA_all, wPhi_all, omega,
                                                 eps, mu, cancel_flag);
    default:
      throw std::runtime_error("assemble_Z_bspline_weighted: max_d must be 1 or 2");
  }
}

template <int D>
py::array_t<cdouble> assemble_Z_bspline_swept_impl(const ComplexArray& J_array,
                                                   const IndexArray& support_seg_array,
                                                   const RealArray& polys_array,
                                                   const RealArray& td_all_array,
                                                   const RealArray& omega_array_array, double eps,
                                                   double mu) {
  const auto J = view<5>(J_array);
  const auto support_seg = view<2>(support_seg_array);
  const auto polys = view<3>(polys_array);
  const auto td_all = view<2>(td_all_array);
  const auto omega_array = view<1>(omega_array_array);
  const std::int64_t n_basis = support_seg.extent(0);
  require(support_seg.extent(1) == D + 1, "support_seg.shape(1) must equal D+1");
  require(J.extent(1) == D + 1 && J.extent(2) == D + 1, "J.shape(1:3) must be (D+1, D+1)");
  require(omega_array.extent(0) == J.extent(0), "omega_array length must match J.shape(0)");
  require(polys.extent(0) == n_basis && polys.extent(1) == D + 1 && polys.extent(2) == D + 1,
          "polys.shape must be (n_basis, D+1, D+1)");
  const IndexRange segments = index_range(support_seg);
  require_support_non_negative(segments);
  require_support_within(segments, J.extent(3), J.extent(4),
                         "support_seg entries must index the segment axes of J (J.shape(3:5))");
  require_support_within(segments, td_all.extent(0), td_all.extent(1),
                         "support_seg entries must index the rows and columns of td_all");
  auto Z = allocate<cdouble, 3>({J.extent(0), n_basis, n_basis});
  run_without_lock(
      [&] { assemble_z_swept<D>(J, support_seg, polys, td_all, omega_array, eps, mu, Z.view); });
  return Z.array;
}

py::array_t<cdouble> assemble_Z_bspline_swept(const ComplexArray& J, const IndexArray& support_seg,
                                              const RealArray& polys, const RealArray& td_all,
                                              const RealArray& omega_array, double eps, double mu,
                                              int max_d) {
  switch (max_d) {
    case 1:
      return assemble_Z_bspline_swept_impl<1>(J, support_seg, polys, td_all, omega_array, eps, mu);
    case 2:
      return assemble_Z_bspline_swept_impl<2>(J, support_seg, polys, td_all, omega_array, eps, mu);
    default:
      throw std::runtime_error("assemble_Z_bspline_swept: max_d must be 1 or 2");
  }
}

}  // namespace

void def_assemble_Z_bspline(py::module_& m) {
  m.def("assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"),
        py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
        py::arg("max_d"), py::arg("cancel_flag") = 0, doc_assemble_Z_bspline);
}

void def_assemble_Z_bspline_weighted(py::module_& m) {
  m.def("assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted, py::arg("J"),
        py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"),
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
        py::arg("cancel_flag") = 0, doc_assemble_Z_bspline_weighted);
}

void def_assemble_Z_bspline_swept(py::module_& m) {
  m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept, py::arg("J"),
        py::arg("support_seg"), py::arg("polys"), py::arg("td_all"), py::arg("omega_array"),
        py::arg("eps"), py::arg("mu"), py::arg("max_d"), doc_assemble_Z_bspline_swept);
}

}  // namespace accel::binding
