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
// evaluation would integrate; past a cap, the block rows go in bands.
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
  used.nodes = pair_moments::segment_nodes(seg_l, seg_r, gl_t, gl_w);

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

// Bytes of the per-pair tables of one row segment against every used column.
template <int D>
std::int64_t table_row_bytes(std::int64_t n_cols, bool with_ground) noexcept {
  const std::int64_t per_pair = pair_moments::moment_slots<D> * static_cast<std::int64_t>(sizeof(cdouble)) +
                                (with_ground ? static_cast<std::int64_t>(sizeof(detail::PairWeights)) : 0);
  return n_cols * per_pair;
}

// Bands of block rows in order: a band takes bases while the row segments
// they use fit the cap (at least one basis per band).
template <int D>
void plan_bands(OffedgePlan<D>& plan, std::int64_t n_I, std::int64_t cap_rows) {
  std::vector<std::int64_t> band_of(static_cast<std::size_t>(plan.rows.count()), -1);
  const std::int64_t* supp = plan.rows.local_supp.data();
  std::int64_t band = 0, in_band = 0;
  plan.band_start = {0};
  plan.band_row_start = {0};
  const auto new_segments = [&](std::int64_t i) {
    std::int64_t count = 0;
    for (int a = 0; a <= D; ++a) {
      bool seen = band_of[static_cast<std::size_t>(supp[i * (D + 1) + a])] == band;
      for (int b = 0; b < a; ++b) seen = seen || supp[i * (D + 1) + b] == supp[i * (D + 1) + a];
      count += seen ? 0 : 1;
    }
    return count;
  };
  for (std::int64_t i = 0; i < n_I; ++i) {
    if (i > plan.band_start.back() && in_band + new_segments(i) > cap_rows) {
      ++band;
      in_band = 0;
      plan.band_start.push_back(i);
      plan.band_row_start.push_back(static_cast<std::int64_t>(plan.band_rows.size()));
    }
    for (int a = 0; a <= D; ++a) {
      const std::int64_t s = supp[i * (D + 1) + a];
      if (band_of[static_cast<std::size_t>(s)] == band) continue;
      band_of[static_cast<std::size_t>(s)] = band;
      plan.band_rows.push_back(s);
      ++in_band;
    }
  }
  plan.band_start.push_back(n_I);
  plan.band_row_start.push_back(static_cast<std::int64_t>(plan.band_rows.size()));
}

// Columns of pairs per work item of the pair stage: a thin block (an ACA row
// sample touches D+1 row segments) still splits evenly over the threads.
constexpr std::int64_t pair_chunk_columns = 128;

// The block band by band: the moments of every row segment of the band
// against every used column segment, one chunk of a row of pairs per work
// item (with row_weights(table row, row segment, column range) for the
// ground), then the band's entries from the table, one entry per work item.
// An abort in either stage ends the call before the next.
template <int D, class RowWeights, class Entry>
void band_by_band(OffedgePlan<D>& plan, double a_squared, double k, View<cdouble, 2> Z,
                  CancelCell cell, RowWeights&& row_weights, Entry&& entry) {
  constexpr std::int64_t slots = pair_moments::moment_slots<D>;
  constexpr std::int64_t slot_bytes = sizeof(cdouble);
  const std::int64_t n_J = Z.extent(1);
  const std::int64_t n_cols = plan.cols.count();
  char* table = reinterpret_cast<char*>(plan.moments.get());
  for (std::size_t band = 0; band + 1 < plan.band_start.size(); ++band) {
    const std::int64_t* rows = plan.band_rows.data() + plan.band_row_start[band];
    const std::int64_t n_rows = plan.band_row_start[band + 1] - plan.band_row_start[band];
    for (std::int64_t l = 0; l < n_rows; ++l) plan.band_local[static_cast<std::size_t>(rows[l])] = l;
    const std::int64_t chunks = (n_cols + pair_chunk_columns - 1) / pair_chunk_columns;
    parallel_for(n_rows * chunks, Schedule::static_blocks, cell, [&](std::int64_t item) noexcept {
      const std::int64_t l = item / chunks;
      const std::int64_t j_begin = item % chunks * pair_chunk_columns;
      const std::int64_t j_end = std::min(n_cols, j_begin + pair_chunk_columns);
      const pair_moments::MomentRowOut out{table + l * n_cols * slots * slot_bytes, (D + 1) * slot_bytes,
                                     slot_bytes, slots * slot_bytes};
      pair_moments::full_moment_row<D>(plan.rows.nodes, rows[l], plan.cols.nodes, j_begin, j_end,
                                 a_squared, k, out);
      row_weights(l, rows[l], j_begin, j_end);
    });
    const std::int64_t first = plan.band_start[band];
    const std::int64_t n_entries = (plan.band_start[band + 1] - first) * n_J;
    parallel_for(n_entries, Schedule::static_blocks, cell, [&](std::int64_t e) noexcept {
      const std::int64_t i = first + e / n_J, j = e % n_J;
      Z(i, j) = entry(i, j);
    });
  }
}

// The moments of used pair (m, n) in the current band's table.
template <int D>
auto table_lookup(const OffedgePlan<D>& plan) noexcept {
  constexpr std::int64_t slots = pair_moments::moment_slots<D>;
  const cdouble* table = reinterpret_cast<const cdouble*>(plan.moments.get());
  const std::int64_t* band_local = plan.band_local.data();
  const std::int64_t n_cols = plan.cols.count();
  return [table, band_local, n_cols](std::int64_t m, std::int64_t n) noexcept {
    return galerkin::TableMoments{
        reinterpret_cast<const char*>(table + (band_local[m] * n_cols + n) * slots),
        (D + 1) * static_cast<std::int64_t>(sizeof(cdouble)), sizeof(cdouble)};
  };
}

inline double dot3(const double* x, const double* y) noexcept {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

}  // namespace

template <int D>
OffedgePlan<D> offedge_plan(const BlockSide& rows, const BlockSide& cols, CView<double, 1> gl_t,
                            CView<double, 1> gl_w, bool with_ground, std::int64_t table_cap_bytes) {
  const std::int64_t n_I = rows.supp.extent(0);
  const bool empty = n_I == 0 || cols.supp.extent(0) == 0;
  OffedgePlan<D> plan;
  plan.rows = used_segments<D>(rows, gl_t, gl_w, empty);
  plan.cols = used_segments<D>(cols, gl_t, gl_w, empty);
  plan.polys_I = rows.polys;
  plan.polys_J = cols.polys;
  if (empty) return plan;
  const std::int64_t n_cols = plan.cols.count();
  const std::int64_t row_bytes = table_row_bytes<D>(n_cols, with_ground);
  plan_bands<D>(plan, n_I, std::max<std::int64_t>(D + 1, table_cap_bytes / row_bytes));
  std::int64_t widest = 0;
  for (std::size_t b = 0; b + 1 < plan.band_row_start.size(); ++b)
    widest = std::max(widest, plan.band_row_start[b + 1] - plan.band_row_start[b]);
  plan.band_local.assign(static_cast<std::size_t>(plan.rows.count()), 0);
  plan.moments = std::make_unique_for_overwrite<std::byte[]>(
      static_cast<std::size_t>(widest * n_cols * pair_moments::moment_slots<D>) * sizeof(cdouble));
  if (with_ground) plan.weights.resize(static_cast<std::size_t>(widest * n_cols));
  return plan;
}

template <int D>
void offedge_block(OffedgePlan<D>& plan, double a_squared, double k, double omega, double eps,
                   double mu, View<cdouble, 2> Z, CancelCell cell) {
  const std::int64_t n_I = Z.extent(0), n_J = Z.extent(1);
  if (n_I == 0 || n_J == 0) return;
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
  band_by_band<D>(
      plan, a_squared, k, Z, cell,
      [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) noexcept {},
      [&](std::int64_t i, std::int64_t j) noexcept {
        const auto test = galerkin::load_basis<D>(supp_I, plan.polys_I, i);
        const auto source = galerkin::load_basis<D>(supp_J, plan.polys_J, j);
        const auto potentials = galerkin::galerkin_combine<D>(test, source, moments, tangent_weight);
        return galerkin::impedance_entry(potentials, omega_mu, inv_omega_eps);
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
  const galerkin::ComplexPair c0 = ground.phi_c0;
  const galerkin::ComplexPair c1 = ground.phi_c1;
  // Weights of the pairs (row segment s, image segment r) at their specular
  // angles, once per pair, into table row l.
  const auto pair_weight_row = [&](std::int64_t l, std::int64_t s, std::int64_t r_begin,
                                   std::int64_t r_end) noexcept {
    const double* ts = tan_I + 3 * s;
    for (std::int64_t r = r_begin; r < r_end; ++r) {
      const double* tr = tan_J + 3 * r;
      const ImageIncidence inc = image_incidence(mid_I + 3 * s, mid_J + 3 * r);
      const FresnelCoefficients rho = fresnel_coefficients(ground.eps_t, inc.cos_theta);
      const double ts_p = inc.px * ts[0] + inc.py * ts[1];
      const double tr_p = inc.px * tr[0] + inc.py * tr[1];
      detail::PairWeights& w = weights[l * n_cols + r];
      w.A = fresnel_dyad(rho.rho_v, rho.rho_h, dot3(ts, tr), ts_p, tr_p);
      w.Phi = c0;
      galerkin::add_weighted(w.Phi, c1, rho.rho_v);
    }
  };
  const double omega_mu = omega * mu;
  const double inv_omega_eps = 1.0 / (omega * eps);
  const auto supp_I = local_support<D>(plan.rows, n_I);
  const auto supp_J = local_support<D>(plan.cols, n_J);
  const auto moments = table_lookup<D>(plan);
  const std::int64_t* band_local = plan.band_local.data();
  const auto pair_weights = [weights, band_local, n_cols](std::int64_t m, std::int64_t n) noexcept {
    return weights[band_local[m] * n_cols + n];
  };
  band_by_band<D>(plan, a_squared, k, Z, cell, pair_weight_row,
                  [&](std::int64_t i, std::int64_t j) noexcept {
                    const auto test = galerkin::load_basis<D>(supp_I, plan.polys_I, i);
                    const auto source = galerkin::load_basis<D>(supp_J, plan.polys_J, j);
                    const auto potentials =
                        galerkin::galerkin_combine_weighted<D>(test, source, moments, pair_weights);
                    return galerkin::impedance_entry(potentials, omega_mu, inv_omega_eps);
                  });
}

template OffedgePlan<1> offedge_plan<1>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                        CView<double, 1>, bool, std::int64_t);
template OffedgePlan<2> offedge_plan<2>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                        CView<double, 1>, bool, std::int64_t);
template void offedge_block<1>(OffedgePlan<1>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block<2>(OffedgePlan<2>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block_refl<1>(OffedgePlan<1>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);
template void offedge_block_refl<2>(OffedgePlan<2>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);

}  // namespace accel
