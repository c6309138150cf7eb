// Field tables of the three-term sinusoidal basis.
//
// A source segment of half-length h carries the current I(s') on [-h, h];
// its field at r is E = C (k^2 + grad div) int I(s') exp(-jkR)/R s_hat ds'
// with C = -j eta/(4 pi k) and the thin-wire reduced distance
// R = sqrt(rho^2 + (z - s')^2), rho^2 = |d_perp|^2 + a^2.  For I = sin(k s')
// and cos(k s') the integral reduces to end-point terms; for I = 1 only the
// vector-potential part k^2 int exp(-jkR)/R ds' remains, split into its static
// part (closed form) and the smooth remainder (exp(-jkR) - 1)/R (quadrature).
//
// One observer row is one work item: passes over the sources store the pair
// geometry and every phase of the row, the phases go through the batched
// sine/cosine in one call, and a last pass forms the fields of all sources.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "accel/instruction_sets.hpp"
#include "accel/sincos.hpp"
#include "accel/sinusoidal.hpp"

namespace accel {
namespace {

// Complex value in plain real arithmetic: the kernel's products never need
// the NaN recovery of the library's complex multiply.
struct Cplx {
  double re, im;
};
inline Cplx operator+(Cplx x, Cplx y) noexcept { return {x.re + y.re, x.im + y.im}; }
inline Cplx operator-(Cplx x, Cplx y) noexcept { return {x.re - y.re, x.im - y.im}; }
inline Cplx operator*(double s, Cplx x) noexcept { return {s * x.re, s * x.im}; }

// Source data of one call in structure-of-arrays form, with the per-source
// constants h, sin(k h), cos(k h).
struct SourceTable {
  std::vector<double> cx, cy, cz, sx, sy, sz, half, sin_kh, cos_kh;
};

SourceTable make_source_table(SegmentSet sources, CView<double, 1> seg_h, double k) {
  const auto n_src = static_cast<std::size_t>(sources.centers.extent(0));
  SourceTable t;
  for (auto* column : {&t.cx, &t.cy, &t.cz, &t.sx, &t.sy, &t.sz, &t.half, &t.sin_kh, &t.cos_kh})
    column->resize(n_src);
  for (std::size_t n = 0; n < n_src; ++n) {
    t.cx[n] = sources.centers(n, 0);
    t.cy[n] = sources.centers(n, 1);
    t.cz[n] = sources.centers(n, 2);
    t.sx[n] = sources.tangents(n, 0);
    t.sy[n] = sources.tangents(n, 1);
    t.sz[n] = sources.tangents(n, 2);
    const double h = 0.5 * seg_h(n);
    t.half[n] = h;
    t.sin_kh[n] = std::sin(k * h);
    t.cos_kh[n] = std::cos(k * h);
  }
  return t;
}

// Sources per pass over a row: the scratch of one block (about 130 kB for
// an 8-node rule) stays in the core's cache however many sources there are.
constexpr std::size_t source_block = 256;

// Scratch of one block of sources of an observer row, reused by every block
// and row a thread runs.  Each quantity is a contiguous run over the block's
// sources so that every pass below is a plain loop over n that the compiler
// vectorises.
struct RowScratch {
  std::size_t capacity = 0, n_nodes = 0;
  // Phases -kR in runs of the block's sources: [end +h][end -h][node 0] ...
  // [node Q-1]; their sines and cosines in the same layout.
  std::vector<double> phase, sine, cosine;
  std::vector<double> inv_node_distance;  // Q runs
  std::vector<double> z, rho_squared, rho, u_plus, u_minus, r_plus, r_minus, tau_z, tau_rho;
  std::vector<double> line_static, sum_re, sum_im;
  // Reflection ground: table row, the radial projection on p_hat, coefficients.
  std::vector<double> cos_th, px, py, tm_p, tn_p, pi_rho, rho_v_re, rho_v_im, rho_h_re, rho_h_im;
  // The three entries of each source, real and imaginary parts.
  std::vector<double> out_re[3], out_im[3];
};

RowScratch make_row_scratch(std::size_t n_src, std::size_t n_nodes, bool reflect) {
  std::size_t n_phase = 0, n_inv = 0;
  if (__builtin_mul_overflow(n_src, n_nodes + 2, &n_phase) ||
      __builtin_mul_overflow(n_src, n_nodes, &n_inv))
    throw std::bad_alloc();
  RowScratch s;
  s.capacity = n_src;
  s.n_nodes = n_nodes;
  s.phase.resize(n_phase);
  s.sine.resize(n_phase);
  s.cosine.resize(n_phase);
  s.inv_node_distance.resize(n_inv);
  for (auto* column : {&s.z, &s.rho_squared, &s.rho, &s.u_plus, &s.u_minus, &s.r_plus,
                       &s.r_minus, &s.tau_z, &s.tau_rho, &s.line_static, &s.sum_re, &s.sum_im})
    column->resize(n_src);
  if (reflect)
    for (auto* column : {&s.cos_th, &s.px, &s.py, &s.tm_p, &s.tn_p, &s.pi_rho, &s.rho_v_re,
                         &s.rho_v_im, &s.rho_h_re, &s.rho_h_im})
      column->resize(n_src);
  for (int t = 0; t < 3; ++t) {
    s.out_re[t].resize(n_src);
    s.out_im[t].resize(n_src);
  }
  return s;
}

struct RowContext {
  const SourceTable& src;
  const std::vector<double>& nodes;
  const std::vector<double>& weights;
  double a_squared, k, alpha;
};

// The passes of one block of sources [first, first + n_src) of observer row
// m, each a plain loop over the block's sources.  Forced inline into the
// block routine, so that each instruction-set variant runs them in its own
// instructions.  Library calls that do not vectorise (the logarithm, and the
// reflection coefficients' hypot) run in loops of their own.

// The row's ground tables, gathered into runs of the block's sources.
ACCEL_PAIR_INLINE void gather_ground_row(const ReflectionTables& ground, std::int64_t m,
                                         std::size_t first, std::size_t n_src,
                                         RowScratch& s) noexcept {
  for (std::size_t n = 0; n < n_src; ++n) {
    s.cos_th[n] = ground.cos_th(m, first + n);
    s.px[n] = ground.px(m, first + n);
    s.py[n] = ground.py(m, first + n);
    s.tm_p[n] = ground.tm_p(m, first + n);
    s.tn_p[n] = ground.tn_p(m, first + n);
  }
}

// Pair geometry: axial offset z, reduced radial distance rho, end distances,
// the tangent's projections and the phases -kR of the two ends.
template <bool Reflect>
ACCEL_PAIR_INLINE void pair_geometry(const RowContext& ctx, SegmentSet observers, std::int64_t m,
                                     std::size_t first, std::size_t n_src,
                                     RowScratch& s) noexcept {
  const SourceTable& src = ctx.src;
  const double k = ctx.k, a_squared = ctx.a_squared;
  const double ox = observers.centers(m, 0), oy = observers.centers(m, 1),
               oz = observers.centers(m, 2);
  const double tx = observers.tangents(m, 0), ty = observers.tangents(m, 1),
               tz = observers.tangents(m, 2);
  const double* __restrict cx = src.cx.data() + first;
  const double* __restrict cy = src.cy.data() + first;
  const double* __restrict cz = src.cz.data() + first;
  const double* __restrict sx = src.sx.data() + first;
  const double* __restrict sy = src.sy.data() + first;
  const double* __restrict sz = src.sz.data() + first;
  const double* __restrict half = src.half.data() + first;
  double* __restrict z = s.z.data();
  double* __restrict rho_squared = s.rho_squared.data();
  double* __restrict rho = s.rho.data();
  double* __restrict u_plus = s.u_plus.data();
  double* __restrict u_minus = s.u_minus.data();
  double* __restrict r_plus = s.r_plus.data();
  double* __restrict r_minus = s.r_minus.data();
  double* __restrict tau_z = s.tau_z.data();
  double* __restrict tau_rho = s.tau_rho.data();
  double* __restrict phase = s.phase.data();
  for (std::size_t n = 0; n < n_src; ++n) {
    const double dx = ox - cx[n], dy = oy - cy[n], dz = oz - cz[n];
    const double axial = dx * sx[n] + dy * sy[n] + dz * sz[n];
    const double px = dx - axial * sx[n], py = dy - axial * sy[n], pz = dz - axial * sz[n];
    const double rho2 = (px * px + py * py + pz * pz) + a_squared;
    const double radial = std::sqrt(rho2);
    const double up = axial - half[n], um = axial + half[n];
    const double rp = std::sqrt(rho2 + up * up), rm = std::sqrt(rho2 + um * um);
    z[n] = axial;
    rho_squared[n] = rho2;
    rho[n] = radial;
    u_plus[n] = up;
    u_minus[n] = um;
    r_plus[n] = rp;
    r_minus[n] = rm;
    tau_z[n] = tx * sx[n] + ty * sy[n] + tz * sz[n];
    tau_rho[n] = (tx * px + ty * py + tz * pz) / radial;
    if constexpr (Reflect) s.pi_rho[n] = (px * s.px[n] + py * s.py[n]) / radial;
    phase[n] = -(k * rp);
    phase[n_src + n] = -(k * rm);
  }
}

// Node distances R_q = sqrt(rho^2 + (z - h t_q)^2) of the constant term's
// rule: their phases and reciprocals.
ACCEL_PAIR_INLINE void node_phases(const RowContext& ctx, std::size_t first, std::size_t n_src,
                                   RowScratch& s) noexcept {
  const double k = ctx.k;
  const double* __restrict half = ctx.src.half.data() + first;
  const double* __restrict z = s.z.data();
  const double* __restrict rho_squared = s.rho_squared.data();
  for (std::size_t q = 0; q < s.n_nodes; ++q) {
    const double t_q = ctx.nodes[q];
    double* __restrict node_phase = s.phase.data() + (2 + q) * n_src;
    double* __restrict inv_node = s.inv_node_distance.data() + q * n_src;
    for (std::size_t n = 0; n < n_src; ++n) {
      const double axial = z[n] - half[n] * t_q;
      const double r = std::sqrt(rho_squared[n] + axial * axial);
      node_phase[n] = -(k * r);
      inv_node[n] = 1.0 / r;
    }
  }
}

// asinh((h - z)/rho) + asinh((h + z)/rho) as one logarithm.  With
// u_+ = z - h, u_- = z + h: asinh(-u/rho) = log((R - u)/rho), written as
// log(rho/(R + u)) when u > 0 so that R - u never cancels (DLMF 4.37.16).
ACCEL_PAIR_INLINE void static_line_integral(std::size_t n_src, RowScratch& s) noexcept {
  const double* __restrict rho = s.rho.data();
  const double* __restrict u_plus = s.u_plus.data();
  const double* __restrict u_minus = s.u_minus.data();
  const double* __restrict r_plus = s.r_plus.data();
  const double* __restrict r_minus = s.r_minus.data();
  double* __restrict line_static = s.line_static.data();
  for (std::size_t n = 0; n < n_src; ++n) {
    const double upper = u_plus[n] <= 0.0 ? (r_plus[n] - u_plus[n]) / rho[n]
                                          : rho[n] / (r_plus[n] + u_plus[n]);
    const double lower = u_minus[n] >= 0.0 ? (r_minus[n] + u_minus[n]) / rho[n]
                                           : rho[n] / (r_minus[n] - u_minus[n]);
    line_static[n] = upper * lower;
  }
  for (std::size_t n = 0; n < n_src; ++n) line_static[n] = std::log(line_static[n]);
}

// Smooth remainder sum_q w_q (exp(-jkR_q) - 1)/R_q.
ACCEL_PAIR_INLINE void smooth_remainder(const RowContext& ctx, std::size_t n_src,
                                        RowScratch& s) noexcept {
  double* __restrict sum_re = s.sum_re.data();
  double* __restrict sum_im = s.sum_im.data();
  for (std::size_t n = 0; n < n_src; ++n) sum_re[n] = sum_im[n] = 0.0;
  for (std::size_t q = 0; q < s.n_nodes; ++q) {
    const double w = ctx.weights[q];
    const double* __restrict node_cos = s.cosine.data() + (2 + q) * n_src;
    const double* __restrict node_sin = s.sine.data() + (2 + q) * n_src;
    const double* __restrict inv_node = s.inv_node_distance.data() + q * n_src;
    for (std::size_t n = 0; n < n_src; ++n) {
      sum_re[n] += w * (node_cos[n] * inv_node[n] - inv_node[n]);
      sum_im[n] += w * (node_sin[n] * inv_node[n]);
    }
  }
}

// The Fresnel coefficients at each pair's specular angle.
ACCEL_PAIR_INLINE void fresnel_columns(const ReflectionTables& ground, std::size_t n_src,
                                       RowScratch& s) noexcept {
  for (std::size_t n = 0; n < n_src; ++n) {
    const FresnelCoefficients c = fresnel_coefficients(ground.eps_t, s.cos_th[n]);
    s.rho_v_re[n] = c.rho_v.real();
    s.rho_v_im[n] = c.rho_v.imag();
    s.rho_h_re[n] = c.rho_h.real();
    s.rho_h_im[n] = c.rho_h.imag();
  }
}

// The three terms' fields from the end values and the line integral,
// projected on the observer tangent (through the ground's dyad for images).
template <bool Reflect>
ACCEL_PAIR_INLINE void tangential_fields(const RowContext& ctx, std::size_t first,
                                         std::size_t n_src, RowScratch& s) noexcept {
  const SourceTable& src = ctx.src;
  const double k = ctx.k, alpha = ctx.alpha;
  const double* __restrict half = src.half.data() + first;
  const double* __restrict sin_kh = src.sin_kh.data() + first;
  const double* __restrict cos_kh = src.cos_kh.data() + first;
  const double* __restrict rho = s.rho.data();
  const double* __restrict u_plus = s.u_plus.data();
  const double* __restrict u_minus = s.u_minus.data();
  const double* __restrict r_plus = s.r_plus.data();
  const double* __restrict r_minus = s.r_minus.data();
  const double* __restrict tau_z = s.tau_z.data();
  const double* __restrict tau_rho = s.tau_rho.data();
  const double* __restrict line_static = s.line_static.data();
  const double* __restrict sum_re = s.sum_re.data();
  const double* __restrict sum_im = s.sum_im.data();
  const double* __restrict cos_plus = s.cosine.data();
  const double* __restrict sin_plus = s.sine.data();
  const double* __restrict cos_minus = s.cosine.data() + n_src;
  const double* __restrict sin_minus = s.sine.data() + n_src;
  double* __restrict out_re0 = s.out_re[0].data();
  double* __restrict out_im0 = s.out_im[0].data();
  double* __restrict out_re1 = s.out_re[1].data();
  double* __restrict out_im1 = s.out_im[1].data();
  double* __restrict out_re2 = s.out_re[2].data();
  double* __restrict out_im2 = s.out_im[2].data();
  for (std::size_t n = 0; n < n_src; ++n) {
    const double h = half[n], sh = sin_kh[n], ch = cos_kh[n];
    const double radial = rho[n], inv_rho = 1.0 / radial;
    const double up = u_plus[n], um = u_minus[n];
    const double rp = r_plus[n], rm = r_minus[n];

    // exp(-jkR) = cos(phase) + j sin(phase) with phase = -kR; g = exp(-jkR)/R.
    const double inv_rp = 1.0 / rp, inv_rm = 1.0 / rm;
    const Cplx e_plus{cos_plus[n], sin_plus[n]};
    const Cplx e_minus{cos_minus[n], sin_minus[n]};
    const Cplx g_plus = inv_rp * e_plus, g_minus = inv_rm * e_minus;
    // G = (1 + jkR) exp(-jkR)/R^3, so that grad g = -G (r - r').
    const double krp = k * rp, krm = k * rm;
    const double inv_rp3 = inv_rp * inv_rp * inv_rp, inv_rm3 = inv_rm * inv_rm * inv_rm;
    const Cplx big_plus{inv_rp3 * (e_plus.re - krp * e_plus.im),
                        inv_rp3 * (e_plus.im + krp * e_plus.re)};
    const Cplx big_minus{inv_rm3 * (e_minus.re - krm * e_minus.im),
                         inv_rm3 * (e_minus.im + krm * e_minus.re)};
    // int_{-h}^{h} exp(-jkR)/R ds' = static part + h sum_q w_q (exp(-jkR_q) - 1)/R_q.
    const Cplx line{line_static[n] + h * sum_re[n], h * sum_im[n]};

    const Cplx uG_plus = up * big_plus, uG_minus = um * big_minus;
    const Cplx uuG_plus = up * uG_plus, uuG_minus = um * uG_minus;
    const Cplx ug_plus = up * g_plus, ug_minus = um * g_minus;
    const Cplx g_sum = g_plus + g_minus, g_diff = g_plus - g_minus;

    // Axial and radial components of the three terms, before the factor C.
    // Constant current: charges at the ends only.
    const Cplx ez0 = (k * k) * line + (uG_plus - uG_minus);
    const Cplx er0 = radial * (big_plus - big_minus);
    // sin(k s'): odd current.
    const Cplx ez1 = sh * (uG_plus + uG_minus) - (k * ch) * g_diff;
    const Cplx er1 =
        inv_rho * ((k * ch) * (ug_plus - ug_minus) + sh * g_sum - sh * (uuG_plus + uuG_minus));
    // cos(k s'): even current.
    const Cplx ez2 = ch * (uG_plus - uG_minus) + (k * sh) * g_sum;
    const Cplx er2 =
        inv_rho * (ch * g_diff - (k * sh) * (ug_plus + ug_minus) - ch * (uuG_plus - uuG_minus));

    // Tangential projection, then C = -j alpha: C (x + jy) = alpha y - j alpha x.
    const double tzn = tau_z[n], trn = tau_rho[n];
    const Cplx t0 = tzn * ez0 + trn * er0, t1 = tzn * ez1 + trn * er1, t2 = tzn * ez2 + trn * er2;
    if constexpr (Reflect) {
      const cdouble rho_v{s.rho_v_re[n], s.rho_v_im[n]}, rho_h{s.rho_h_re[n], s.rho_h_im[n]};
      const double tnp = s.tn_p[n], pir = s.pi_rho[n], tmp = s.tm_p[n];
      const Cplx p0 = tnp * ez0 + pir * er0, p1 = tnp * ez1 + pir * er1, p2 = tnp * ez2 + pir * er2;
      const cdouble d0 = fresnel_dyad(rho_v, rho_h, {alpha * t0.im, -alpha * t0.re}, tmp,
                                      {alpha * p0.im, -alpha * p0.re});
      const cdouble d1 = fresnel_dyad(rho_v, rho_h, {alpha * t1.im, -alpha * t1.re}, tmp,
                                      {alpha * p1.im, -alpha * p1.re});
      const cdouble d2 = fresnel_dyad(rho_v, rho_h, {alpha * t2.im, -alpha * t2.re}, tmp,
                                      {alpha * p2.im, -alpha * p2.re});
      out_re0[n] = d0.real();
      out_im0[n] = d0.imag();
      out_re1[n] = d1.real();
      out_im1[n] = d1.imag();
      out_re2[n] = d2.real();
      out_im2[n] = d2.imag();
    } else {
      out_re0[n] = alpha * t0.im;
      out_im0[n] = -alpha * t0.re;
      out_re1[n] = alpha * t1.im;
      out_im1[n] = -alpha * t1.re;
      out_re2[n] = alpha * t2.im;
      out_im2[n] = -alpha * t2.re;
    }
  }
}

// One block of sources of observer row m: the passes above around one
// batched sine/cosine call for the phases of both ends and every node.
template <bool Reflect>
ACCEL_PAIR_INLINE void compute_block(const RowContext& ctx, SegmentSet observers,
                                     const ReflectionTables* ground, std::int64_t m,
                                     std::size_t first, std::size_t count,
                                     RowScratch& s) noexcept {
  if constexpr (Reflect) gather_ground_row(*ground, m, first, count, s);
  pair_geometry<Reflect>(ctx, observers, m, first, count, s);
  node_phases(ctx, first, count, s);
  sincos_batch(s.phase.data(), s.sine.data(), s.cosine.data(), (s.n_nodes + 2) * count);
  static_line_integral(count, s);
  smooth_remainder(ctx, count, s);
  if constexpr (Reflect) fresnel_columns(*ground, count, s);
  tangential_fields<Reflect>(ctx, first, count, s);
}

// The block routine per instruction set: the loops above are the same source,
// widened to AVX-512 or AVX2 where the processor has them.

ACCEL_ROW_CLONES void free_space_block(const RowContext& ctx, SegmentSet observers,
                                       std::int64_t m, std::size_t first, std::size_t count,
                                       RowScratch& s) noexcept {
  compute_block<false>(ctx, observers, nullptr, m, first, count, s);
}

ACCEL_ROW_CLONES void reflection_block(const RowContext& ctx, SegmentSet observers,
                                       const ReflectionTables* ground, std::int64_t m,
                                       std::size_t first, std::size_t count,
                                       RowScratch& s) noexcept {
  compute_block<true>(ctx, observers, ground, m, first, count, s);
}

// Entries [m, first + n] of a result table from the real and imaginary
// parts.  Results are fresh C-order arrays, whose rows take the plain
// interleaving loop.
void store_block(View<cdouble, 2> table, std::int64_t m, std::size_t first,
                 const double* __restrict re, const double* __restrict im,
                 std::size_t n_src) noexcept {
  if (table.byte_stride[1] == static_cast<std::int64_t>(sizeof(cdouble))) {
    double* __restrict row = reinterpret_cast<double*>(&table(m, first));
    for (std::size_t n = 0; n < n_src; ++n) {
      row[2 * n] = re[n];
      row[2 * n + 1] = im[n];
    }
    return;
  }
  for (std::size_t n = 0; n < n_src; ++n) table(m, first + n) = cdouble(re[n], im[n]);
}

template <bool Reflect>
void field_tensor_rows(SegmentSet observers, SegmentSet sources, CView<double, 1> seg_h,
                       const SinusoidalParameters& params, const ReflectionTables* ground,
                       CancelCell cell, const SinusoidalTables& out) {
  const std::int64_t n_obs = observers.centers.extent(0);
  const auto n_src = static_cast<std::size_t>(sources.centers.extent(0));
  const auto n_nodes = static_cast<std::size_t>(params.gl_t.extent(0));
  // No observer rows: nothing to poll.  Rows without sources are still polled,
  // so a set cell aborts the call like any other.
  if (n_obs == 0) return;

  const SourceTable src = make_source_table(sources, seg_h, params.k);
  std::vector<double> nodes(n_nodes), weights(n_nodes);
  for (std::size_t q = 0; q < n_nodes; ++q) {
    nodes[q] = params.gl_t(q);
    weights[q] = params.gl_w(q);
  }
  // C = -j eta/(4 pi k), held as alpha = eta/(4 pi k).
  const RowContext ctx{src, nodes, weights, params.a * params.a, params.k,
                       params.eta / (4.0 * pi * params.k)};

  parallel_for_with_scratch(
      n_obs, Schedule::similar_items, cell,
      [&] { return make_row_scratch(std::min(n_src, source_block), n_nodes, Reflect); },
      [&](std::int64_t m, RowScratch& s) noexcept {
        for (std::size_t first = 0; first < n_src; first += source_block) {
          const std::size_t count = std::min(source_block, n_src - first);
          if constexpr (Reflect)
            reflection_block(ctx, observers, ground, m, first, count, s);
          else
            free_space_block(ctx, observers, m, first, count, s);
          store_block(out.phi_const, m, first, s.out_re[0].data(), s.out_im[0].data(), count);
          store_block(out.phi_sin, m, first, s.out_re[1].data(), s.out_im[1].data(), count);
          store_block(out.phi_cos, m, first, s.out_re[2].data(), s.out_im[2].data(), count);
        }
      });
}

}  // namespace

void sinusoidal_field_tensor(SegmentSet observers, SegmentSet sources, CView<double, 1> seg_h,
                             const SinusoidalParameters& params, CancelCell cell,
                             const SinusoidalTables& out) {
  field_tensor_rows<false>(observers, sources, seg_h, params, nullptr, cell, out);
}

void sinusoidal_field_tensor_refl(SegmentSet observers, SegmentSet sources,
                                  CView<double, 1> seg_h, const SinusoidalParameters& params,
                                  const ReflectionTables& ground, CancelCell cell,
                                  const SinusoidalTables& out) {
  field_tensor_rows<true>(observers, sources, seg_h, params, &ground, cell, out);
}

}  // namespace accel
