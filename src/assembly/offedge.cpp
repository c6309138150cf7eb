// Fused off-edge blocks Z[I, J]: the product-rule moments of the regularised
// Green's function and the Galerkin combine in one call, with no moment
// tensor handed back to the caller.
//
// A segment pair is shared by every entry whose bases both touch it, up to
// (D+1)^2 entries of a row-column neighbourhood, so each pair is integrated
// once into a pair table and the entries are combined from it by the shared
// row combine (a test basis's row sums, then its entries over the columns).
// Two ways of filling that table:
//  - a wide block keeps one table of every used pair (row segments against
//    column segments), one row of pairs per work item, then the entries; past
//    a cap the block rows go in bands;
//  - a thin block (one side has few bases: the row and column samples of
//    adaptive cross approximation) walks the long side in chunks of bases;
//    each work item integrates the thin side's segments against the chunk's
//    segments into the thread's own small table, still warm in cache, and
//    combines the chunk's entries straight from it; the vector lanes run
//    along the chunk's segments (a column sample goes by columns of pairs).
// A pair's moments are bit for bit the same from the row and the column
// routine, so the entries of a thin block equal the corresponding entries of
// the wide block bit for bit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/moments.hpp"
#include "accel/sinusoidal.hpp"

namespace accel {
namespace {

// The segments of one side that its bases use, numbered in the order of
// first use (so the bases of a chunk touch a narrow range of numbers), with
// their node tables, tangents (and midpoints for the ground's incidence
// geometry), and the support map renumbered into them.
struct UsedSegments {
  pair_moments::SegmentNodes nodes;
  std::vector<double> tangent;           // (n_used, 3)
  std::vector<double> midpoint;          // (n_used, 3), 0.5 l + 0.5 r; ground block only
  std::vector<std::int64_t> local_supp;  // (n_bases, D+1)

  std::int64_t count() const noexcept { return static_cast<std::int64_t>(nodes.length.size()); }
};

// Complex weights of one segment pair on the two terms of the combine.
struct PairWeights {
  galerkin::ComplexPair A;
  galerkin::ComplexPair Phi;
};

// Storage left uninitialised, for tables whose every element read is first
// written in the same call (their pages are first touched there, by the
// thread that fills them).
template <class T>
struct RawArray {
  std::unique_ptr<std::byte[]> bytes;

  RawArray() = default;
  explicit RawArray(std::size_t count)
      : bytes(count ? std::make_unique_for_overwrite<std::byte[]>(count * sizeof(T)) : nullptr) {}
  T* get() const noexcept { return reinterpret_cast<T*>(bytes.get()); }
};

// Support references up to which a side's segments are numbered by a search
// in the short list of those seen so far instead of a marker per union row:
// a few bases in a long union (an ACA sample) never walk the whole union.
constexpr std::int64_t search_numbering_refs = 24;
// Segments per support reference above which a side's segments are numbered
// by sorting its references instead of a marker per row of the segment
// table: a cluster of a large structure passes the whole table and uses a
// small part of it.
constexpr std::int64_t sorted_numbering_rows_per_ref = 32;

// The geometry of the segments union_row[u] of a side as used segments
// 0, 1, ...: their node tables, tangents (and midpoints).
void gather_segments(const BlockSide& side, const std::vector<std::int64_t>& union_row,
                     CView<double, 1> gl_t, CView<double, 1> gl_w, bool with_midpoints,
                     UsedSegments& used) {
  const std::int64_t n_used = static_cast<std::int64_t>(union_row.size());

  // End points of the used segments, gathered so the node tables follow the
  // shared conventions on a contiguous set.
  std::vector<double> ends(static_cast<std::size_t>(2 * 3 * n_used));
  used.tangent.resize(static_cast<std::size_t>(3 * n_used));
  if (with_midpoints) used.midpoint.resize(static_cast<std::size_t>(3 * n_used));
  for (std::int64_t u = 0; u < n_used; ++u) {
    const std::int64_t n = union_row[static_cast<std::size_t>(u)];
    for (int c = 0; c < 3; ++c) {
      const double l = side.seg_l(n, c), r = side.seg_r(n, c);
      ends[static_cast<std::size_t>(3 * u + c)] = l;
      ends[static_cast<std::size_t>(3 * (n_used + u) + c)] = r;
      used.tangent[static_cast<std::size_t>(3 * u + c)] = side.tangent(n, c);
      if (with_midpoints) used.midpoint[static_cast<std::size_t>(3 * u + c)] = 0.5 * l + 0.5 * r;
    }
  }
  CView<double, 2> seg_l{ends.data(), {n_used, 3}, {3 * sizeof(double), sizeof(double)}};
  CView<double, 2> seg_r{ends.data() + 3 * n_used, {n_used, 3}, {3 * sizeof(double), sizeof(double)}};
  used.nodes = pair_moments::segment_nodes(seg_l, seg_r, gl_t, gl_w);
}

template <int D>
UsedSegments used_segments(const BlockSide& side, CView<double, 1> gl_t, CView<double, 1> gl_w,
                           bool block_is_empty, bool with_midpoints) {
  UsedSegments used;
  const std::int64_t n_bases = block_is_empty ? 0 : side.supp.extent(0);
  const std::int64_t n_refs = n_bases * (D + 1);
  std::vector<std::int64_t> union_row;
  union_row.reserve(static_cast<std::size_t>(std::min(n_refs, side.seg_l.extent(0))));
  used.local_supp.resize(static_cast<std::size_t>(n_refs));
  if (n_refs <= search_numbering_refs) {
    for (std::int64_t b = 0; b < n_bases; ++b)
      for (int s = 0; s <= D; ++s) {
        const std::int64_t row = side.supp(b, s);
        const auto seen = std::find(union_row.begin(), union_row.end(), row);
        used.local_supp[static_cast<std::size_t>(b * (D + 1) + s)] = seen - union_row.begin();
        if (seen == union_row.end()) union_row.push_back(row);
      }
  } else if (side.seg_l.extent(0) > sorted_numbering_rows_per_ref * n_refs) {
    // (segment, reference) sorted: each segment's run starts at its first
    // reference, and the runs taken in the order of their first references
    // number the segments as the search does, in order of first use.
    std::vector<std::pair<std::int64_t, std::int64_t>> refs(static_cast<std::size_t>(n_refs));
    for (std::int64_t b = 0; b < n_bases; ++b)
      for (int s = 0; s <= D; ++s)
        refs[static_cast<std::size_t>(b * (D + 1) + s)] = {side.supp(b, s), b * (D + 1) + s};
    std::sort(refs.begin(), refs.end());
    std::vector<std::pair<std::int64_t, std::size_t>> runs;  // (first reference, start of the run)
    for (std::size_t r = 0; r < refs.size(); ++r)
      if (r == 0 || refs[r].first != refs[r - 1].first) runs.emplace_back(refs[r].second, r);
    std::sort(runs.begin(), runs.end());
    for (const auto& [first, start] : runs) {
      const std::int64_t number = static_cast<std::int64_t>(union_row.size());
      union_row.push_back(refs[start].first);
      for (std::size_t r = start; r < refs.size() && refs[r].first == refs[start].first; ++r)
        used.local_supp[static_cast<std::size_t>(refs[r].second)] = number;
    }
  } else {
    std::vector<std::int64_t> local(static_cast<std::size_t>(side.seg_l.extent(0)), -1);
    for (std::int64_t b = 0; b < n_bases; ++b)
      for (int s = 0; s <= D; ++s) {
        std::int64_t& number = local[static_cast<std::size_t>(side.supp(b, s))];
        if (number < 0) {
          number = static_cast<std::int64_t>(union_row.size());
          union_row.push_back(side.supp(b, s));
        }
        used.local_supp[static_cast<std::size_t>(b * (D + 1) + s)] = number;
      }
  }
  gather_segments(side, union_row, gl_t, gl_w, with_midpoints, used);
  return used;
}

// A side's segments slot by slot: slot s of basis b is used segment
// b (D+1) + s, so that the segments of any one basis form a contiguous range
// (the columns of a column sample's pair table); a segment shared by several
// bases appears once per use.
template <int D>
UsedSegments slot_segments(const BlockSide& side, CView<double, 1> gl_t, CView<double, 1> gl_w,
                           bool with_midpoints) {
  UsedSegments used;
  const std::int64_t n_refs = side.supp.extent(0) * (D + 1);
  std::vector<std::int64_t> union_row(static_cast<std::size_t>(n_refs));
  used.local_supp.resize(static_cast<std::size_t>(n_refs));
  for (std::int64_t b = 0; b < side.supp.extent(0); ++b)
    for (int s = 0; s <= D; ++s) {
      const std::size_t slot = static_cast<std::size_t>(b * (D + 1) + s);
      union_row[slot] = side.supp(b, s);
      used.local_supp[slot] = static_cast<std::int64_t>(slot);
    }
  gather_segments(side, union_row, gl_t, gl_w, with_midpoints, used);
  return used;
}

template <int D>
CView<std::int64_t, 2> local_support(const UsedSegments& used, std::int64_t n_bases) noexcept {
  return {used.local_supp.data(), {n_bases, D + 1},
          {(D + 1) * static_cast<std::int64_t>(sizeof(std::int64_t)), sizeof(std::int64_t)}};
}

// A thin block has at most this many used segments on its short side; its
// long side goes in chunks of thin_chunk_bases bases, and the chunk's own
// table (short side x the chunk's range of segments) stays in a core's cache.
constexpr std::int64_t thin_max_segments = 48;
constexpr std::int64_t thin_chunk_bases = 64;
// A chunk whose bases spread over a wider range of segment numbers than this
// (bases in no order along their wires) sends the block the wide way.
constexpr std::int64_t thin_max_span = 2 * thin_chunk_bases * 3;

}  // namespace

template <int D>
struct OffedgePlan {
  UsedSegments rows, cols;
  CView<double, 3> polys_I, polys_J;
  bool with_ground = false;

  // Thin block: the short side (rows when thin_rows), and per chunk of the
  // long side's bases the first of the range of segment numbers it touches.
  bool thin = false;
  bool thin_rows = false;
  std::vector<std::int64_t> chunk_first, chunk_end;
  std::int64_t chunk_span = 0;  // widest range of a chunk

  // Wide block.
  std::vector<std::int64_t> band_start;      // block rows [band_start[b], band_start[b+1])
  std::vector<std::int64_t> band_row_start;  // band b's segments: band_rows[band_row_start[b]..]
  std::vector<std::int64_t> band_rows;       // used row segments of each band, concatenated
  std::vector<std::int64_t> band_local;      // used row segment -> table row in the current band
  // (band rows, cols, (D+1)^2) complex moments: every pair a band uses is
  // written by its pair stage before the entries read it.
  RawArray<cdouble> moments;
  RawArray<PairWeights> weights;  // (band rows, cols), ground block only
};

template <int D>
void OffedgePlanDeleter<D>::operator()(OffedgePlan<D>* plan) const noexcept {
  delete plan;
}

namespace {

// Bytes of the per-pair tables of one row segment against every used column.
template <int D>
std::int64_t table_row_bytes(std::int64_t n_cols, bool with_ground) noexcept {
  const std::int64_t per_pair = pair_moments::moment_slots<D> * static_cast<std::int64_t>(sizeof(cdouble)) +
                                (with_ground ? static_cast<std::int64_t>(sizeof(PairWeights)) : 0);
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

// The range of segment numbers of each chunk of the long side's bases; false
// when a chunk spreads wider than thin_max_span.
template <int D>
bool plan_chunks(OffedgePlan<D>& plan, const UsedSegments& long_side, std::int64_t n_bases) {
  const std::int64_t* supp = long_side.local_supp.data();
  for (std::int64_t first = 0; first < n_bases; first += thin_chunk_bases) {
    const std::int64_t last = std::min(n_bases, first + thin_chunk_bases);
    const auto [lo, hi] = std::minmax_element(supp + first * (D + 1), supp + last * (D + 1));
    if (*hi - *lo + 1 > thin_max_span) return false;
    plan.chunk_first.push_back(*lo);
    plan.chunk_end.push_back(*hi + 1);
    plan.chunk_span = std::max(plan.chunk_span, *hi - *lo + 1);
  }
  return true;
}

// Where the moments (and ground weights) of used pair (m, n) lie in a pair
// table: table row row_slot[m] (or m - row_offset), column n - col_offset.  A
// table row holds its moments slot by slot, each slot a run over the columns
// (the layout of a row of a moment tensor), so that the row combine reads
// every (p, q) of a segment against consecutive columns as one contiguous run.
template <int D>
struct PairTable {
  cdouble* moments;
  PairWeights* weights;  // null for the free-space block
  const std::int64_t* row_slot;
  std::int64_t row_offset;
  std::int64_t col_offset;
  std::int64_t width;

  std::int64_t row(std::int64_t m) const noexcept { return row_slot ? row_slot[m] : m - row_offset; }
  std::int64_t index(std::int64_t m, std::int64_t n) const noexcept {
    return row(m) * width + (n - col_offset);
  }
  // Moment (p, q) of segment m against the columns from col_offset on, as
  // interleaved (re, im) doubles.
  const double* moment_row(std::int64_t m, int p, int q) const noexcept {
    return reinterpret_cast<const double*>(
        moments + (row(m) * pair_moments::moment_slots<D> + p * (D + 1) + q) * width);
  }
  // Where a run of pairs that starts at pair (m, n) goes: out.at(p, q, l) is
  // table pair (m + l - first, n) when the run goes along the rows (a column
  // of pairs), (m, n + l - first) otherwise (a row of pairs).
  pair_moments::MomentRunOut run(std::int64_t m, std::int64_t n, std::int64_t first,
                                 bool along_rows) const noexcept {
    constexpr std::int64_t slot_bytes = sizeof(cdouble);
    const std::int64_t step = along_rows ? pair_moments::moment_slots<D> * width : 1;
    char* pair = reinterpret_cast<char*>(moments + row(m) * pair_moments::moment_slots<D> * width +
                                         (n - col_offset));
    return {pair - first * step * slot_bytes, (D + 1) * width * slot_bytes, width * slot_bytes,
            step * slot_bytes};
  }
};

inline double dot3(const double* x, const double* y) noexcept {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

// The free-space block: the tangent dot product weights A.
template <int D>
struct FreeSpace {
  const OffedgePlan<D>& plan;

  void pair_weights(const PairTable<D>&, std::int64_t, std::int64_t, std::int64_t) const noexcept {}
};

// The image block: per pair the Fresnel dyad at the specular angle on A and
// phi_c0 + phi_c1 rho_v on Phi, once per pair into the table.
template <int D>
struct ImageGround {
  const OffedgePlan<D>& plan;
  const ReflectionGround& ground;

  void pair_weights(const PairTable<D>& table, std::int64_t s, std::int64_t r_begin,
                    std::int64_t r_end) const noexcept {
    const double* ts = plan.rows.tangent.data() + 3 * s;
    const double* mid_s = plan.rows.midpoint.data() + 3 * s;
    const galerkin::ComplexPair c0 = ground.phi_c0;
    const galerkin::ComplexPair c1 = ground.phi_c1;
    PairWeights* w = table.weights + table.index(s, r_begin);
    for (std::int64_t r = r_begin; r < r_end; ++r, ++w) {
      const double* tr = plan.cols.tangent.data() + 3 * r;
      const ImageIncidence inc = image_incidence(mid_s, plan.cols.midpoint.data() + 3 * r);
      const FresnelCoefficients rho = fresnel_coefficients(ground.eps_t, inc.cos_theta);
      const double ts_p = inc.px * ts[0] + inc.py * ts[1];
      const double tr_p = inc.px * tr[0] + inc.py * tr[1];
      w->A = fresnel_dyad(rho.rho_v, rho.rho_h, dot3(ts, tr), ts_p, tr_p);
      w->Phi = c0;
      galerkin::add_weighted(w->Phi, c1, rho.rho_v);
    }
  }
};

// Row weights of the free-space block: the tangent dots t_m . t_n on A,
// formed once per test segment of a row pass (its D+1 slots q share them)
// into the row sums' weight row, and one on Phi.
template <int D>
struct TangentRowWeights {
  const double* tan_I;
  const double* tan_J;
  galerkin::RowSums<D>& sums;

  ACCEL_PAIR_INLINE void operator()(std::int64_t m, int term, const double* t_re, const double* t_im,
                                    double* x_re, double* x_im, std::int64_t count) const noexcept {
    if (term != 0) return galerkin::add_row(t_re, t_im, x_re, x_im, count);
    double* w = sums.weights.data();
    if (sums.weights_of != m) {
      const double* tm = tan_I + 3 * m;
      const double* tn = tan_J + 3 * sums.lo;
      for (std::int64_t n = 0; n < count; ++n) w[n] = dot3(tm, tn + 3 * n);
      sums.weights_of = m;
    }
    galerkin::add_real_weighted_row(w, t_re, t_im, x_re, x_im, count);
  }
};

// Row weights of the image block: the table's Fresnel dyad on A and
// image-charge weight on Phi.
template <int D>
struct TableRowWeights {
  const PairTable<D>& table;
  std::int64_t lo;

  ACCEL_PAIR_INLINE void operator()(std::int64_t m, int term, const double* t_re, const double* t_im,
                                    double* x_re, double* x_im, std::int64_t count) const noexcept {
    static_assert(sizeof(PairWeights) == 4 * sizeof(double), "A then Phi, (re, im) each");
    const double* w = reinterpret_cast<const double*>(table.weights + table.index(m, lo)) + 2 * term;
    galerkin::add_weighted_row(w, 4, t_re, t_im, x_re, x_im, count);
  }
};

// What the row combine of a block reads: the plan, a pair table whose columns
// start at the row sums' first segment, the local support maps and the piece
// coefficients of the block's bases (or of a sample of them).
template <int D>
struct BlockRows {
  const OffedgePlan<D>& plan;
  const PairTable<D>& table;
  CView<std::int64_t, 2> supp_I, supp_J;
  CView<double, 3> polys_I, polys_J;
};

// The row sums of test basis i over the table's columns, then the potentials
// of entries j_begin <= j < j_end (assembly.hpp's row combine).
template <int D>
ACCEL_PAIR_INLINE void block_row_pass(const BlockRows<D>& in, std::int64_t i, std::int64_t j_begin,
                                      std::int64_t j_end, galerkin::RowSums<D>& sums) noexcept {
  const auto test = galerkin::load_basis<D>(in.supp_I, in.polys_I, i);
  const PairTable<D>& table = in.table;
  const auto moment_row = [&table](std::int64_t m, int p, int q) noexcept { return table.moment_row(m, p, q); };
  if (in.plan.with_ground) {
    galerkin::row_sums<D>(test, moment_row, TableRowWeights<D>{table, sums.lo}, sums);
  } else {
    sums.weights_of = -1;  // the columns may have moved since the last pass
    galerkin::row_sums<D>(test, moment_row,
                          TangentRowWeights<D>{in.plan.rows.tangent.data(), in.plan.cols.tangent.data(), sums},
                          sums);
  }
  galerkin::row_entries<D>(sums, in.supp_J, in.polys_J, j_begin, j_end);
  sums.row = i;
  sums.first_entry = j_begin;
}

ACCEL_ROW_CLONES void block_row_pass_d1(const BlockRows<1>& in, std::int64_t i, std::int64_t j_begin,
                                        std::int64_t j_end, galerkin::RowSums<1>& sums) noexcept {
  block_row_pass<1>(in, i, j_begin, j_end, sums);
}
ACCEL_ROW_CLONES void block_row_pass_d2(const BlockRows<2>& in, std::int64_t i, std::int64_t j_begin,
                                        std::int64_t j_end, galerkin::RowSums<2>& sums) noexcept {
  block_row_pass<2>(in, i, j_begin, j_end, sums);
}

template <int D>
void row_pass(const BlockRows<D>& in, std::int64_t i, std::int64_t j_begin, std::int64_t j_end,
              galerkin::RowSums<D>& sums) noexcept {
  if constexpr (D == 1)
    block_row_pass_d1(in, i, j_begin, j_end, sums);
  else
    block_row_pass_d2(in, i, j_begin, j_end, sums);
}

struct Frequency {
  double omega_mu;
  double inv_omega_eps;
};

// The column combine of a thin column block: the entries of up to
// column_lanes block rows against every column, one vector lane per row.
// Each lane performs, in the same order, the operations of the row combine
// (block_row_pass) for its row, so an entry equals the row combine's bit for
// bit; the lanes replace the row combine's loops over the few column
// segments, too short to fill a vector.
constexpr int column_lanes = 8;

// Row sums of a group of lanes, [(q * count + n) * column_lanes + lane].
struct ColumnSums {
  std::vector<double> a_re, a_im, phi_re, phi_im;

  ColumnSums(int D, std::int64_t count)
      : a_re(static_cast<std::size_t>((D + 1) * count * column_lanes)), a_im(a_re.size()),
        phi_re(static_cast<std::size_t>(D * count * column_lanes)), phi_im(phi_re.size()) {}
  ColumnSums() = default;
};

template <int D, bool WithGround>
ACCEL_PAIR_INLINE void column_group_lanes(const BlockRows<D>& in, std::int64_t i_begin, std::int64_t i_end,
                                          Frequency frequency, ColumnSums& sums, View<cdouble, 2> Z) noexcept {
  constexpr int L = column_lanes;
  const PairTable<D>& table = in.table;
  const std::int64_t count = table.width;
  const double* moments = reinterpret_cast<const double*>(table.moments);
  const double* weights = reinterpret_cast<const double*>(table.weights);
  // Per slot a and lane: where the row segment's moments (and weights) start
  // in the table, the test basis's coefficients and the segment's tangent.
  std::int64_t moment_at[D + 1][L], weight_at[D + 1][L];
  double coef[D + 1][D + 1][L], tangent[D + 1][3][L];
  for (int l = 0; l < L; ++l) {
    const std::int64_t i = std::min(i_begin + l, i_end - 1);
    for (int a = 0; a <= D; ++a) {
      const std::int64_t m = in.supp_I(i, a);
      moment_at[a][l] = 2 * table.row(m) * pair_moments::moment_slots<D> * count;
      weight_at[a][l] = 4 * table.row(m) * count;
      for (int p = 0; p <= D; ++p) coef[a][p][l] = in.polys_I(i, a, p);
      for (int c = 0; c < 3; ++c) tangent[a][c][l] = in.plan.rows.tangent[static_cast<std::size_t>(3 * m + c)];
    }
  }
  std::fill(sums.a_re.begin(), sums.a_re.end(), 0.0);
  std::fill(sums.a_im.begin(), sums.a_im.end(), 0.0);
  std::fill(sums.phi_re.begin(), sums.phi_re.end(), 0.0);
  std::fill(sums.phi_im.begin(), sums.phi_im.end(), 0.0);
  // t = sum_p c[p] M[p - p0][q] against column segment n, lane by lane.
  double t_re[L], t_im[L];
  const auto piece = [&](int a, const double (*c)[L], int p0, int q, std::int64_t n) noexcept {
    for (int l = 0; l < L; ++l) t_re[l] = t_im[l] = 0.0;
    for (int p = p0; p <= D; ++p) {
      const std::int64_t at = 2 * (((p - p0) * (D + 1) + q) * count + n);
      for (int l = 0; l < L; ++l) {
        const double* e = moments + moment_at[a][l] + at;
        t_re[l] += c[p][l] * e[0];
        t_im[l] += c[p][l] * e[1];
      }
    }
  };
  // x += w t, w the pair weights of the term (0: A, 1: Phi) as [term][re, im][lane]:
  // the free-space block's tangent dots on A and one on Phi, or the ground
  // block's table weights.
  const auto weigh = [&](int term, const double (*w)[2][L], double* x_re, double* x_im) noexcept {
    for (int l = 0; l < L; ++l) {
      if constexpr (WithGround) {
        x_re[l] += w[term][0][l] * t_re[l] - w[term][1][l] * t_im[l];
        x_im[l] += w[term][0][l] * t_im[l] + w[term][1][l] * t_re[l];
      } else if (term == 0) {
        x_re[l] += w[0][0][l] * t_re[l];
        x_im[l] += w[0][0][l] * t_im[l];
      } else {
        x_re[l] += t_re[l];
        x_im[l] += t_im[l];
      }
    }
  };
  for (int a = 0; a <= D; ++a) {
    // d/du u^p = p u^(p-1)
    double slope[D + 1][L] = {};
    for (int p = 1; p <= D; ++p)
      for (int l = 0; l < L; ++l) slope[p][l] = static_cast<double>(p) * coef[a][p][l];
    for (std::int64_t n = 0; n < count; ++n) {
      // Weights of the pairs (m_a, n), [term][re, im][lane].
      double w[2][2][L];
      for (int l = 0; l < L; ++l) {
        if constexpr (WithGround) {
          const double* pair = weights + weight_at[a][l] + 4 * n;
          for (int k = 0; k < 4; ++k) w[k / 2][k % 2][l] = pair[k];
        } else {
          const double* tn = in.plan.cols.tangent.data() + 3 * (table.col_offset + n);
          w[0][0][l] = tangent[a][0][l] * tn[0] + tangent[a][1][l] * tn[1] + tangent[a][2][l] * tn[2];
        }
      }
      for (int q = 0; q <= D; ++q) {
        piece(a, coef[a], 0, q, n);
        const std::size_t x = static_cast<std::size_t>((q * count + n) * L);
        weigh(0, w, sums.a_re.data() + x, sums.a_im.data() + x);
      }
      for (int q = 0; q < D; ++q) {
        piece(a, slope, 1, q, n);
        const std::size_t x = static_cast<std::size_t>((q * count + n) * L);
        weigh(1, w, sums.phi_re.data() + x, sums.phi_im.data() + x);
      }
    }
  }
  // The entries: per column the source slots b in order, then the powers q.
  const std::int64_t n_J = Z.extent(1);
  for (std::int64_t j = 0; j < n_J; ++j) {
    double A_re[L] = {}, A_im[L] = {}, Phi_re[L] = {}, Phi_im[L] = {};
    for (int b = 0; b <= D; ++b) {
      const std::int64_t n = in.supp_J(j, b) - table.col_offset;
      for (int q = 0; q <= D; ++q) {
        const double c = in.polys_J(j, b, q);
        const std::size_t x = static_cast<std::size_t>((q * count + n) * L);
        for (int l = 0; l < L; ++l) {
          A_re[l] += c * sums.a_re[x + l];
          A_im[l] += c * sums.a_im[x + l];
        }
      }
      for (int q = 1; q <= D; ++q) {
        const double c = static_cast<double>(q) * in.polys_J(j, b, q);
        const std::size_t x = static_cast<std::size_t>(((q - 1) * count + n) * L);
        for (int l = 0; l < L; ++l) {
          Phi_re[l] += c * sums.phi_re[x + l];
          Phi_im[l] += c * sums.phi_im[x + l];
        }
      }
    }
    for (std::int64_t i = i_begin; i < i_end; ++i) {
      const std::size_t l = static_cast<std::size_t>(i - i_begin);
      Z(i, j) = galerkin::impedance_entry({{A_re[l], A_im[l]}, {Phi_re[l], Phi_im[l]}}, frequency.omega_mu,
                                          frequency.inv_omega_eps);
    }
  }
}

template <int D>
ACCEL_PAIR_INLINE void block_column_group(const BlockRows<D>& in, std::int64_t i_begin, std::int64_t i_end,
                                          Frequency frequency, ColumnSums& sums, View<cdouble, 2> Z) noexcept {
  if (in.plan.with_ground)
    column_group_lanes<D, true>(in, i_begin, i_end, frequency, sums, Z);
  else
    column_group_lanes<D, false>(in, i_begin, i_end, frequency, sums, Z);
}

ACCEL_ROW_CLONES void block_column_group_d1(const BlockRows<1>& in, std::int64_t i_begin, std::int64_t i_end,
                                            Frequency frequency, ColumnSums& sums, View<cdouble, 2> Z) noexcept {
  block_column_group<1>(in, i_begin, i_end, frequency, sums, Z);
}
ACCEL_ROW_CLONES void block_column_group_d2(const BlockRows<2>& in, std::int64_t i_begin, std::int64_t i_end,
                                            Frequency frequency, ColumnSums& sums, View<cdouble, 2> Z) noexcept {
  block_column_group<2>(in, i_begin, i_end, frequency, sums, Z);
}

template <int D>
void column_group(const BlockRows<D>& in, std::int64_t i_begin, std::int64_t i_end, Frequency frequency,
                  ColumnSums& sums, View<cdouble, 2> Z) noexcept {
  if constexpr (D == 1)
    block_column_group_d1(in, i_begin, i_end, frequency, sums, Z);
  else
    block_column_group_d2(in, i_begin, i_end, frequency, sums, Z);
}

// Moments (and weights) of row segment s against the column segments
// [r_begin, r_end), into their places in the table.
template <int D, class Ground>
void fill_pair_row(const OffedgePlan<D>& plan, const Ground& medium, const PairTable<D>& table,
                   std::int64_t s, std::int64_t r_begin, std::int64_t r_end, double a_squared,
                   double k) noexcept {
  const auto out = table.run(s, r_begin, r_begin, false);
  pair_moments::full_moment_row<D>(plan.rows.nodes, s, plan.cols.nodes, r_begin, r_end, a_squared, k, out);
  medium.pair_weights(table, s, r_begin, r_end);
}

// Moments (and weights) of the row segments [s_begin, s_end) against the
// column segments [r_begin, r_end), column by column: the lanes run along the
// rows when the columns are too few to fill them.
template <int D, class Ground>
void fill_pair_columns(const OffedgePlan<D>& plan, const Ground& medium, const PairTable<D>& table,
                       std::int64_t s_begin, std::int64_t s_end, std::int64_t r_begin, std::int64_t r_end,
                       double a_squared, double k) noexcept {
  for (std::int64_t r = r_begin; r < r_end; ++r) {
    const auto out = table.run(s_begin, r, s_begin, true);
    pair_moments::full_moment_column<D>(plan.rows.nodes, s_begin, s_end, plan.cols.nodes, r, a_squared, k,
                                        out);
  }
  for (std::int64_t s = s_begin; s < s_end; ++s) medium.pair_weights(table, s, r_begin, r_end);
}

// Columns of pairs per work item of the wide block's pair stage: a band with
// few row segments still splits evenly over the threads.
constexpr std::int64_t pair_chunk_columns = 128;

// The wide block band by band: the moments of every row segment of the band
// against every used column segment, one chunk of a row of pairs per work
// item, then the band's entries from the table, one entry per work item (a
// thread takes whole rows, whose row sums it forms once).  An
// abort in either stage ends the call before the next.
template <int D, class Ground>
void wide_block(OffedgePlan<D>& plan, const Ground& medium, double a_squared, double k,
                Frequency frequency, View<cdouble, 2> Z, CancelCell cell) {
  const std::int64_t n_J = Z.extent(1);
  const std::int64_t n_cols = plan.cols.count();
  const PairTable<D> table{plan.moments.get(), plan.weights.get(), plan.band_local.data(), 0, 0, n_cols};
  const auto supp_I = local_support<D>(plan.rows, Z.extent(0));
  const auto supp_J = local_support<D>(plan.cols, n_J);
  for (std::size_t band = 0; band + 1 < plan.band_start.size(); ++band) {
    const std::int64_t* rows = plan.band_rows.data() + plan.band_row_start[band];
    const std::int64_t n_rows = plan.band_row_start[band + 1] - plan.band_row_start[band];
    for (std::int64_t l = 0; l < n_rows; ++l) plan.band_local[static_cast<std::size_t>(rows[l])] = l;
    const std::int64_t chunks = (n_cols + pair_chunk_columns - 1) / pair_chunk_columns;
    parallel_for(n_rows * chunks, Schedule::similar_items, cell, [&](std::int64_t item) noexcept {
      const std::int64_t r_begin = item % chunks * pair_chunk_columns;
      fill_pair_row<D>(plan, medium, table, rows[item / chunks], r_begin,
                       std::min(n_cols, r_begin + pair_chunk_columns), a_squared, k);
    });
    const std::int64_t first = plan.band_start[band];
    const std::int64_t n_entries = (plan.band_start[band + 1] - first) * n_J;
    const BlockRows<D> in{plan, table, supp_I, supp_J, plan.polys_I, plan.polys_J};
    parallel_for_with_scratch(
        n_entries, Schedule::similar_items, cell, [=] { return galerkin::RowSums<D>(0, n_cols, n_J); },
        [&](std::int64_t e, galerkin::RowSums<D>& sums) noexcept {
          const std::int64_t i = first + e / n_J, j = e % n_J;
          if (sums.row != i || j < sums.first_entry) row_pass<D>(in, i, j, n_J, sums);
          Z(i, j) = galerkin::impedance_entry(galerkin::row_entry<D>(sums, j - sums.first_entry),
                                              frequency.omega_mu, frequency.inv_omega_eps);
        },
        n_J);
  }
}

// The thin block: one chunk of the long side's bases per work item, its
// pairs with every segment of the short side into the thread's table, then
// its entries against every basis of the short side, row by row.
template <int D, class Ground>
void thin_block(const OffedgePlan<D>& plan, const Ground& medium, double a_squared, double k,
                Frequency frequency, View<cdouble, 2> Z, CancelCell cell) {
  const std::int64_t n_I = Z.extent(0), n_J = Z.extent(1);
  const std::int64_t n_long = plan.thin_rows ? n_J : n_I;
  const std::int64_t n_short_segments = plan.thin_rows ? plan.rows.count() : plan.cols.count();
  const std::int64_t table_pairs = n_short_segments * plan.chunk_span;
  const bool with_ground = plan.with_ground;
  // Thin rows combine row by row over the chunk's columns, thin columns by
  // groups of rows over every column.
  const bool thin_rows = plan.thin_rows;
  const std::int64_t chunk_span = plan.chunk_span;
  struct Scratch {
    RawArray<cdouble> moments;
    RawArray<PairWeights> weights;
    galerkin::RowSums<D> sums;
    ColumnSums columns;
  };
  const auto make_scratch = [=] {
    return Scratch{RawArray<cdouble>(static_cast<std::size_t>(table_pairs * pair_moments::moment_slots<D>)),
                   RawArray<PairWeights>(with_ground ? static_cast<std::size_t>(table_pairs) : 0),
                   thin_rows ? galerkin::RowSums<D>(0, chunk_span, thin_chunk_bases) : galerkin::RowSums<D>(),
                   ColumnSums(D, thin_rows ? 0 : n_short_segments)};
  };
  const auto supp_I = local_support<D>(plan.rows, n_I);
  const auto supp_J = local_support<D>(plan.cols, n_J);
  const std::int64_t chunks = static_cast<std::int64_t>(plan.chunk_first.size());
  parallel_for_with_scratch(
      chunks, Schedule::similar_items, cell, make_scratch,
      [&](std::int64_t c, Scratch& scratch) noexcept {
        const std::int64_t b_begin = c * thin_chunk_bases;
        const std::int64_t b_end = std::min(n_long, b_begin + thin_chunk_bases);
        const std::int64_t lo = plan.chunk_first[static_cast<std::size_t>(c)];
        const std::int64_t hi = plan.chunk_end[static_cast<std::size_t>(c)];
        if (plan.thin_rows) {
          const PairTable<D> table{scratch.moments.get(), scratch.weights.get(), nullptr, 0, lo, hi - lo};
          for (std::int64_t s = 0; s < n_short_segments; ++s)
            fill_pair_row<D>(plan, medium, table, s, lo, hi, a_squared, k);
          galerkin::RowSums<D>& sums = scratch.sums;
          sums.lo = lo;
          sums.count = hi - lo;
          const BlockRows<D> in{plan, table, supp_I, supp_J, plan.polys_I, plan.polys_J};
          for (std::int64_t i = 0; i < n_I; ++i) {
            row_pass<D>(in, i, b_begin, b_end, sums);
            for (std::int64_t j = b_begin; j < b_end; ++j)
              Z(i, j) = galerkin::impedance_entry(galerkin::row_entry<D>(sums, j - b_begin),
                                                  frequency.omega_mu, frequency.inv_omega_eps);
          }
        } else {
          const PairTable<D> table{scratch.moments.get(), scratch.weights.get(), nullptr, lo, 0,
                                   n_short_segments};
          fill_pair_columns<D>(plan, medium, table, lo, hi, 0, n_short_segments, a_squared, k);
          const BlockRows<D> in{plan, table, supp_I, supp_J, plan.polys_I, plan.polys_J};
          for (std::int64_t i = b_begin; i < b_end; i += column_lanes)
            column_group<D>(in, i, std::min(b_end, i + column_lanes), frequency, scratch.columns, Z);
        }
      });
}

template <int D, class Ground>
void fill_block(OffedgePlan<D>& plan, const Ground& medium, double a_squared, double k,
                double omega, double eps, double mu, View<cdouble, 2> Z, CancelCell cell) {
  if (Z.extent(0) == 0 || Z.extent(1) == 0) return;
  const Frequency frequency{omega * mu, 1.0 / (omega * eps)};
  if (plan.thin)
    thin_block<D>(plan, medium, a_squared, k, frequency, Z, cell);
  else
    wide_block<D>(plan, medium, a_squared, k, frequency, Z, cell);
}

}  // namespace

template <int D>
OffedgePlanPtr<D> offedge_plan(const BlockSide& rows, const BlockSide& cols, CView<double, 1> gl_t,
                               CView<double, 1> gl_w, bool with_ground,
                               std::int64_t table_cap_bytes) {
  const std::int64_t n_I = rows.supp.extent(0), n_J = cols.supp.extent(0);
  const bool empty = n_I == 0 || n_J == 0;
  OffedgePlanPtr<D> plan(new OffedgePlan<D>);
  plan->rows = used_segments<D>(rows, gl_t, gl_w, empty, with_ground);
  plan->cols = used_segments<D>(cols, gl_t, gl_w, empty, with_ground);
  plan->polys_I = rows.polys;
  plan->polys_J = cols.polys;
  plan->with_ground = with_ground;
  if (empty) return plan;

  plan->thin_rows = n_I <= n_J;
  const UsedSegments& short_side = plan->thin_rows ? plan->rows : plan->cols;
  const UsedSegments& long_side = plan->thin_rows ? plan->cols : plan->rows;
  if (short_side.count() <= thin_max_segments) {
    plan->thin = plan_chunks<D>(*plan, long_side, plan->thin_rows ? n_J : n_I);
    if (plan->thin) return plan;
    plan->chunk_first.clear();
    plan->chunk_end.clear();
  }

  const std::int64_t n_cols = plan->cols.count();
  const std::int64_t row_bytes = table_row_bytes<D>(n_cols, with_ground);
  plan_bands<D>(*plan, n_I, std::max<std::int64_t>(D + 1, table_cap_bytes / row_bytes));
  std::int64_t widest = 0;
  for (std::size_t b = 0; b + 1 < plan->band_row_start.size(); ++b)
    widest = std::max(widest, plan->band_row_start[b + 1] - plan->band_row_start[b]);
  plan->band_local.assign(static_cast<std::size_t>(plan->rows.count()), 0);
  plan->moments = RawArray<cdouble>(static_cast<std::size_t>(widest * n_cols * pair_moments::moment_slots<D>));
  if (with_ground) plan->weights = RawArray<PairWeights>(static_cast<std::size_t>(widest * n_cols));
  return plan;
}

template <int D>
void offedge_block(OffedgePlan<D>& plan, double a_squared, double k, double omega, double eps,
                   double mu, View<cdouble, 2> Z, CancelCell cell) {
  fill_block<D>(plan, FreeSpace<D>{plan}, a_squared, k, omega, eps, mu, Z, cell);
}

template <int D>
void offedge_block_refl(OffedgePlan<D>& plan, double a_squared, double k, double omega,
                        double eps, double mu, const ReflectionGround& ground, View<cdouble, 2> Z,
                        CancelCell cell) {
  fill_block<D>(plan, ImageGround<D>{plan, ground}, a_squared, k, omega, eps, mu, Z, cell);
}

namespace {

// A plan of one block for single-row or single-column samples: no bands, no
// chunks, the sides as given.
template <int D>
OffedgePlan<D> sample_plan(const UsedSegments& rows, UsedSegments cols, const BlockSide& row_side,
                           const BlockSide& column_side, bool with_ground) {
  OffedgePlan<D> plan;
  plan.rows = rows;
  plan.cols = std::move(cols);
  plan.polys_I = row_side.polys;
  plan.polys_J = column_side.polys;
  plan.with_ground = with_ground;
  return plan;
}

// Rows and columns of one fused block (or its image part) computed one at a
// time from per-block tables: a row sample integrates the D+1 segments of
// its test basis against the used column segments and combines the row
// (row_pass); a column sample integrates every used row segment against the
// D+1 slot segments of its source basis and combines the column by groups of
// rows (column_group).  Both combines give the fused block's entries bit for
// bit.
template <int D>
class SampledBlock {
 public:
  SampledBlock(const UsedSegments& rows, const BlockSide& row_side, const BlockSide& column_side,
               CView<double, 1> gl_t, CView<double, 1> gl_w, const ReflectionGround* ground)
      : by_rows_(sample_plan<D>(rows, used_segments<D>(column_side, gl_t, gl_w, false, ground != nullptr),
                                row_side, column_side, ground != nullptr)),
        by_columns_(sample_plan<D>(rows, slot_segments<D>(column_side, gl_t, gl_w, ground != nullptr),
                                   row_side, column_side, ground != nullptr)),
        ground_(ground) {}

  const OffedgePlan<D>& by_rows() const noexcept { return by_rows_; }
  const OffedgePlan<D>& by_columns() const noexcept { return by_columns_; }
  const ReflectionGround* ground() const noexcept { return ground_; }

 private:
  OffedgePlan<D> by_rows_, by_columns_;
  const ReflectionGround* ground_;
};

// Scratch of the samples of one block, allocated once: a pair table of D+1
// row segments against every used column segment with its row sums, and a
// table of every used row segment against D+1 column slots with its column
// sums.
template <int D>
struct SampleScratch {
  RawArray<cdouble> row_moments, column_moments;
  RawArray<PairWeights> row_weights, column_weights;
  std::vector<std::int64_t> row_slot;  // used row segment -> row of the row table, -1 elsewhere
  galerkin::RowSums<D> row_sums;
  ColumnSums column_sums;

  SampleScratch(std::int64_t n_row_segments, std::int64_t n_column_segments, std::int64_t n_J, bool with_ground)
      : row_moments(static_cast<std::size_t>((D + 1) * n_column_segments * pair_moments::moment_slots<D>)),
        column_moments(static_cast<std::size_t>(n_row_segments * (D + 1) * pair_moments::moment_slots<D>)),
        row_weights(with_ground ? static_cast<std::size_t>((D + 1) * n_column_segments) : 0),
        column_weights(with_ground ? static_cast<std::size_t>(n_row_segments * (D + 1)) : 0),
        row_slot(static_cast<std::size_t>(n_row_segments), -1), row_sums(0, n_column_segments, n_J),
        column_sums(D, D + 1) {}
};

// Row i of the block (n_J entries) into out.
template <int D, class Ground>
void sample_row(const OffedgePlan<D>& plan, const Ground& medium, std::int64_t i, double a_squared, double k,
                Frequency frequency, SampleScratch<D>& scratch, cdouble* out) noexcept {
  const std::int64_t n_cols = plan.cols.count();
  const std::int64_t n_J = static_cast<std::int64_t>(plan.cols.local_supp.size()) / (D + 1);
  const PairTable<D> table{scratch.row_moments.get(), scratch.row_weights.get(), scratch.row_slot.data(), 0, 0,
                           n_cols};
  const std::int64_t* test_segments = plan.rows.local_supp.data() + i * (D + 1);
  std::int64_t filled = 0;
  for (int a = 0; a <= D; ++a) {
    std::int64_t& slot = scratch.row_slot[static_cast<std::size_t>(test_segments[a])];
    if (slot >= 0) continue;  // a segment the basis takes twice
    slot = filled++;
    fill_pair_row<D>(plan, medium, table, test_segments[a], 0, n_cols, a_squared, k);
  }
  const auto supp_I = local_support<D>(plan.rows, static_cast<std::int64_t>(plan.rows.local_supp.size()) / (D + 1));
  const BlockRows<D> in{plan, table, supp_I, local_support<D>(plan.cols, n_J), plan.polys_I, plan.polys_J};
  galerkin::RowSums<D>& sums = scratch.row_sums;
  row_pass<D>(in, i, 0, n_J, sums);
  for (std::int64_t j = 0; j < n_J; ++j)
    out[j] = galerkin::impedance_entry(galerkin::row_entry<D>(sums, j), frequency.omega_mu,
                                       frequency.inv_omega_eps);
  for (int a = 0; a <= D; ++a) scratch.row_slot[static_cast<std::size_t>(test_segments[a])] = -1;
}

// Column j of the block (n_I entries) into out; plan.cols numbers the
// column side slot by slot.
template <int D, class Ground>
void sample_column(const OffedgePlan<D>& plan, const Ground& medium, std::int64_t j, double a_squared,
                   double k, Frequency frequency, SampleScratch<D>& scratch, cdouble* out) noexcept {
  const std::int64_t n_I = static_cast<std::int64_t>(plan.rows.local_supp.size()) / (D + 1);
  const std::int64_t first = j * (D + 1);
  const PairTable<D> table{scratch.column_moments.get(), scratch.column_weights.get(), nullptr, 0, first, D + 1};
  fill_pair_columns<D>(plan, medium, table, 0, plan.rows.count(), first, first + D + 1, a_squared, k);
  const CView<std::int64_t, 2> supp_J = local_support<D>(plan.cols, j + 1);
  const CView<double, 3> polys_J = plan.polys_J;
  const BlockRows<D> in{plan,
                        table,
                        local_support<D>(plan.rows, n_I),
                        {&supp_J(j, 0), {1, D + 1}, supp_J.byte_stride},
                        plan.polys_I,
                        {&polys_J(j, 0, 0), {1, D + 1, D + 1}, polys_J.byte_stride}};
  const View<cdouble, 2> Z{out, {n_I, 1}, {sizeof(cdouble), sizeof(cdouble)}};
  for (std::int64_t i = 0; i < n_I; i += column_lanes)
    column_group<D>(in, i, std::min(n_I, i + column_lanes), frequency, scratch.column_sums, Z);
}

// Samples of the fused block Z[I, J]: the free-space block, plus the image
// block's (reflection ground) or minus the image's free-space block
// (perfect ground), summed as the driver sums the blocks.
template <int D>
class BlockSampler {
 public:
  BlockSampler(const BlockSide& rows, const BlockSide& cols, const BlockImage* image, CView<double, 1> gl_t,
               CView<double, 1> gl_w, double a_squared, double k, double omega, double eps, double mu)
      : n_I_(rows.supp.extent(0)), n_J_(cols.supp.extent(0)), a_squared_(a_squared), k_(k),
        frequency_{omega * mu, 1.0 / (omega * eps)} {
    const bool reflection = image && image->reflection;
    const UsedSegments row_segments = used_segments<D>(rows, gl_t, gl_w, false, reflection);
    blocks_.emplace_back(row_segments, rows, cols, gl_t, gl_w, nullptr);
    if (image) blocks_.emplace_back(row_segments, rows, image->columns, gl_t, gl_w, image->reflection);
    const std::int64_t n_row_segments = row_segments.count();
    const std::int64_t n_column_segments = blocks_[0].by_rows().cols.count();
    scratch_ = std::make_unique<SampleScratch<D>>(n_row_segments, n_column_segments, n_J_, reflection);
    if (image) image_entries_.resize(static_cast<std::size_t>(std::max(n_I_, n_J_)));
  }

  void row(std::int64_t i, cdouble* out) {
    sample_row<D>(blocks_[0].by_rows(), FreeSpace<D>{blocks_[0].by_rows()}, i, a_squared_, k_, frequency_, *scratch_,
                  out);
    if (blocks_.size() == 1) return;
    const SampledBlock<D>& image = blocks_[1];
    if (image.ground())
      sample_row<D>(image.by_rows(), ImageGround<D>{image.by_rows(), *image.ground()}, i, a_squared_, k_,
                    frequency_, *scratch_, image_entries_.data());
    else
      sample_row<D>(image.by_rows(), FreeSpace<D>{image.by_rows()}, i, a_squared_, k_, frequency_, *scratch_,
                    image_entries_.data());
    add_image(out, n_J_, image.ground() != nullptr);
  }

  void column(std::int64_t j, cdouble* out) {
    sample_column<D>(blocks_[0].by_columns(), FreeSpace<D>{blocks_[0].by_columns()}, j, a_squared_, k_, frequency_,
                     *scratch_, out);
    if (blocks_.size() == 1) return;
    const SampledBlock<D>& image = blocks_[1];
    if (image.ground())
      sample_column<D>(image.by_columns(), ImageGround<D>{image.by_columns(), *image.ground()}, j, a_squared_,
                       k_, frequency_, *scratch_, image_entries_.data());
    else
      sample_column<D>(image.by_columns(), FreeSpace<D>{image.by_columns()}, j, a_squared_, k_, frequency_,
                       *scratch_, image_entries_.data());
    add_image(out, n_I_, image.ground() != nullptr);
  }

 private:
  // The perfect ground's part is minus the image's free block: x - y is
  // x + (-y) exactly, the driver's sum of the negated block.
  void add_image(cdouble* out, std::int64_t count, bool reflection) const noexcept {
    const cdouble* image = image_entries_.data();
    if (reflection)
      for (std::int64_t e = 0; e < count; ++e) out[e] += image[e];
    else
      for (std::int64_t e = 0; e < count; ++e) out[e] -= image[e];
  }

  std::int64_t n_I_, n_J_;
  double a_squared_, k_;
  Frequency frequency_;
  std::vector<SampledBlock<D>> blocks_;  // the free-space block, then the image's (over a ground)
  std::unique_ptr<SampleScratch<D>> scratch_;
  std::vector<cdouble> image_entries_;
};

// x -= sum_l c_l w_l over the crosses l < rank: c_l = factors[l stride + at],
// w_l = factors + l count (the residual of a sampled row or column).
void subtract_crosses(cdouble* x, std::int64_t count, const std::vector<cdouble>& coefficients,
                      std::int64_t stride, std::int64_t at, const std::vector<cdouble>& vectors,
                      std::int64_t rank) noexcept {
  for (std::int64_t l = 0; l < rank; ++l) {
    const cdouble c = coefficients[static_cast<std::size_t>(l * stride + at)];
    const cdouble* w = vectors.data() + l * count;
    for (std::int64_t e = 0; e < count; ++e) x[e] -= product(c, w[e]);
  }
}

}  // namespace

template <int D>
CrossFactors offedge_aca(const BlockSide& rows, const BlockSide& cols, const BlockImage* image,
                         CView<double, 1> gl_t, CView<double, 1> gl_w, double a_squared, double k,
                         double omega, double eps, double mu, double tol, std::int64_t max_rank,
                         CancelCell cell) {
  const std::int64_t n_I = rows.supp.extent(0), n_J = cols.supp.extent(0);
  std::int64_t limit = std::min(n_I, n_J);
  if (max_rank >= 0) limit = std::min(limit, max_rank);
  CrossFactors factors;
  if (limit == 0) return factors;
  BlockSampler<D> sampler(rows, cols, image, gl_t, gl_w, a_squared, k, omega, eps, mu);
  std::vector<cdouble>& U = factors.u;  // crosses' columns, n_I each
  std::vector<cdouble>& V = factors.v;  // crosses' rows, n_J each
  std::vector<unsigned char> taken(static_cast<std::size_t>(n_I), 0);
  std::vector<cdouble> row(static_cast<std::size_t>(n_J)), column(static_cast<std::size_t>(n_I));
  std::int64_t n_taken = 0, i = 0, rank = 0;
  double norm2 = 0.0;
  while (rank < limit) {
    if (detail::cancellation_requested(cell)) throw AbortedError{};
    taken[static_cast<std::size_t>(i)] = 1;
    ++n_taken;
    sampler.row(i, row.data());
    subtract_crosses(row.data(), n_J, U, n_I, i, V, rank);
    std::int64_t j = 0;
    double largest = -1.0;
    for (std::int64_t e = 0; e < n_J; ++e)
      if (const double size = squared_modulus(row[static_cast<std::size_t>(e)]); size > largest) {
        largest = size;
        j = e;
      }
    const cdouble pivot = row[static_cast<std::size_t>(j)];
    if (pivot == 0.0) {
      if (n_taken == n_I) break;
      i = std::find(taken.begin(), taken.end(), 0) - taken.begin();
      continue;
    }
    V.resize(static_cast<std::size_t>((rank + 1) * n_J));
    U.resize(static_cast<std::size_t>((rank + 1) * n_I));
    cdouble* v = V.data() + rank * n_J;
    cdouble* u = U.data() + rank * n_I;
    for (std::int64_t e = 0; e < n_J; ++e) v[e] = row[static_cast<std::size_t>(e)] / pivot;
    sampler.column(j, u);
    subtract_crosses(u, n_I, V, n_J, j, U, rank);
    // |S_k|_F^2 = |S_{k-1}|_F^2 + 2 Re sum_l (u_l^H u)(v_l^H v) + |u|^2 |v|^2,
    // the sums taken as their conjugates (u^H u_l)(v^H v_l), the same real part.
    double cross = 0.0;
    for (std::int64_t l = 0; l < rank; ++l) {
      const cdouble cu = inner(U.data() + l * n_I, u, n_I), cv = inner(V.data() + l * n_J, v, n_J);
      cross += cu.real() * cv.real() - cu.imag() * cv.imag();
    }
    const double step2 = inner(u, u, n_I).real() * inner(v, v, n_J).real();
    norm2 += 2.0 * cross + step2;
    ++rank;
    if (step2 <= tol * tol * norm2) break;
    i = -1;
    largest = -1.0;
    for (std::int64_t e = 0; e < n_I; ++e)
      if (!taken[static_cast<std::size_t>(e)] && squared_modulus(u[e]) > largest) {
        largest = squared_modulus(u[e]);
        i = e;
      }
    if (i < 0) break;
  }
  factors.rank = rank;
  return factors;
}

template struct OffedgePlanDeleter<1>;
template struct OffedgePlanDeleter<2>;
template OffedgePlanPtr<1> offedge_plan<1>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                           CView<double, 1>, bool, std::int64_t);
template OffedgePlanPtr<2> offedge_plan<2>(const BlockSide&, const BlockSide&, CView<double, 1>,
                                           CView<double, 1>, bool, std::int64_t);
template void offedge_block<1>(OffedgePlan<1>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block<2>(OffedgePlan<2>&, double, double, double, double, double,
                               View<cdouble, 2>, CancelCell);
template void offedge_block_refl<1>(OffedgePlan<1>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);
template void offedge_block_refl<2>(OffedgePlan<2>&, double, double, double, double, double,
                                    const ReflectionGround&, View<cdouble, 2>, CancelCell);

template CrossFactors offedge_aca<1>(const BlockSide&, const BlockSide&, const BlockImage*, CView<double, 1>,
                                    CView<double, 1>, double, double, double, double, double, double,
                                    std::int64_t, CancelCell);
template CrossFactors offedge_aca<2>(const BlockSide&, const BlockSide&, const BlockImage*, CView<double, 1>,
                                    CView<double, 1>, double, double, double, double, double, double,
                                    std::int64_t, CancelCell);

}  // namespace accel
