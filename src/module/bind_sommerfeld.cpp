// Bindings of the Sommerfeld ground kernels.
#include <cmath>

#include "accel/sommerfeld.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

// Python entries for evaluating six integrals at (rho, h) nodes, projecting an interpolated
// remainder field onto point pairs, and assembling that remainder directly into a basis-by-basis
// block. Each entry takes views of its arrays, checks shapes and ranges, validates the cancel
// cell, allocates the result and then calls the kernel. The two remainder entries share
// checked_remainder_grid, which turns the flattened grid arguments into one RemainderGrid, and
// they release the interpreter lock around the kernel. The checks must come first because the
// kernels index through raw views.
constexpr const char* doc_somm_six_integrals_batch =
    R"doc(Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across nodes. form: 0 auto, 1 Bessel, 2 Hankel. Returns (n, 6) complex in _six_integrals order.)doc";

// Unlike the other kernels, this one keeps the interpreter lock for the whole
// call, parallel node loop included.
py::array_t<cdouble> somm_six_integrals_batch(cdouble eps_t, double k2, const RealArray& rho_array,
                                              const RealArray& h_array, double rtol, int form,
                                              std::uint64_t cancel_flag) {
  const auto rho = view<1>(rho_array);
  const auto h = view<1>(h_array);
  const std::int64_t n = rho.extent(0);
  // This entry reports bad input as ValueError through require_value, whereas the remainder
  // entries below use RuntimeError for shapes.
  require_value(h.extent(0) == n, "rho and h must have the same length");
  // The range is tested on the plain int, so the later cast to SommerfeldForm only sees 0, 1 or 2.
  require_value(form >= 0 && form <= 2, "form must be 0 (auto), 1 (J) or 2 (H)");
  for (std::int64_t i = 0; i < n; ++i) {
    // One bad node rejects the whole batch before anything is allocated. The node (0, 0.5) passes
    // because one coordinate is positive; (0, 0) passes the first two tests but fails the third.
    const double r = rho(i), z = h(i);
    // Written so that NaN fails the test.
    require_value(r >= 0.0 && z >= 0.0 && (r > 0.0 || z > 0.0),
                  "need rho, h >= 0 and R1 > 0 at every node");
  }
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  // One row per node and six columns, one for each integral. An empty rho gives a (0, 6) result.
  auto out = allocate<cdouble, 2>({n, 6});
  somm_six_integrals(eps_t, k2, rho, h, rtol, static_cast<SommerfeldForm>(form), out.view, cell);
  return out.array;
}

constexpr const char* doc_remainder_field_proj_batch =
    R"doc(Fused Sommerfeld smooth-remainder assembly: interpolate the four grid surfaces (4x4 Lagrange) and project t_m.F(r_m,r_n).t_n per (observer, source) pair; OpenMP over observer rows. Returns (M, S) complex. The grid is passed flattened (per-region r0/dr/th0/dth length-3 arrays + a list of three (4,n_r,n_th) value tables).)doc";

constexpr const char* doc_sommerfeld_remainder_bspline_Q =
    R"doc(Fully-fused b-spline Galerkin Sommerfeld remainder over an obs/src rectangle: interpolate + project + moment-quadrature + basis-assemble into the (nI, nJ) Q block directly (no Jf / einsum intermediates). Dense block = symmetric case (obs==src, loc==supp_seg); the ACA sampler passes thin segment subsets with local support maps. Grid as in remainder_field_proj_batch.)doc";

// The remainder grid's checks and its views.  The stencil needs four rows and
// four columns per table and the region lookup three values per array.
RemainderGrid checked_remainder_grid(const RealArray& reg_r0_array, const RealArray& reg_dr_array,
                                     const RealArray& reg_th0_array,
                                     const RealArray& reg_dth_array,
                                     const ComplexArrayList& reg_vals, double r1_max,
                                     double r_break, double th_split) {
  // These views are taken in the reverse of the argument order, which decides the message when
  // several arrays have the wrong rank: reg_dth is reported first.
  const auto reg_dth = view<1>(reg_dth_array);
  const auto reg_th0 = view<1>(reg_th0_array);
  const auto reg_dr = view<1>(reg_dr_array);
  const auto reg_r0 = view<1>(reg_r0_array);
  // Must precede the loop, which reads reg_vals[0] to reg_vals[2] without a bounds check.
  require_runtime(reg_vals.size() == 3, "expected 3 region value tables");
  std::array<CView<cdouble, 3>, 3> tables;
  for (std::size_t g = 0; g < 3; ++g) {
    // The view borrows the buffer of the list element. Both callers hold reg_vals by reference for
    // the whole call, so the buffer outlives the kernel.
    tables[g] = view<3>(reg_vals[g]);
    require_runtime(tables[g].extent(0) == 4, "region values must have shape (4, n_r, n_th)");
  }
  // A second pass, so a wrong leading extent in any table is reported before a too small grid in
  // any other. A table of shape (4, 4, 4) is the smallest accepted.
  for (const auto& table : tables)
    require_runtime(table.extent(1) >= 4 && table.extent(2) >= 4,
                    "region values need n_r >= 4 and n_th >= 4 (4x4 stencil)");
  // Longer arrays are accepted, since only the minimum of three values is required.
  require_runtime(reg_r0.extent(0) >= 3 && reg_dr.extent(0) >= 3 && reg_th0.extent(0) >= 3 &&
                      reg_dth.extent(0) >= 3,
                  "reg_r0, reg_dr, reg_th0, reg_dth must hold one value per region (3)");
  return make_remainder_grid(tables, reg_r0, reg_dr, reg_th0, reg_dth, r1_max, r_break, th_split);
}

// Produces one complex value for each pair of an observer point and a source point. Each point
// carries its own tangent, so points and tangents must match row by row within a set, while the
// two sets may differ in length.
py::array_t<cdouble> remainder_field_proj_batch(
    const RealArray& obs_array, const RealArray& t_obs_array, const RealArray& src_array,
    const RealArray& t_src_array, double ground_z, double k, double r1_max, double r_break,
    double th_split, const RealArray& reg_r0, const RealArray& reg_dr, const RealArray& reg_th0,
    const RealArray& reg_dth, const ComplexArrayList& reg_vals, std::uint64_t cancel_flag) {
  const auto obs = view<2>(obs_array);
  const auto t_obs = view<2>(t_obs_array);
  const auto src = view<2>(src_array);
  const auto t_src = view<2>(t_src_array);
  // The second extents are checked before the row counts, so an array that fails both tests is
  // reported for its shape.
  require_runtime(
      obs.extent(1) == 3 && t_obs.extent(1) == 3 && src.extent(1) == 3 && t_src.extent(1) == 3,
      "obs/src/tangent arrays must have shape (*, 3)");
  require_runtime(obs.extent(0) == t_obs.extent(0) && src.extent(0) == t_src.extent(0),
                  "points and tangents must have matching length");
  // The grid is checked after the point arrays and before the cancel cell and the allocation, so a
  // bad grid costs no result memory.
  const RemainderGrid grid =
      checked_remainder_grid(reg_r0, reg_dr, reg_th0, reg_dth, reg_vals, r1_max, r_break, th_split);
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  // Rows follow the observers and columns the sources: 10 observers and 4 sources give a (10, 4)
  // array.
  auto out = allocate<cdouble, 2>({obs.extent(0), src.extent(0)});
  // Only views and plain numbers are used inside, as needed without the interpreter lock; the
  // arrays behind the views are kept alive by the parameters.
  run_without_lock(
      [&] { remainder_field_proj(grid, obs, t_obs, src, t_src, ground_z, k, out.view, cell); });
  return out.array;
}

// Fills a matrix whose rows are the bases in loc_I and whose columns are those in loc_J. Three
// reference sizes are read from the arguments, namely the segment counts, the node count q and the
// term count n_d, and the other arrays are checked against them. The grid is checked midway, so
// its errors take precedence over those of the tangent, polynomial row and index checks.
py::array_t<cdouble> sommerfeld_remainder_bspline_Q(
    const RealArray& obs_nodes_array, const RealArray& obs_tang_array,
    const RealArray& W_obs_array, const RealArray& src_nodes_array,
    const RealArray& src_tang_array, const RealArray& W_src_array, const IndexArray& loc_I_array,
    const RealArray& pI_array, const IndexArray& loc_J_array, const RealArray& pJ_array,
    double ground_z, double k, double r1_max, double r_break, double th_split,
    const RealArray& reg_r0, const RealArray& reg_dr, const RealArray& reg_th0,
    const RealArray& reg_dth, const ComplexArrayList& reg_vals, std::uint64_t cancel_flag) {
  const auto obs_nodes = view<3>(obs_nodes_array);
  const auto obs_tang = view<2>(obs_tang_array);
  const auto W_obs = view<3>(W_obs_array);
  const auto src_nodes = view<3>(src_nodes_array);
  const auto src_tang = view<2>(src_tang_array);
  const auto W_src = view<3>(W_src_array);
  const auto loc_I = view<2>(loc_I_array);
  const auto loc_J = view<2>(loc_J_array);
  const auto pI = view<3>(pI_array);
  const auto pJ = view<3>(pJ_array);
  // Segment counts come from the node arrays, and every per-segment array and index is then held
  // to them.
  const std::int64_t n_obs = obs_nodes.extent(0), n_src = src_nodes.extent(0);
  // q is taken from the observer nodes, and the source side must use the same number of nodes per
  // segment.
  const std::int64_t q = obs_nodes.extent(1);
  require_runtime(obs_nodes.extent(2) == 3 && src_nodes.extent(2) == 3 && src_nodes.extent(1) == q,
                  "obs/src nodes must be (n_seg, q, 3), same q");
  // The leading extent of W_obs fixes the number of polynomial terms for both sides.
  const std::int64_t n_d = W_obs.extent(0);
  // With n_d = 3, 20 observer segments and q = 4, W_obs must be (3, 20, 4), and W_src must have
  // the same first and last extents.
  require_runtime(W_obs.extent(1) == n_obs && W_obs.extent(2) == q && W_src.extent(1) == n_src &&
                      W_src.extent(2) == q && W_src.extent(0) == n_d,
                  "W_obs/W_src inconsistent with nodes/degree");
  require_runtime(q >= 1, "the quadrature rule must have at least one node");
  // Each basis row holds n_d segment indices in loc and an n_d by n_d coefficient block in pI or
  // pJ. For n_d = 3 and 12 bases, loc_I is (12, 3) and pI is (12, 3, 3).
  require_runtime(loc_I.extent(1) == n_d && loc_J.extent(1) == n_d && pI.extent(1) == n_d &&
                      pI.extent(2) == n_d && pJ.extent(1) == n_d && pJ.extent(2) == n_d,
                  "loc/polys inconsistent with degree");
  const RemainderGrid grid = checked_remainder_grid(reg_r0, reg_dr, reg_th0, reg_dth, reg_vals,
                                                    r1_max, r_break, th_split);
  // The kernel indexes with all of these: reject what would read outside.
  require_runtime(obs_tang.extent(0) == n_obs && obs_tang.extent(1) == 3 &&
                      src_tang.extent(0) == n_src && src_tang.extent(1) == 3,
                  "obs_tang/src_tang must have shape (n_seg, 3)");
  // The number of bases comes from loc_I and loc_J; extra rows in pI or pJ are allowed.
  require_runtime(pI.extent(0) >= loc_I.extent(0) && pJ.extent(0) >= loc_J.extent(0),
                  "pI/pJ must hold a row for every basis of loc_I/loc_J");
  // Index values can be tested only by reading them all. With n_obs = 5, entry 4 passes while 5
  // and -1 are rejected; an empty table passes and gives an empty side of Q.
  require_runtime(indices_within(loc_I, n_obs) && indices_within(loc_J, n_src),
                  "loc_I/loc_J entries must lie in [0, n_obs) / [0, n_src)");
  // The limit is a constant shared with the kernel's header, but the number in the message is
  // written by hand, so the two must be changed together.
  require_runtime(n_d <= max_remainder_powers, "at most 8 polynomial terms (W_obs.shape[0] <= 8)");
  const CancelCell cell = checked_cancel_cell(cancel_flag);
  // Sized by the basis counts, not the segment counts: 12 and 9 bases give a (12, 9) block
  // whatever the segments number.
  auto Q = allocate<cdouble, 2>({loc_I.extent(0), loc_J.extent(0)});
  run_without_lock([&] {
    remainder_bspline_q(grid, obs_nodes, obs_tang, W_obs, src_nodes, src_tang, W_src, loc_I, pI,
                        loc_J, pJ, ground_z, k, Q.view, cell);
  });
  return Q.array;
}

}  // namespace

void def_somm_six_integrals_batch(py::module_& m) {
  // With the defaults a caller gets a tolerance of 1e-9, the automatic form and no cancel cell.
  m.def("somm_six_integrals_batch", &somm_six_integrals_batch, py::arg("eps_t"), py::arg("k2"),
        py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9, py::arg("form") = 0,
        py::arg("cancel_flag") = 0, doc_somm_six_integrals_batch);
}


void def_remainder_field_proj_batch(py::module_& m) {
  // The grid arguments have no defaults and keep the same order as in
  // sommerfeld_remainder_bspline_Q, so a caller can pass the same trailing arguments to both.
  m.def("remainder_field_proj_batch", &remainder_field_proj_batch, py::arg("obs"),
        py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"),
        py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("reg_r0"),
        py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"),
        py::arg("cancel_flag") = 0, doc_remainder_field_proj_batch);
}

void def_sommerfeld_remainder_bspline_Q(py::module_& m) {
  // Many neighbouring parameters share one type, so the order of these names must follow the C++
  // signature exactly; the compiler cannot notice two swapped names.
  m.def("sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q, py::arg("obs_nodes"),
        py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"), py::arg("src_tang"),
        py::arg("W_src"), py::arg("loc_I"), py::arg("pI"), py::arg("loc_J"), py::arg("pJ"),
        py::arg("ground_z"), py::arg("k"), py::arg("r1_max"), py::arg("r_break"),
        py::arg("th_split"), py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"),
        py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0,
        doc_sommerfeld_remainder_bspline_Q);
}

}  // namespace accel::binding
