// Bindings of the three-term sinusoidal basis kernels.
#include <complex>
#include <cstdint>

#include "accel/sinusoidal.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

// Two Python entries that evaluate field tables between M observer and N source segments, one
// plain and one with ground reflection data. Both follow the same path: checked_segments turns the
// NumPy arguments into typed views and rejects mismatched shapes, the cancel cell is checked,
// allocate_tables creates three (M, N) complex results, and the kernel fills them through views
// with the interpreter lock released. The order matters, because checks and allocation touch
// Python objects and so must finish before the lock is dropped. The result tuple is built once the
// lock is held again.
constexpr const char* doc_sinusoidal_field_tensor =
    R"doc(Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, Phi_sin, Phi_cos), each (M, N) complex. obs_*/src_* can be the same arrays (free-space build) or src_* mirrored (PEC image build).)doc";

constexpr const char* doc_sinusoidal_field_tensor_refl =
    R"doc(Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* are the MIRRORED image sources, and the tangential projection applies NEC's Fresnel field dyad t_m·D·E = rho_v·(t_m·E) − (rho_v+rho_h)·(t_m·p̂)(E·p̂) with rho_v/rho_h computed in-kernel at each pair's specular angle from eps_t and the k-independent tables (cos_th, px, py, tm_p, tn_p — see SinusoidalSolver._image_refl_prep). Returns (Phi_const, Phi_sin, Phi_cos), each (M, N) complex.)doc";

// Views and shape checks shared by both entries, in argument order.
struct CheckedSegments {
  // The two sets may differ in size: observers set the M rows of each table and sources set the N
  // columns.
  SegmentSet observers, sources;
  // One value per source segment, checked against the source count and not the observer count.
  CView<double, 1> seg_h;
  CView<double, 1> gl_t, gl_w;
};

// The returned views point into the argument arrays and own nothing, so those arrays must outlive
// the result. Both entries meet this by holding the arrays as parameters until they return.
CheckedSegments checked_segments(const RealArray& obs_centers, const RealArray& obs_tangents,
                                 const RealArray& src_centers, const RealArray& src_tangents,
                                 const RealArray& seg_h, const RealArray& gl_t,
                                 const RealArray& gl_w) {
  // Braced initialisers run left to right, so with several arrays of wrong rank the first one in
  // argument order is reported. A rank error is a ValueError from view(), while the shape checks
  // below raise RuntimeError.
  CheckedSegments v{{view<2>(obs_centers), view<2>(obs_tangents)},
                    {view<2>(src_centers), view<2>(src_tangents)},
                    view<1>(seg_h),
                    view<1>(gl_t),
                    view<1>(gl_w)};
  // Reading extent(1) is valid here because view<2> has already fixed the rank at two.
  require_runtime(v.observers.centers.extent(1) == 3 && v.observers.tangents.extent(1) == 3 &&
                      v.sources.centers.extent(1) == 3 && v.sources.tangents.extent(1) == 3,
                  "center/tangent arrays must have shape (N, 3)");
  require_runtime(v.observers.centers.extent(0) == v.observers.tangents.extent(0),
                  "obs_centers and obs_tangents must have matching N");
  // The source centers set the reference count N. With 7 centers, both src_tangents and seg_h need
  // exactly 7 entries.
  const std::int64_t n_src = v.sources.centers.extent(0);
  require_runtime(v.sources.tangents.extent(0) == n_src && v.seg_h.extent(0) == n_src,
                  "src arrays must all have matching N");
  // Nodes and weights are read in pairs, so the two lengths must agree.
  require_runtime(v.gl_t.extent(0) == v.gl_w.extent(0), "gl_t and gl_w must have matching length");
  require_runtime(v.gl_t.extent(0) >= 1, "the quadrature rule must have at least one node");
  return v;
}

using TableResults = std::array<Result<cdouble, 2>, 3>;

// Needs the interpreter lock, since each allocate call creates a NumPy array. The arrays start
// uninitialised, so their contents mean nothing until the kernel has written them.
TableResults allocate_tables(std::int64_t n_obs, std::int64_t n_src) {
  // Allocated in the order of the returned tuple: const, sin, cos.
  auto phi_const = allocate<cdouble, 2>({n_obs, n_src});
  auto phi_sin = allocate<cdouble, 2>({n_obs, n_src});
  auto phi_cos = allocate<cdouble, 2>({n_obs, n_src});
  // Moving a Result hands over the array reference without touching its buffer, so the data
  // pointer stored in the matching view stays valid.
  return {std::move(phi_const), std::move(phi_sin), std::move(phi_cos)};
}

// Validates, allocates, runs the kernel without the lock, then returns the three arrays. Every
// check throws before the kernel starts, so a bad argument never leaves a partly computed result.
py::tuple sinusoidal_field_tensor(const RealArray& obs_centers, const RealArray& obs_tangents,
                                  const RealArray& src_centers, const RealArray& src_tangents,
                                  const RealArray& seg_h, double a, double k, double eta,
                                  const RealArray& gl_t, const RealArray& gl_w,
                                  std::uint64_t cancel_flag) {
  const auto v = checked_segments(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                  gl_t, gl_w);
  // A flag of 0 gives an empty cell. A misaligned or unmapped address raises ValueError here,
  // before memory is spent on the tables.
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  auto tables =
      allocate_tables(v.observers.centers.extent(0), v.sources.centers.extent(0));
  const SinusoidalParameters params{a, k, eta, v.gl_t, v.gl_w};
  // The views are passed in the order const, sin, cos, matching both allocate_tables and the
  // returned tuple; changing one place alone would swap results silently.
  const SinusoidalTables out{tables[0].view, tables[1].view, tables[2].view};
  // The lambda captures by reference, which is sound because the kernel call finishes before this
  // function's locals go away. It must not touch Python objects.
  run_without_lock(
      [&] { accel::sinusoidal_field_tensor(v.observers, v.sources, v.seg_h, params, cell, out); });
  return py::make_tuple(tables[0].array, tables[1].array, tables[2].array);
}

// A ground table: two-dimensional with shape (M_obs, N_src) exactly; the rank
// is part of the shape check, so a wrong rank gets the same message.
CView<double, 2> ground_table(const RealArray& table, std::int64_t n_obs, std::int64_t n_src) {
  // The rank test comes first and short-circuits, so shape(1) is not asked of a one-dimensional
  // table, where pybind11 would raise its own index error.
  require_runtime(table.ndim() == 2 && table.shape(0) == n_obs && table.shape(1) == n_src,
                  "refl tables must all have shape (M_obs, N_src)");
  return view<2>(table);
}

py::tuple sinusoidal_field_tensor_refl(
    const RealArray& obs_centers, const RealArray& obs_tangents, const RealArray& src_centers,
    const RealArray& src_tangents, const RealArray& seg_h, double a, double k, double eta,
    const RealArray& gl_t, const RealArray& gl_w, const RealArray& cos_th, const RealArray& px,
    const RealArray& py, const RealArray& tm_p, const RealArray& tn_p, std::complex<double> eps_t,
    std::uint64_t cancel_flag) {
  const auto v = checked_segments(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                  gl_t, gl_w);
  const std::int64_t n_obs = v.observers.centers.extent(0);
  const std::int64_t n_src = v.sources.centers.extent(0);
  // The tables are checked in argument order, each against the same (M, N). They are plain views,
  // so the arrays behind them must stay alive through the kernel call.
  const ReflectionTables ground{ground_table(cos_th, n_obs, n_src),
                                ground_table(px, n_obs, n_src),
                                ground_table(py, n_obs, n_src),
                                ground_table(tm_p, n_obs, n_src),
                                ground_table(tn_p, n_obs, n_src),
                                eps_t};
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  auto tables = allocate_tables(n_obs, n_src);
  const SinusoidalParameters params{a, k, eta, v.gl_t, v.gl_w};
  const SinusoidalTables out{tables[0].view, tables[1].view, tables[2].view};
  run_without_lock([&] {
    accel::sinusoidal_field_tensor_refl(v.observers, v.sources, v.seg_h, params, ground, cell, out);
  });
  // The parameter named py does not hide the namespace here: a name before :: is looked up only
  // among namespaces, types and templates.
  return py::make_tuple(tables[0].array, tables[1].array, tables[2].array);
}

}  // namespace

void def_sinusoidal_field_tensor(py::module_& m) {
  // The py::arg names attach to parameters by position. Swapping two names of the same type would
  // compile and silently exchange the arguments of keyword callers.
  m.def("sinusoidal_field_tensor", &sinusoidal_field_tensor, py::arg("obs_centers"),
        py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),
        py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"),
        py::arg("gl_w"), py::arg("cancel_flag") = 0, doc_sinusoidal_field_tensor);
}

void def_sinusoidal_field_tensor_refl(py::module_& m) {
  m.def("sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_refl,
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
        py::arg("gl_t"), py::arg("gl_w"), py::arg("cos_th"), py::arg("px"), py::arg("py"),
        py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"), py::arg("cancel_flag") = 0,
        doc_sinusoidal_field_tensor_refl);
}

}  // namespace accel::binding
