// Bindings of the B-spline segment-moment kernels.
#include "accel/moments.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

constexpr const char* doc_seg_seg_reg_moments_bspline_swept =
    R"doc(Streaming swept reg-moment kernel for the B-spline Galerkin MoM. From the precomputed pair-distance table R (N*n_qp, N*n_qp) and weight-folded local-coordinate powers wu_pow (n_d, N, n_qp), compute J[k,p,P,i,j] = sum_{q,r} wu_pow[p,i,q] (exp(-jkR)-1)/(4 pi R) wu_pow[P,j,r] for every k. Returns (n_k, n_d, n_d, N, N) complex — the streaming C++ replacement for the numpy einsum in _seg_seg_reg_moments_from_geometry_swept.)doc";

py::array_t<cdouble> seg_seg_reg_moments_bspline_swept(const RealArray& R_array,
                                                       const RealArray& wu_pow_array,
                                                       const RealArray& k_array_array) {
  const auto R = view<2>(R_array);
  const auto wu_pow = view<3>(wu_pow_array);
  const auto k_array = view<1>(k_array_array);
  const std::int64_t n_d = wu_pow.extent(0), n_seg = wu_pow.extent(1), n_qp = wu_pow.extent(2);
  const std::int64_t n_nodes = checked_product(n_seg, n_qp);
  require(R.extent(0) == n_nodes && R.extent(1) == n_nodes,
          "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)");
  require(n_d <= max_reg_powers, "n_d too large (max_d must be <= 7)");
  require(n_qp <= max_nodes_per_segment, "n_qp too large (n_qp^2 must be <= 64)");
  auto J = allocate<cdouble, 5>({k_array.extent(0), n_d, n_d, n_seg, n_seg});
  run_without_lock([&] { reg_moments_swept(R, wu_pow, k_array, J.view); });
  return J.array;
}

}  // namespace

void def_seg_seg_reg_moments_bspline_swept(py::module_& m) {
  m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept, py::arg("R"),
        py::arg("wu_pow"), py::arg("k_array"), doc_seg_seg_reg_moments_bspline_swept);
}

}  // namespace accel::binding
