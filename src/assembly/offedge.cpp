// Fused off-edge blocks Z[I, J]: the product-rule moments of the regularised
// Green's function and the Galerkin combine in one call, with no moment
// tensor handed back to the caller.
//
// A segment pair is shared by every entry whose bases both touch it, up to
// (D+1)^2 entries of a row-column neighbourhood, so each distinct pair of the
// segments the bases use is integrated once per call into a pair table, one
// row of row-segment pairs per work item; the entries are then combined from
// the table with the shared combine.  The table holds only the used segments
// of each union, so its size never exceeds the pairs a literal entry-by-entry
// evaluation would integrate.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/moments.hpp"
#include "accel/sinusoidal.hpp"

namespace accel {
namespace {

// The union rows the bases of one side touch, renumbered in increasing order,
// with their node tables, tangents and midpoints.
template <int D>
detail::UsedSegments used_segments(const BlockSide& side, CView<double, 1> gl_t,
                                   CView<double, 1> gl_w, bool block_is_empty) {
  detail::UsedSegments used;
  const std::int64_t n_union = side.seg_l.extent(0);
  const std::int64_t n_bases = block_is_empty ? 0 : side.supp.extent(0);
  std::vector<std::int64_t> local(static_cast<std::size_t>(n_union), -1);
  for (std::int64_t b = 0; b < n_bases; ++b)
    for (int s = 0; s <= D; ++s) local[static_cast<std::size_t>(side.supp(b, s))] = 0;
  std::vector<std::int64_t> union_row;
  for (std::int64_t n = 0; n < n_union; ++n)
    if (local[static_cast<std::size_t>(n)] == 0) {
      local[static_cast<std::size_t>(n)] = static_cast<std::int64_t>(union_row.size());
      union_row.push_back(n);
    }
  const std::int64_t n_used = static_cast<std::int64_t>(union_row.size());

  // End points of the used segments, gathered so the node tables follow the
  // shared conventions on a contiguous set.
  std::vector<double> ends(static_cast<std::size_t>(2 * 3 * n_used));
  used.tangent.resize(static_cast<std::size_t>(3 * n_used));
  used.midpoint.resize(static_cast<std::size_t>(3 * n_used));
  for (std::int64_t u = 0; u < n_used; ++u) {
    const std::int64_t n = union_row[static_cast<std::size_t>(u)];
    for (int c = 0; c < 3; ++c) {
      const double l = side.seg_l(n, c), r = side.seg_r(n, c);
      ends[static_cast<std::size_t>(3 * u + c)] = l;
      ends[static_cast<std::size_t>(3 * (n_used + u) + c)] = r;
      used.tangent[static_cast<std::size_t>(3 * u + c)] = side.tangent(n, c);
      used.midpoint[static_cast<std::size_t>(3 * u + c)] = 0.5 * l + 0.5 * r;
    }
  }
  CView<double, 2> seg_l{ends.data(), {n_used, 3}, {3 * sizeof(double), sizeof(double)}};
  CView<double, 2> seg_r{ends.data() + 3 * n_used, {n_used, 3}, {3 * sizeof(double), sizeof(double)}};
  used.nodes = detail::segment_nodes(seg_l, seg_r, gl_t, gl_w);

  used.local_supp.resize(static_cast<std::size_t>(n_bases * (D + 1)));
  for (std::int64_t b = 0; b < n_bases; ++b)
    for (int s = 0; s <= D; ++s)
      used.local_supp[static_cast<std::size_t>(b * (D + 1) + s)] =
          local[static_cast<std::size_t>(side.supp(b, s))];
  return used;
}

template <int D>
CView<std::int64_t, 2> local_support(const detail::UsedSegments& used, std::int64_t n_bases) noexcept {
  return {used.local_supp.data(), {n_bases, D + 1},
          {(D + 1) * static_cast<std::int64_t>(sizeof(std::int64_t)), sizeof(std::int64_t)}};
}

// Moments of every used row segment against every used column segment; one
// row of pairs per work item (the cancellation grain of this stage).
template <int D, class RowExtra>
void fill_pair_table(OffedgePlan<D>& plan, double a_squared, double k, CancelCell cell,
                     RowExtra&& row_extra) {
  constexpr std::int64_t slots = detail::moment_slots<D>;
  const std::int64_t n_cols = plan.cols.count();
  if (n_cols == 0) return;
  char* table = reinterpret_cast<char*>(plan.moments.data());
  parallel_for(plan.rows.count(), Schedule::static_blocks, cell, [&](std::int64_t s) noexcept {
    const std::int64_t slot_bytes = sizeof(cdouble);
    const detail::MomentRowOut row{table + s * n_cols * slots * slot_bytes, (D + 1) * slot_bytes,
                                   slot_bytes, slots * slot_bytes};
    detail::full_moment_row<D>(plan.rows.nodes, s, plan.cols.nodes, a_squared, k, row);
    row_extra(s);
  });
}

// The pair-table lookup of the combine: moments of used pair (m, n).
template <int D>
auto table_lookup(const OffedgePlan<D>& plan) noexcept {
  constexpr std::int64_t slots = detail::moment_slots<D>;
  const cdouble* table = plan.moments.data();
  const std::int64_t n_cols = plan.cols.count();
  return [table, n_cols](std::int64_t m, std::int64_t n) noexcept {
    return detail::TableMoments{reinterpret_cast<const char*>(table + (m * n_cols + n) * slots),
                                (D + 1) * static_cast<std::int64_t>(sizeof(cdouble)),
                                sizeof(cdouble)};
  };
}

inline double dot3(const double* x, const double* y) noexcept {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

}  // namespace

template <int D>
OffedgePlan<D> offedge_plan(const BlockSide& rows, const BlockSide& cols, CView<double, 1> gl_t,
                            CView<double, 1> gl_w, bool with_ground) {
  const bool empty = rows.supp.extent(0) == 0 || cols.supp.extent(0) == 0;
  OffedgePlan<D> plan;
  plan.rows = used_segments<D>(rows, gl_t, gl_w, empty);
  plan.cols = used_segments<D>(cols, gl_t, gl_w, empty);
  plan.polys_I = rows.polys;
  plan.polys_J = cols.polys;
  const std::size_t n_pairs = static_cast<std::size_t>(plan.rows.count() * plan.cols.count());
  plan.moments.resize(n_pairs * detail::moment_slots<D>);
  if (with_ground) plan.weights.resize(n_pairs);
  return plan;
}

template <int D>
void offedge_block(OffedgePlan<D>& plan, double a_squared, double k, double omega, double eps,
                   double mu, View<cdouble, 2> Z, CancelCell cell) {
  const std::int64_t n_I = Z.extent(0), n_J = Z.extent(1);
  if (n_I == 0 || n_J == 0) return;
  fill_pair_table<D>(plan, a_squared, k, cell, [](std::int64_t) noexcept {});

  const double omega_mu = omega * mu;
  const double inv_omega_eps = 1.0 / (omega * eps);
  const auto supp_I = local_support<D>(plan.rows, n_I);
  const auto supp_J = local_support<D>(plan.cols, n_J);
  const auto moments = table_lookup<D>(plan);
  const double* tan_I = plan.rows.tangent.data();
  const double* tan_J = plan.cols.tangent.data();
  const auto tangent_weight = [tan_I, tan_J](std::int64_t m, std::int64_t n) noexcept {
    return dot3(tan_I + 3 * m, tan_J + 3 * n);
  };
  parallel_for(n_I * n_J, Schedule::static_blocks, cell, [&](std::int64_t entry) noexcept {
    const std::int64_t i = entry / n_J, j = entry % n_J;
    const auto test = detail::load_basis<D>(supp_I, plan.polys_I, i);
    const auto source = detail::load_basis<D>(supp_J, plan.polys_J, j);
    const auto potentials = detail::galerkin_combine<D>(test, source, moments, tangent_weight);
    Z(i, j) = detail::impedance_entry(potentials, omega_mu, inv_omega_eps);
  });
}

template <int D>
void offedge_block_refl(OffedgePlan<D>& plan, double a_squared, double k, double omega,
                        double eps, double mu, const ReflectionGround& ground, View<cdouble, 2> Z,
                        CancelCell cell) {
  const std::int64_t n_I = Z.extent(0), n_J = Z.extent(1);
  if (n_I == 0 || n_J == 0) return;
  const std::int64_t n_cols = plan.cols.count();
  const double* tan_I = plan.rows.tangent.data();
  const double* tan_J = plan.cols.tangent.data();
  const double* mid_I = plan.rows.midpoint.data();
  const double* mid_J = plan.cols.midpoint.data();
  detail::PairWeights* weights = plan.weights.data();
  const detail::ComplexSum c0 = detail::load_complex(ground.phi_c0);
  const detail::ComplexSum c1 = detail::load_complex(ground.phi_c1);
  // Weights of the pair (s, image r) at its specular angle, once per pair.
  const auto pair_weight_row = [&](std::int64_t s) noexcept {
    const double* ts = tan_I + 3 * s;
    for (std::int64_t r = 0; r < n_cols; ++r) {
      const double* tr = tan_J + 3 * r;
      const ImageIncidence inc = image_incidence(mid_I + 3 * s, mid_J + 3 * r);
      const FresnelCoefficients rho = fresnel_coefficients(ground.eps_t, inc.cos_theta);
      const double ts_p = inc.px * ts[0] + inc.py * ts[1];
      const double tr_p = inc.px * tr[0] + inc.py * tr[1];
      detail::PairWeights& w = weights[s * n_cols + r];
      w.A = detail::load_complex(fresnel_dyad(rho.rho_v, rho.rho_h, dot3(ts, tr), ts_p, tr_p));
      w.Phi = c0;
      detail::add_weighted(w.Phi, c1, detail::load_complex(rho.rho_v));
    }
  };
  fill_pair_table<D>(plan, a_squared, k, cell, pair_weight_row);

  const double omega_mu = omega * mu;
  const double inv_omega_eps = 1.0 / (omega * eps);
  const auto supp_I = local_support<D>(plan.rows, n_I);
  const auto supp_J = local_support<D>(plan.cols, n_J);
  const auto moments = table_lookup<D>(plan);
  const auto pair_weights = [weights, n_cols](std::int64_t m, std::int64_t n) noexcept {
    return weights[m * n_cols + n];
  };
  parallel_for(n_I * n_J, Schedule::static_blocks, cell, [&](std::int64_t entry) noexcept {
    const std::int64_t i = entry / n_J, j = entry % n_J;
    const auto test = detail::load_basis<D>(supp_I, plan.polys_I, i);
    const auto source = detail::load_basis<D>(supp_J, plan.polys_J, j);
    const auto potentials =
        detail::galerkin_combine_weighted<D>(test, source, moments, pair_weights);
    Z(i, j) = detail::impedance_entry(potentials, omega_mu, inv_omega_eps);
  });
}

template OffedgePlan<1> offedge_plan<1>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                        CView<double, 1>, bool);
template OffedgePlan<2> offedge_plan<2>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                        CView<double, 1>, bool);
template void offedge_block<1>(OffedgePlan<1>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block<2>(OffedgePlan<2>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block_refl<1>(OffedgePlan<1>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);
template void offedge_block_refl<2>(OffedgePlan<2>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);

}  // namespace accel
