// Bindings of the B-spline Galerkin assembly kernels.
#include "accel/assembly.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

constexpr const char* doc_assemble_Z_enrich =
    R"doc(Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K≥3 junctions. Each enrichment basis is Φ_sing_stable(t) = t·log(t) − Σ_p proj_coeffs[p]·t^p with t = u_norm = u/h (origin=0) or 1 − u/h (origin=1), so the enrichment is L²-orthogonal to the local polynomial space on each segment. proj_coeffs must have length degree+1 and match the polys_poly third dim. Z_ep is computed independently from Z_pe (no .T shortcut). Single-k.)doc";

bool indices_within(CView<std::int64_t, 1> indices, std::int64_t count) {
  for (std::int64_t e = 0; e < indices.extent(0); ++e)
    if (indices(e) < 0 || indices(e) >= count) return false;
  return true;
}

// Segment indices of the pieces that are integrated (a piece whose
// coefficients are all zero is skipped and its index never used).
bool used_pieces_within(CView<std::int64_t, 2> support, CView<double, 3> polys, std::int64_t count) {
  for (std::int64_t i = 0; i < support.extent(0); ++i)
    for (std::int64_t slot = 0; slot < support.extent(1); ++slot) {
      bool used = false;
      for (std::int64_t p = 0; p < polys.extent(2); ++p) used = used || polys(i, slot, p) != 0.0;
      if (used && (support(i, slot) < 0 || support(i, slot) >= count)) return false;
    }
  return true;
}

py::tuple assemble_Z_enrich(const IndexArray& spec_seg_array, const IndexArray& spec_origin_array,
                            const RealArray& seg_l_array, const RealArray& seg_r_array,
                            const RealArray& h_per_seg_array, const RealArray& td_all_array,
                            const IndexArray& supp_seg_poly_array, const RealArray& polys_poly_array,
                            double a_squared, double k, double omega, double eps, double mu,
                            const RealArray& gl_t01_array, const RealArray& gl_w01_array,
                            const RealArray& proj_coeffs_array) {
  EnrichmentInputs in{view<1>(spec_seg_array), view<1>(spec_origin_array), view<2>(seg_l_array),
                      view<2>(seg_r_array), view<1>(h_per_seg_array), view<2>(td_all_array),
                      view<2>(supp_seg_poly_array), view<3>(polys_poly_array), a_squared, k,
                      {omega * mu, 1.0 / (omega * eps)}, view<1>(gl_t01_array), view<1>(gl_w01_array),
                      view<1>(proj_coeffs_array)};
  const std::int64_t n_e = in.spec_seg.extent(0), n_p = in.supp_seg_poly.extent(0);
  const std::int64_t n_seg = in.seg_l.extent(0);
  require(in.spec_origin.extent(0) == n_e, "spec_origin must match spec_seg length");
  require(in.polys_poly.extent(0) == n_p && in.polys_poly.extent(1) == in.supp_seg_poly.extent(1),
          "polys_poly first two dims must match supp_seg_poly");
  require(in.gl_t01.extent(0) == in.gl_w01.extent(0), "gl_t01 and gl_w01 must have matching length");
  require(in.seg_l.extent(1) == 3 && in.seg_r.extent(1) == 3 && in.seg_r.extent(0) == n_seg,
          "seg_l/seg_r must have shape (N_seg, 3)");
  require(in.proj_coeffs.extent(0) == in.polys_poly.extent(2), "proj_coeffs length must equal d+1 (degree + 1)");
  require_value(in.h_per_seg.extent(0) >= n_seg, "h_per_seg must have one length per segment (N_seg)");
  require_value(in.td_all.extent(0) >= n_seg && in.td_all.extent(1) >= n_seg,
                "td_all must cover the segments: shape (N_seg, N_seg)");
  require_value(indices_within(in.spec_seg, n_seg), "spec_seg entries must lie in 0..N_seg-1");
  require_value(used_pieces_within(in.supp_seg_poly, in.polys_poly, n_seg),
                "supp_seg_poly entries must lie in 0..N_seg-1");

  auto Z_pe = allocate<cdouble, 2>({n_p, n_e});
  auto Z_ep = allocate<cdouble, 2>({n_e, n_p});
  auto Z_ee = allocate<cdouble, 2>({n_e, n_e});
  if (n_e > 0) run_without_lock([&] { assemble_enrichment(in, Z_pe.view, Z_ep.view, Z_ee.view); });
  return py::make_tuple(Z_pe.array, Z_ep.array, Z_ee.array);
}

}  // namespace

void def_assemble_Z_enrich(py::module_& m) {
  m.def("assemble_Z_enrich", &assemble_Z_enrich, py::arg("spec_seg"), py::arg("spec_origin"),
        py::arg("seg_l"), py::arg("seg_r"), py::arg("h_per_seg"), py::arg("td_all"),
        py::arg("supp_seg_poly"), py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"),
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
        py::arg("proj_coeffs"), doc_assemble_Z_enrich);
}

}  // namespace accel::binding
