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
// One observer row is one work item: a first pass over the sources stores
// the pair geometry and every phase of the row, the phases go through the
// batched sine/cosine in one call, and a second pass forms the fields.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "accel/sinusoidal.hpp"
#include "accel/sincos.hpp"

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

// Scratch of one observer row, reused by every row a thread runs.
// Phases are laid out per source as [end +h, end -h, node 0 .. node Q-1].
struct RowScratch {
  std::vector<double> phase, sine, cosine;   // n_src (Q + 2)
  std::vector<double> inv_node_distance;     // n_src Q
  std::vector<double> rho, u_plus, u_minus, r_plus, r_minus, tau_z, tau_rho, pi_rho;  // n_src
};

RowScratch make_row_scratch(std::size_t n_src, std::size_t n_nodes) {
  std::size_t n_phase = 0, n_inv = 0;
  if (__builtin_mul_overflow(n_src, n_nodes + 2, &n_phase) ||
      __builtin_mul_overflow(n_src, n_nodes, &n_inv))
    throw std::bad_alloc();
  RowScratch s;
  s.phase.resize(n_phase);
  s.sine.resize(n_phase);
  s.cosine.resize(n_phase);
  s.inv_node_distance.resize(n_inv);
  for (auto* column : {&s.rho, &s.u_plus, &s.u_minus, &s.r_plus, &s.r_minus, &s.tau_z,
                       &s.tau_rho, &s.pi_rho})
    column->resize(n_src);
  return s;
}

// asinh((h - z)/rho) + asinh((h + z)/rho) as one logarithm.  With
// u_+ = z - h, u_- = z + h: asinh(-u/rho) = log((R - u)/rho), written as
// log(rho/(R + u)) when u > 0 so that R - u never cancels (DLMF 4.37.16).
inline double static_line_integral(double rho, double u_plus, double u_minus, double r_plus,
                                   double r_minus) noexcept {
  const double upper = u_plus <= 0.0 ? (r_plus - u_plus) / rho : rho / (r_plus + u_plus);
  const double lower = u_minus >= 0.0 ? (r_minus + u_minus) / rho : rho / (r_minus - u_minus);
  return std::log(upper * lower);
}

// Axial and radial field components of the three terms, before the factor C.
struct TermFields {
  Cplx ez[3];
  Cplx erho[3];
};

struct RowContext {
  const SourceTable& src;
  const std::vector<double>& nodes;
  const std::vector<double>& weights;
  double a_squared, k;
};

// First pass: pair geometry and all phases of observer row m.
template <bool Reflect>
void row_geometry(const RowContext& ctx, SegmentSet observers, const ReflectionTables* ground,
                  std::int64_t m, RowScratch& s) noexcept {
  const SourceTable& src = ctx.src;
  const std::size_t n_src = src.cx.size();
  const std::size_t n_nodes = ctx.nodes.size();
  const std::size_t stride = n_nodes + 2;
  const double ox = observers.centers(m, 0), oy = observers.centers(m, 1),
               oz = observers.centers(m, 2);
  const double tx = observers.tangents(m, 0), ty = observers.tangents(m, 1),
               tz = observers.tangents(m, 2);
  const double k = ctx.k;
  for (std::size_t n = 0; n < n_src; ++n) {
    const double dx = ox - src.cx[n], dy = oy - src.cy[n], dz = oz - src.cz[n];
    const double z = dx * src.sx[n] + dy * src.sy[n] + dz * src.sz[n];
    const double px = dx - z * src.sx[n], py = dy - z * src.sy[n], pz = dz - z * src.sz[n];
    const double rho_squared = (px * px + py * py + pz * pz) + ctx.a_squared;
    const double rho = std::sqrt(rho_squared);
    const double h = src.half[n];
    const double u_plus = z - h, u_minus = z + h;
    const double r_plus = std::sqrt(rho_squared + u_plus * u_plus);
    const double r_minus = std::sqrt(rho_squared + u_minus * u_minus);
    s.rho[n] = rho;
    s.u_plus[n] = u_plus;
    s.u_minus[n] = u_minus;
    s.r_plus[n] = r_plus;
    s.r_minus[n] = r_minus;
    s.tau_z[n] = tx * src.sx[n] + ty * src.sy[n] + tz * src.sz[n];
    s.tau_rho[n] = (tx * px + ty * py + tz * pz) / rho;
    if constexpr (Reflect) {
      const auto mi = static_cast<std::int64_t>(m), ni = static_cast<std::int64_t>(n);
      s.pi_rho[n] = (px * ground->px(mi, ni) + py * ground->py(mi, ni)) / rho;
    }
    double* phase = s.phase.data() + n * stride;
    double* inv_node = s.inv_node_distance.data() + n * n_nodes;
    phase[0] = -(k * r_plus);
    phase[1] = -(k * r_minus);
    for (std::size_t q = 0; q < n_nodes; ++q) {
      const double axial = z - h * ctx.nodes[q];
      const double r = std::sqrt(rho_squared + axial * axial);
      phase[2 + q] = -(k * r);
      inv_node[q] = 1.0 / r;
    }
  }
}

// Second pass, one source: the six field components from the stored geometry
// and the cosines/sines of the phases.
inline TermFields pair_fields(const RowContext& ctx, const RowScratch& s, std::size_t n) noexcept {
  const std::size_t n_nodes = ctx.nodes.size();
  const std::size_t base = n * (n_nodes + 2);
  const double k = ctx.k;
  const double h = ctx.src.half[n];
  const double sh = ctx.src.sin_kh[n], ch = ctx.src.cos_kh[n];
  const double rho = s.rho[n], inv_rho = 1.0 / rho;
  const double u_plus = s.u_plus[n], u_minus = s.u_minus[n];
  const double r_plus = s.r_plus[n], r_minus = s.r_minus[n];

  // exp(-jkR) = cos(phase) + j sin(phase) with phase = -kR.
  const double inv_rp = 1.0 / r_plus, inv_rm = 1.0 / r_minus;
  const Cplx e_plus{s.cosine[base], s.sine[base]};
  const Cplx e_minus{s.cosine[base + 1], s.sine[base + 1]};
  const Cplx g_plus = inv_rp * e_plus, g_minus = inv_rm * e_minus;
  // G = (1 + jkR) exp(-jkR)/R^3, so that grad g = -G (r - r').
  const double krp = k * r_plus, krm = k * r_minus;
  const double inv_rp3 = inv_rp * inv_rp * inv_rp, inv_rm3 = inv_rm * inv_rm * inv_rm;
  const Cplx big_plus{inv_rp3 * (e_plus.re - krp * e_plus.im),
                      inv_rp3 * (e_plus.im + krp * e_plus.re)};
  const Cplx big_minus{inv_rm3 * (e_minus.re - krm * e_minus.im),
                       inv_rm3 * (e_minus.im + krm * e_minus.re)};

  // int_{-h}^{h} exp(-jkR)/R ds' = static part + h sum_q w_q (exp(-jkR_q) - 1)/R_q.
  const double* node_cos = s.cosine.data() + base + 2;
  const double* node_sin = s.sine.data() + base + 2;
  const double* inv_node = s.inv_node_distance.data() + n * n_nodes;
  double sum_re = 0.0, sum_im = 0.0;
  for (std::size_t q = 0; q < n_nodes; ++q) {
    const double w = ctx.weights[q];
    sum_re += w * (node_cos[q] * inv_node[q] - inv_node[q]);
    sum_im += w * (node_sin[q] * inv_node[q]);
  }
  const Cplx line{static_line_integral(rho, u_plus, u_minus, r_plus, r_minus) + h * sum_re,
                  h * sum_im};

  const Cplx uG_plus = u_plus * big_plus, uG_minus = u_minus * big_minus;
  const Cplx uuG_plus = u_plus * uG_plus, uuG_minus = u_minus * uG_minus;
  const Cplx ug_plus = u_plus * g_plus, ug_minus = u_minus * g_minus;
  const Cplx g_sum = g_plus + g_minus, g_diff = g_plus - g_minus;

  TermFields f;
  // Constant current: charges +-1/(j omega) at the ends.
  f.ez[0] = (k * k) * line + (uG_plus - uG_minus);
  f.erho[0] = rho * (big_plus - big_minus);
  // sin(k s'): odd current, end charges of equal sign.
  f.ez[1] = sh * (uG_plus + uG_minus) - (k * ch) * g_diff;
  f.erho[1] = inv_rho * ((k * ch) * (ug_plus - ug_minus) + sh * g_sum - sh * (uuG_plus + uuG_minus));
  // cos(k s'): even current, end charges of opposite sign.
  f.ez[2] = ch * (uG_plus - uG_minus) + (k * sh) * g_sum;
  f.erho[2] = inv_rho * (ch * g_diff - (k * sh) * (ug_plus + ug_minus) - ch * (uuG_plus - uuG_minus));
  return f;
}

// C x with C = -j alpha, alpha = eta/(4 pi k).
inline cdouble times_c(double alpha, Cplx x) noexcept { return {alpha * x.im, -alpha * x.re}; }

template <bool Reflect>
void field_tensor_rows(SegmentSet observers, SegmentSet sources, CView<double, 1> seg_h,
                       const SinusoidalParameters& params, const ReflectionTables* ground,
                       CancelCell cell, const SinusoidalTables& out) {
  const std::int64_t n_obs = observers.centers.extent(0);
  const auto n_src = static_cast<std::size_t>(sources.centers.extent(0));
  const auto n_nodes = static_cast<std::size_t>(params.gl_t.extent(0));
  // An empty table has nothing to compute and nothing to cancel.
  if (n_obs == 0 || n_src == 0) return;

  const SourceTable src = make_source_table(sources, seg_h, params.k);
  std::vector<double> nodes(n_nodes), weights(n_nodes);
  for (std::size_t q = 0; q < n_nodes; ++q) {
    nodes[q] = params.gl_t(q);
    weights[q] = params.gl_w(q);
  }
  const RowContext ctx{src, nodes, weights, params.a * params.a, params.k};
  const double alpha = params.eta / (12.566370614359172 * params.k);

  parallel_for_with_scratch(
      n_obs, Schedule::static_blocks, cell, [&] { return make_row_scratch(n_src, n_nodes); },
      [&](std::int64_t m, RowScratch& s) noexcept {
        row_geometry<Reflect>(ctx, observers, ground, m, s);
        sincos_batch(s.phase.data(), s.sine.data(), s.cosine.data(), s.phase.size());
        for (std::size_t n = 0; n < n_src; ++n) {
          const TermFields f = pair_fields(ctx, s, n);
          const double tau_z = s.tau_z[n], tau_rho = s.tau_rho[n];
          cdouble phi[3];
          if constexpr (Reflect) {
            const auto ni = static_cast<std::int64_t>(n);
            const FresnelCoefficients rho =
                fresnel_coefficients(ground->eps_t, ground->cos_th(m, ni));
            const double tm_p = ground->tm_p(m, ni), tn_p = ground->tn_p(m, ni);
            const double pi_rho = s.pi_rho[n];
            for (int t = 0; t < 3; ++t) {
              const cdouble e_t = times_c(alpha, tau_z * f.ez[t] + tau_rho * f.erho[t]);
              const cdouble e_p = times_c(alpha, tn_p * f.ez[t] + pi_rho * f.erho[t]);
              phi[t] = fresnel_dyad(rho.rho_v, rho.rho_h, e_t, tm_p, e_p);
            }
          } else {
            for (int t = 0; t < 3; ++t)
              phi[t] = times_c(alpha, tau_z * f.ez[t] + tau_rho * f.erho[t]);
          }
          out.phi_const(m, n) = phi[0];
          out.phi_sin(m, n) = phi[1];
          out.phi_cos(m, n) = phi[2];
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
