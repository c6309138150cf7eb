// Bindings of the B-spline Galerkin assembly kernels.
#include <initializer_list>
#include <optional>

#include "accel/assembly.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

// The docstrings in this file are passed as the last argument of m.def by the def_ functions at
// its end, so they are what Python's help shows for the bound kernels.
constexpr const char* doc_assemble_Z_bspline =
    R"doc(Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, per-basis polynomial coefficients, support-segment map, and tangent-dot table. Templated on max_d at compile time; currently instantiated for max_d in {1, 2}. Single-k.)doc";

constexpr const char* doc_assemble_Z_bspline_weighted =
    R"doc(Weighted assemble_Z_bspline for the reflection-coefficient finite ground: complex per-segment-pair weight tables on both terms — wA_all (Fresnel dyad tangent table) on the A term, wPhi_all (image-charge weight) on the Φ term. Templated on max_d in {1, 2}; single-k.)doc";

constexpr const char* doc_assemble_Z_bspline_swept =
    R"doc(Batched (swept-k) assemble: J is (n_k, max_d+1, max_d+1, N, N) and omega is an array; the basis tables are k-independent. Returns (n_k, n_basis, n_basis) — the bspline analog of triangular's batched assemble_Z.)doc";

// A per-pair table the support entries index on both of its segment axes.
struct IndexedTable {
  // Extents of the table's two segment axes. They are kept apart because a table need not be
  // square: with rows = 10 and cols = 8 the highest support entry that passes is 7.
  std::int64_t rows, cols;
  // Text reported when an entry falls outside this table. The struct does not own it; the callers
  // pass string literals.
  const char* message;
};

// Every support entry must be non-negative and lie below both segment axes of
// each table it indexes; the tables are checked in the order given.
void require_support_indexes(CView<std::int64_t, 2> support_seg,
                             std::initializer_list<IndexedTable> tables) {
  // One scan for the smallest and largest entry is enough, because the entries fit a table exactly
  // when these two do. An empty map comes back with lo > hi and passes whatever the size of the
  // tables.
  const IndexRange range = index_range(support_seg);
  if (range.lo > range.hi) return;  // no basis functions
  // The sign does not depend on a table, so it is tested once, and before the upper bounds: a map
  // holding both -1 and a too large entry reports the negative one.
  require_value(range.lo >= 0, "support_seg entries must be non-negative");
  // The largest entry must fit both axes, since a segment appears as a row through one basis and
  // as a column through the other. With several tables too small, the first in the list decides
  // which message the caller sees.
  for (const IndexedTable& table : tables)
    require_value(range.hi < table.rows && range.hi < table.cols, table.message);
}

// Shared by the two single-frequency bindings. The swept one has its own text, because its leading
// frequency axis moves the segment axes of J to 3 and 4.
constexpr const char* support_within_J =
    "support_seg entries must index the segment axes of J (J.shape(2:4))";
constexpr const char* support_within_td_all =
    "support_seg entries must index the rows and columns of td_all";

// The basis tables and the moment tensor of a single-frequency assembly.
template <int D>
void require_single_frequency_tables(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg,
                                     CView<double, 3> polys) {
  // The support map defines the number of bases, and polys has to agree with it. For D = 2 and 12
  // bases the shapes that pass are support_seg (12, 3), polys (12, 3, 3) and J (3, 3, N, M).
  const std::int64_t n_basis = support_seg.extent(0);
  require_runtime(support_seg.extent(1) == D + 1, "support_seg.shape(1) must equal D+1");
  require_runtime(
      polys.extent(0) == n_basis && polys.extent(1) == D + 1 && polys.extent(2) == D + 1,
      "polys.shape must be (n_basis, D+1, D+1)");
  // The two segment axes of J are left out here; require_support_indexes bounds them by the
  // entries actually used.
  require_runtime(J.extent(0) == D + 1 && J.extent(1) == D + 1, "J.shape(0:2) must be (D+1, D+1)");
}

// The bindings of the dense matrices share one order: views of the arrays, shape checks, support
// entries, the output array, then the kernel without the interpreter lock. The kernel writes
// straight into the array that is returned.
py::array_t<cdouble> assemble_Z_bspline(const ComplexArray& J_array,
                                        const IndexArray& support_seg_array,
                                        const RealArray& polys_array, const RealArray& td_all_array,
                                        double omega, double eps, double mu, int max_d,
                                        std::uint64_t cancel_flag) {
  // The lambda is compiled once per supported degree. Its argument carries the degree in its type,
  // which is why D is read with decltype and can serve as a template argument.
  return with_degree(max_d, "assemble_Z_bspline: max_d must be 1 or 2", [&](auto degree) {
    constexpr int D = decltype(degree)::value;
    const auto J = view<4>(J_array);
    const auto support_seg = view<2>(support_seg_array);
    const auto polys = view<3>(polys_array);
    const auto td_all = view<2>(td_all_array);
    const std::int64_t n_basis = support_seg.extent(0);
    require_single_frequency_tables<D>(J, support_seg, polys);
    // J and td_all are checked against the entries and not against each other, so their segment
    // axes may differ. Entries up to 7 pass with a 10 x 10 J and an 8 x 8 td_all.
    require_support_indexes(support_seg,
                            {{J.extent(2), J.extent(3), support_within_J},
                             {td_all.extent(0), td_all.extent(1), support_within_td_all}});
    // The integer from Python is turned into a cell while the lock is still held; the kernel then
    // receives just the cell.
    const CancelCell cell = checked_cancel_cell(cancel_flag);
    // Creating a NumPy array needs the interpreter lock, so the allocation has to come before
    // run_without_lock.
    auto Z = allocate<cdouble, 2>({n_basis, n_basis});
    // Inside this lambda no Python object may be created or touched, so it works on the views and
    // plain numbers alone. The arrays behind the views outlive the call, being held by the
    // caller's arguments and by Z.
    run_without_lock(
        [&] { assemble_z<D>(J, support_seg, polys, td_all, omega, eps, mu, Z.view, cell); });
    return Z.array;
  });
}

// Same path as assemble_Z_bspline, with two complex weight tables in place of the real td_all.
py::array_t<cdouble> assemble_Z_bspline_weighted(const ComplexArray& J_array,
                                                 const IndexArray& support_seg_array,
                                                 const RealArray& polys_array,
                                                 const ComplexArray& wA_all_array,
                                                 const ComplexArray& wPhi_all_array, double omega,
                                                 double eps, double mu, int max_d,
                                                 std::uint64_t cancel_flag) {
  return with_degree(max_d, "assemble_Z_bspline_weighted: max_d must be 1 or 2", [&](auto degree) {
    constexpr int D = decltype(degree)::value;
    const auto J = view<4>(J_array);
    const auto support_seg = view<2>(support_seg_array);
    const auto polys = view<3>(polys_array);
    const auto wA_all = view<2>(wA_all_array);
    const auto wPhi_all = view<2>(wPhi_all_array);
    const std::int64_t n_basis = support_seg.extent(0);
    require_single_frequency_tables<D>(J, support_seg, polys);
    // Equal shapes let the index check below stand for both tables: it looks at the extents of
    // wA_all alone. Without this test a smaller wPhi_all could be indexed past its end.
    require_runtime(
        wA_all.extent(0) == wPhi_all.extent(0) && wA_all.extent(1) == wPhi_all.extent(1),
        "wA_all / wPhi_all shape mismatch");
    require_support_indexes(
        support_seg,
        {{J.extent(2), J.extent(3), support_within_J},
         {wA_all.extent(0), wA_all.extent(1),
          "support_seg entries must index the rows and columns of wA_all and wPhi_all"}});
    const CancelCell cell = checked_cancel_cell(cancel_flag);
    auto Z = allocate<cdouble, 2>({n_basis, n_basis});
    run_without_lock([&] {
      assemble_z_weighted<D>(J, support_seg, polys, wA_all, wPhi_all, omega, eps, mu, Z.view, cell);
    });
    return Z.array;
  });
}

// Frequency is the first axis of J and of the result, and support_seg, polys and td_all serve all
// frequencies. Unlike the single-frequency bindings this one takes no cancel_flag.
py::array_t<cdouble> assemble_Z_bspline_swept(const ComplexArray& J_array,
                                              const IndexArray& support_seg_array,
                                              const RealArray& polys_array,
                                              const RealArray& td_all_array,
                                              const RealArray& omega_array_array, double eps,
                                              double mu, int max_d) {
  return with_degree(max_d, "assemble_Z_bspline_swept: max_d must be 1 or 2", [&](auto degree) {
    constexpr int D = decltype(degree)::value;
    const auto J = view<5>(J_array);
    const auto support_seg = view<2>(support_seg_array);
    const auto polys = view<3>(polys_array);
    const auto td_all = view<2>(td_all_array);
    const auto omega_array = view<1>(omega_array_array);
    const std::int64_t n_basis = support_seg.extent(0);
    // These shape checks are written out because require_single_frequency_tables takes a four-axis
    // J, while here the moment axes are 1 and 2 instead of 0 and 1.
    require_runtime(support_seg.extent(1) == D + 1, "support_seg.shape(1) must equal D+1");
    require_runtime(J.extent(1) == D + 1 && J.extent(2) == D + 1,
                    "J.shape(1:3) must be (D+1, D+1)");
    // Each slab of J is paired with the omega at the same position. With J (5, 3, 3, 40, 40), five
    // omegas and 12 bases the result is (5, 12, 12).
    require_runtime(omega_array.extent(0) == J.extent(0),
                    "omega_array length must match J.shape(0)");
    require_runtime(
        polys.extent(0) == n_basis && polys.extent(1) == D + 1 && polys.extent(2) == D + 1,
        "polys.shape must be (n_basis, D+1, D+1)");
    require_support_indexes(
        support_seg,
        {{J.extent(3), J.extent(4),
          "support_seg entries must index the segment axes of J (J.shape(3:5))"},
         {td_all.extent(0), td_all.extent(1), support_within_td_all}});
    auto Z = allocate<cdouble, 3>({J.extent(0), n_basis, n_basis});
    run_without_lock(
        [&] { assemble_z_swept<D>(J, support_seg, polys, td_all, omega_array, eps, mu, Z.view); });
    return Z.array;
  });
}

constexpr const char* doc_assemble_Z_enrich =
    R"doc(Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K≥3 junctions. Each enrichment basis is Φ_sing_stable(t) = t·log(t) − Σ_p proj_coeffs[p]·t^p with t = u_norm = u/h (origin=0) or 1 − u/h (origin=1), so the enrichment is L²-orthogonal to the local polynomial space on each segment. proj_coeffs must have length degree+1 and match the polys_poly third dim. Z_ep is computed independently from Z_pe (no .T shortcut). Single-k.)doc";

// Segment indices of the pieces that are integrated (a piece whose
// coefficients are all zero is skipped and its index never used).
bool used_pieces_within(CView<std::int64_t, 2> support, CView<double, 3> polys,
                        std::int64_t count) {
  // Reads polys at the same (i, slot) as support, so the first two extents of both must already be
  // known to agree. With no bases the loops do not run and the answer is true.
  for (std::int64_t i = 0; i < support.extent(0); ++i)
    for (std::int64_t slot = 0; slot < support.extent(1); ++slot) {
      // One non-zero coefficient makes the piece used. A NaN coefficient compares unequal to zero
      // and so counts as used, while -0.0 does not.
      bool used = false;
      for (std::int64_t p = 0; p < polys.extent(2); ++p) used = used || polys(i, slot, p) != 0.0;
      // A filler index is accepted on an unused piece. With count = 5, the entries 4 and -1 pass
      // if the second piece has only zero coefficients, and fail as soon as one of them is
      // non-zero.
      if (used && (support(i, slot) < 0 || support(i, slot) >= count)) return false;
    }
  return true;
}

// Gathers the arguments into one struct of views, checks them against each other and fills three
// blocks in a single kernel call. There is no max_d: the polynomial degree follows at run time
// from the last axis of polys_poly.
py::tuple assemble_Z_enrich(const IndexArray& spec_seg_array, const IndexArray& spec_origin_array,
                            const RealArray& seg_l_array, const RealArray& seg_r_array,
                            const RealArray& h_per_seg_array, const RealArray& td_all_array,
                            const IndexArray& supp_seg_poly_array,
                            const RealArray& polys_poly_array, double a_squared, double k,
                            double omega, double eps, double mu, const RealArray& gl_t01_array,
                            const RealArray& gl_w01_array, const RealArray& proj_coeffs_array) {
  // The values are given by position, and many neighbours share a type, so exchanging two of them,
  // such as eps and mu, would compile without a word. Keep this order in step with the fields of
  // EnrichmentInputs.
  EnrichmentInputs in{view<1>(spec_seg_array), view<1>(spec_origin_array), view<2>(seg_l_array),
                      view<2>(seg_r_array), view<1>(h_per_seg_array), view<2>(td_all_array),
                      view<2>(supp_seg_poly_array), view<3>(polys_poly_array), a_squared, k,
                      omega, eps, mu, view<1>(gl_t01_array), view<1>(gl_w01_array),
                      view<1>(proj_coeffs_array)};
  // n_e counts the enrichment bases and n_p the polynomial ones. The rows of seg_l fix the number
  // of segments that the other tables are measured against.
  const std::int64_t n_e = in.spec_seg.extent(0), n_p = in.supp_seg_poly.extent(0);
  const std::int64_t n_seg = in.seg_l.extent(0);
  require_runtime(in.spec_origin.extent(0) == n_e, "spec_origin must match spec_seg length");
  // Has to come before used_pieces_within, which indexes polys_poly with the extents of
  // supp_seg_poly.
  require_runtime(
      in.polys_poly.extent(0) == n_p && in.polys_poly.extent(1) == in.supp_seg_poly.extent(1),
      "polys_poly first two dims must match supp_seg_poly");
  require_runtime(in.gl_t01.extent(0) == in.gl_w01.extent(0),
                  "gl_t01 and gl_w01 must have matching length");
  require_runtime(in.gl_t01.extent(0) >= 1, "the quadrature rule must have at least one node");
  require_runtime(in.seg_l.extent(1) == 3 && in.seg_r.extent(1) == 3 && in.seg_r.extent(0) == n_seg,
                  "seg_l/seg_r must have shape (N_seg, 3)");
  require_runtime(in.proj_coeffs.extent(0) == in.polys_poly.extent(2),
                  "proj_coeffs length must equal d+1 (degree + 1)");
  // h_per_seg and td_all may be larger than the segment count, whereas seg_r must have exactly as
  // many rows as seg_l.
  require_value(in.h_per_seg.extent(0) >= n_seg,
                "h_per_seg must have one length per segment (N_seg)");
  require_value(in.td_all.extent(0) >= n_seg && in.td_all.extent(1) >= n_seg,
                "td_all must cover the segments: shape (N_seg, N_seg)");
  // An enrichment basis sits on one segment and has no unused pieces, so its indices are all
  // checked; the polynomial support below gets the exemption for zero pieces.
  require_value(indices_within(in.spec_seg, n_seg), "spec_seg entries must lie in 0..N_seg-1");
  require_value(used_pieces_within(in.supp_seg_poly, in.polys_poly, n_seg),
                "supp_seg_poly entries must lie in 0..N_seg-1");

  auto Z_pe = allocate<cdouble, 2>({n_p, n_e});
  auto Z_ep = allocate<cdouble, 2>({n_e, n_p});
  auto Z_ee = allocate<cdouble, 2>({n_e, n_e});
  // Without enrichment bases the three blocks each have a zero extent and nothing is left to fill.
  // n_p is not tested, because with n_p = 0 and n_e > 0 there is still Z_ee to compute.
  if (n_e > 0) run_without_lock([&] { assemble_enrichment(in, Z_pe.view, Z_ep.view, Z_ee.view); });
  return py::make_tuple(Z_pe.array, Z_ep.array, Z_ee.array);
}

constexpr const char* doc_bspline_assemble_offedge_block =
    R"doc(Fused off-edge Z[I, J] block assembly for the H-matrix / ACA solver: quadratures the a²-regularised full-kernel moments and performs the EFIE Galerkin combine in one pass, with no intermediate moment tensor. Segments are the per-block union referenced by the I/J bases; support_*_local index into them. Templated on max_d in {1, 2}; single-k.)doc";

constexpr const char* doc_bspline_assemble_offedge_block_refl =
    R"doc(Reflection-coefficient finite-ground image variant of bspline_assemble_offedge_block: J side passed pre-mirrored, the Fresnel dyad (from eps_t) weights the A term per segment pair and w_Phi = phi_c0 + phi_c1*rho_v weights the charge term. Templated on max_d in {1, 2}; single-k.)doc";

// The five arrays of one side of a block, held by reference, so a value of this type must not
// outlive the binding's arguments. It is built from braces in the order supp, polys, segl, segr,
// tan; the last three share a type, and a swap would compile.
struct BlockSideArrays {
  const IndexArray& supp;
  const RealArray& polys;
  const RealArray& segl;
  const RealArray& segr;
  const RealArray& tan;
};

// The views refer to the arrays and not to the struct, so the result stays usable after a
// temporary BlockSideArrays is gone.
BlockSide block_side_views(const BlockSideArrays& side) {
  return {view<2>(side.supp), view<3>(side.polys), view<2>(side.segl), view<2>(side.segr),
          view<2>(side.tan)};
}

// Error texts for one side, so that the same checks can name the Python argument at fault. The
// entries text belongs to require_block_entries, the other four to require_block_side.
struct BlockSideMessages {
  const char* polys;
  const char* segl;
  const char* segr;
  const char* tan;
  const char* entries;
};

constexpr BlockSideMessages row_side_messages{
    "polys_I must have shape (n_I, D+1, D+1), n_I = supp_I.shape(0)",
    "segl_I must have shape (N_I, 3)",
    "segr_I must have 3 columns and at least N_I = segl_I.shape(0) rows",
    "tan_I must have 3 columns and at least N_I = segl_I.shape(0) rows",
    "supp_I entries must lie in 0..N_I-1 (rows of segl_I)"};
constexpr BlockSideMessages column_side_messages{
    "polys_J must have shape (n_J, D+1, D+1), n_J = supp_J.shape(0)",
    "segl_J must have shape (N_J, 3)",
    "segr_J must have 3 columns and at least N_J = segl_J.shape(0) rows",
    "tan_J must have 3 columns and at least N_J = segl_J.shape(0) rows",
    "supp_J entries must lie in 0..N_J-1 (rows of segl_J)"};

// The tables of one side must cover what its support map indexes.
template <int D>
void require_block_side(const BlockSide& side, const BlockSideMessages& message) {
  // The rows of seg_l give the number of segments of this side. seg_r and tangent may have more:
  // with seg_l (12, 3) and seg_r (15, 3) the check passes, and support entries are later limited
  // to 0..11.
  const std::int64_t n_bases = side.supp.extent(0), n_union = side.seg_l.extent(0);
  require_value(side.polys.extent(0) == n_bases && side.polys.extent(1) == D + 1 &&
                    side.polys.extent(2) == D + 1,
                message.polys);
  require_value(side.seg_l.extent(1) == 3, message.segl);
  require_value(side.seg_r.extent(1) == 3 && side.seg_r.extent(0) >= n_union, message.segr);
  require_value(side.tangent.extent(1) == 3 && side.tangent.extent(0) >= n_union, message.tan);
}

// The checks every fused block entry shares, before its own: the two
// sides' tables and the quadrature rule (the support entries come last,
// by require_block_entries).
template <int D>
void require_block_pair(const BlockSide& rows, const BlockSide& cols, CView<double, 1> gl_t,
                        CView<double, 1> gl_w) {
  // Both support maps are tested before the per-side tables, since D + 1 pieces per basis is what
  // the shapes of polys are then compared with.
  require_runtime(rows.supp.extent(1) == D + 1 && cols.supp.extent(1) == D + 1,
                  "support arrays must have shape (n, D+1)");
  require_runtime(gl_t.extent(0) >= 1, "the quadrature rule must have at least one node");
  // The kernels use scratch buffers of fixed size, which caps the node count. The limit is also
  // spelled out in the message, so a change of max_nodes_per_segment has to be made there too.
  require_runtime(gl_t.extent(0) <= max_nodes_per_segment,
                  "n_qp > 8 not supported (scratch buffer size)");
  require_block_side<D>(rows, row_side_messages);
  require_block_side<D>(cols, column_side_messages);
  require_value(gl_w.extent(0) == gl_t.extent(0), "gl_t and gl_w must have matching length");
}

// Kept apart from require_block_side so that a caller can put its own argument checks in between,
// as bspline_aca_offedge_block does with tol, max_rank and the image arrays.
void require_block_entries(const BlockSide& side, const BlockSideMessages& message) {
  const IndexRange range = index_range(side.supp);
  if (range.lo > range.hi) return;  // no bases
  // Comparing with seg_l alone is enough once require_block_side has passed, because seg_r and
  // tangent then have at least as many rows.
  require_value(range.lo >= 0 && range.hi < side.seg_l.extent(0), message.entries);
}

// Both fused blocks: checks, the block allocated, per-call geometry with the
// lock held (none for an empty block), then the block filled without the
// lock.  ground == nullptr: free space.
template <int D>
py::array_t<cdouble> offedge_block_checked(const BlockSideArrays& row_arrays,
                                           const BlockSideArrays& column_arrays, double a_squared,
                                           double k, double omega, double eps, double mu,
                                           const RealArray& gl_t_array, const RealArray& gl_w_array,
                                           const ReflectionGround* ground,
                                           std::uint64_t cancel_flag) {
  const BlockSide rows = block_side_views(row_arrays);
  const BlockSide cols = block_side_views(column_arrays);
  const auto gl_t = view<1>(gl_t_array);
  const auto gl_w = view<1>(gl_w_array);
  require_block_pair<D>(rows, cols, gl_t, gl_w);
  require_block_entries(rows, row_side_messages);
  require_block_entries(cols, column_side_messages);
  const CancelCell cell = checked_cancel_cell(cancel_flag);

  auto Z = allocate<cdouble, 2>({rows.supp.extent(0), cols.supp.extent(0)});
  // A block without rows or columns, say 0 x 7, is returned with its shape and without building a
  // plan. The checks above have still run, so bad arguments are reported for empty blocks too.
  if (Z.view.extent(0) == 0 || Z.view.extent(1) == 0) return Z.array;
  // The plan takes the geometry and the quadrature rule but neither k nor omega. Its last argument
  // must agree with the branch below that picks the kernel.
  const OffedgePlanPtr<D> plan = offedge_plan<D>(rows, cols, gl_t, gl_w, ground != nullptr);
  run_without_lock([&] {
    if (ground)
      offedge_block_refl<D>(*plan, a_squared, k, omega, eps, mu, *ground, Z.view, cell);
    else
      offedge_block<D>(*plan, a_squared, k, omega, eps, mu, Z.view, cell);
  });
  return Z.array;
}

// Free-space form: the null ground pointer makes offedge_block_checked take the plain kernel.
py::array_t<cdouble> bspline_assemble_offedge_block(
    const IndexArray& supp_I, const RealArray& polys_I, const RealArray& segl_I,
    const RealArray& segr_I, const RealArray& tan_I, const IndexArray& supp_J,
    const RealArray& polys_J, const RealArray& segl_J, const RealArray& segr_J,
    const RealArray& tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const RealArray& gl_t, const RealArray& gl_w, std::uint64_t cancel_flag) {
  return with_degree(
      max_d, "bspline_assemble_offedge_block: max_d must be 1 or 2", [&](auto degree) {
        return offedge_block_checked<decltype(degree)::value>(
            {supp_I, polys_I, segl_I, segr_I, tan_I}, {supp_J, polys_J, segl_J, segr_J, tan_J},
            a_squared, k, omega, eps, mu, gl_t, gl_w, nullptr, cancel_flag);
      });
}

py::array_t<cdouble> bspline_assemble_offedge_block_refl(
    const IndexArray& supp_I, const RealArray& polys_I, const RealArray& segl_I,
    const RealArray& segr_I, const RealArray& tan_I, const IndexArray& supp_J,
    const RealArray& polys_J, const RealArray& segl_J, const RealArray& segr_J,
    const RealArray& tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const RealArray& gl_t, const RealArray& gl_w, std::complex<double> eps_t,
    std::complex<double> phi_c0, std::complex<double> phi_c1, std::uint64_t cancel_flag) {
  // Lives on this frame for the whole call, so passing its address down is fine. The pointer being
  // non-null selects the reflected kernel, even if the coefficients are zero.
  const ReflectionGround ground{eps_t, phi_c0, phi_c1};
  return with_degree(
      max_d, "bspline_assemble_offedge_block_refl: max_d must be 1 or 2", [&](auto degree) {
        return offedge_block_checked<decltype(degree)::value>(
            {supp_I, polys_I, segl_I, segr_I, tan_I}, {supp_J, polys_J, segl_J, segr_J, tan_J},
            a_squared, k, omega, eps, mu, gl_t, gl_w, &ground, cancel_flag);
      });
}

constexpr const char* doc_bspline_aca_offedge_block =
    R"doc(Low-rank factors (U, V), U (n_I, r) and V (r, n_J) complex with Z[I, J] ~ U @ V, by adaptive cross approximation with partial pivoting on rows and columns of the fused off-edge block sampled one at a time (every sampled entry equal bit for bit to the fused block's). First row 0; pivot the largest residual entry of the row; next row the largest residual entry of the new column among the rows not taken (a zero residual row passes to the first untaken row); stops when |u||v| <= tol |UV|_F, after max_rank crosses (-1: min(n_I, n_J)), or when every row has been taken. Over a ground, image_segl/image_segr/image_tan give the column bases' image segments: with eps_t None a perfect ground (minus the free block of the images), with eps_t the reflection-coefficient ground (bspline_assemble_offedge_block_refl on the images with phi_c0 = 0, phi_c1 = -1). With recompress, the factors are then shortened to the fewest crosses within tol of U @ V in Frobenius norm (Gram-Schmidt on the crosses, the SVD of the rank x rank core by one-sided Jacobi, the singular values whose tail holds at most tol of the norm dropped). Runs on the calling thread without the interpreter lock. Templated on max_d in {1, 2}; single-k.)doc";

// The image side reuses supp_J and polys_J, so those two keep their names here while the geometry
// texts name the image arguments.
constexpr BlockSideMessages image_side_messages{
    "polys_J must have shape (n_J, D+1, D+1), n_J = supp_J.shape(0)",
    "image_segl must have shape (N_image, 3)",
    "image_segr must have 3 columns and at least N_image = image_segl.shape(0) rows",
    "image_tan must have 3 columns and at least N_image = image_segl.shape(0) rows",
    "supp_J entries must lie in 0..N_image-1 (rows of image_segl)"};

// Does not go through offedge_block_checked, because no dense block is formed: the rank is known
// after the approximation has run, so U and V are allocated at the end and the crosses copied into
// them.
py::tuple bspline_aca_offedge_block(
    const IndexArray& supp_I, const RealArray& polys_I, const RealArray& segl_I,
    const RealArray& segr_I, const RealArray& tan_I, const IndexArray& supp_J,
    const RealArray& polys_J, const RealArray& segl_J, const RealArray& segr_J,
    const RealArray& tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const RealArray& gl_t_array, const RealArray& gl_w_array, double tol,
    std::int64_t max_rank, const std::optional<RealArray>& image_segl,
    const std::optional<RealArray>& image_segr, const std::optional<RealArray>& image_tan,
    std::optional<std::complex<double>> eps_t, bool recompress, std::uint64_t cancel_flag) {
  return with_degree(max_d, "bspline_aca_offedge_block: max_d must be 1 or 2", [&](auto degree) {
    constexpr int D = decltype(degree)::value;
    const BlockSide rows = block_side_views({supp_I, polys_I, segl_I, segr_I, tan_I});
    const BlockSide cols = block_side_views({supp_J, polys_J, segl_J, segr_J, tan_J});
    const auto gl_t = view<1>(gl_t_array);
    const auto gl_w = view<1>(gl_w_array);
    require_block_pair<D>(rows, cols, gl_t, gl_w);
    // Written as a positive comparison so that a NaN tolerance is refused as well.
    require_value(tol >= 0.0, "tol must be non-negative");
    require_value(max_rank >= -1, "max_rank must be -1 (no limit) or non-negative");
    // image_segl stands for the whole image side, and the other two must be present or absent with
    // it. This gives three accepted cases: no image for free space, the image alone for a perfect
    // ground, and the image with eps_t for the reflection-coefficient ground.
    const bool with_image = image_segl.has_value();
    require_value(image_segr.has_value() == with_image && image_tan.has_value() == with_image,
                  "image_segl, image_segr and image_tan must be given together");
    require_value(with_image || !eps_t.has_value(),
                  "eps_t needs the image column side (image_segl, image_segr, image_tan)");
    // The support entries are scanned after the cheap argument checks, and against the direct
    // segments first; the image segments follow below.
    require_block_entries(rows, row_side_messages);
    require_block_entries(cols, column_side_messages);
    // The 0.0 is a filler that lets the struct be built without eps_t; it is not read then,
    // because the pointer in image stays null.
    const ReflectionGround reflection{eps_t.value_or(0.0), 0.0, -1.0};
    // image keeps a pointer to reflection, which therefore has to be declared first and live as
    // long. Its columns start as the direct side and are replaced below when an image is given;
    // otherwise image is not passed on.
    BlockImage image{cols, eps_t ? &reflection : nullptr};
    if (with_image) {
      image.columns = block_side_views({supp_J, polys_J, *image_segl, *image_segr, *image_tan});
      require_block_side<D>(image.columns, image_side_messages);
      // The same entries of supp_J are checked a second time, since the image tables may have a
      // different number of rows from segl_J.
      require_block_entries(image.columns, image_side_messages);
    }
    const CancelCell cell = checked_cancel_cell(cancel_flag);

    // Declared outside the lambda so that the result outlives it. It holds plain C++ vectors,
    // which may be filled without the interpreter lock.
    CrossFactors factors;
    run_without_lock([&] {
      factors = offedge_aca<D>(rows, cols, with_image ? &image : nullptr, gl_t, gl_w, a_squared, k,
                               omega, eps, mu, tol, max_rank, cell);
      // The same tol serves the stopping rule above and the shortening here. With tol = 0.01 and
      // squared singular values 1, 1e-3 and 1e-5, the limit is about 1e-4 of the total: the tail
      // 1.01e-3 is above it, the tail 1e-5 below, so two crosses remain. A cancel request seen
      // here throws AbortedError before U and V exist.
      if (recompress) recompress_crosses(factors, rows.supp.extent(0), cols.supp.extent(0), tol, cell);
    });
    // The rank is read after the shortening, which may have lowered it. At rank 0 the results have
    // shapes (n_I, 0) and (0, n_J), whose product is a zero block.
    const std::int64_t n_I = rows.supp.extent(0), n_J = cols.supp.extent(0), rank = factors.rank;
    auto U = allocate<cdouble, 2>({n_I, rank});
    auto V = allocate<cdouble, 2>({rank, n_J});
    for (std::int64_t l = 0; l < rank; ++l) {
      // The factors store one cross after another, and cross l becomes column l of U. With n_I =
      // 4, l = 2 and i = 1, u[9] goes to U(1, 2).
      for (std::int64_t i = 0; i < n_I; ++i) U.view(i, l) = factors.u[static_cast<std::size_t>(l * n_I + i)];
      // In V cross l is a row, so the layout already matches: with n_J = 3, l = 2 and j = 1, v[7]
      // goes to V(2, 1).
      for (std::int64_t j = 0; j < n_J; ++j) V.view(l, j) = factors.v[static_cast<std::size_t>(l * n_J + j)];
    }
    return py::make_tuple(U.array, V.array);
  });
}

}  // namespace

// The py::arg names are the keywords Python callers use, and they are matched to the C++
// parameters by position. A parameter added or moved in the binding has to be added or moved here
// as well.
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

// No cancel_flag is registered, in line with the signature of the bound function.
void def_assemble_Z_bspline_swept(py::module_& m) {
  m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept, py::arg("J"),
        py::arg("support_seg"), py::arg("polys"), py::arg("td_all"), py::arg("omega_array"),
        py::arg("eps"), py::arg("mu"), py::arg("max_d"), doc_assemble_Z_bspline_swept);
}

void def_bspline_assemble_offedge_block(py::module_& m) {
  m.def("bspline_assemble_offedge_block", &bspline_assemble_offedge_block, py::arg("supp_I"),
        py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
        py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"),
        py::arg("tan_J"), py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"),
        py::arg("mu"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
        py::arg("cancel_flag") = 0, doc_bspline_assemble_offedge_block);
}

// eps_t, phi_c0 and phi_c1 have no defaults, so a caller must state the ground in full.
void def_bspline_assemble_offedge_block_refl(py::module_& m) {
  m.def("bspline_assemble_offedge_block_refl", &bspline_assemble_offedge_block_refl,
        py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"),
        py::arg("tan_I"), py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"),
        py::arg("segr_J"), py::arg("tan_J"), py::arg("a_squared"), py::arg("k"), py::arg("omega"),
        py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
        py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = 0,
        doc_bspline_assemble_offedge_block_refl);
}

// The defaults give the plain case: free space, no limit on the rank and no shortening. None for
// the image arrays and eps_t arrives in the binding as an empty std::optional.
void def_bspline_aca_offedge_block(py::module_& m) {
  m.def("bspline_aca_offedge_block", &bspline_aca_offedge_block, py::arg("supp_I"),
        py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
        py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"),
        py::arg("tan_J"), py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"),
        py::arg("mu"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("tol"),
        py::arg("max_rank") = -1, py::arg("image_segl") = py::none(),
        py::arg("image_segr") = py::none(), py::arg("image_tan") = py::none(),
        py::arg("eps_t") = py::none(), py::arg("recompress") = false, py::arg("cancel_flag") = 0,
        doc_bspline_aca_offedge_block);
}

// Takes neither max_d nor cancel_flag, and none of its arguments has a default.
void def_assemble_Z_enrich(py::module_& m) {
  m.def("assemble_Z_enrich", &assemble_Z_enrich, py::arg("spec_seg"), py::arg("spec_origin"),
        py::arg("seg_l"), py::arg("seg_r"), py::arg("h_per_seg"), py::arg("td_all"),
        py::arg("supp_seg_poly"), py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"),
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
        py::arg("proj_coeffs"), doc_assemble_Z_enrich);
}

}  // namespace accel::binding
