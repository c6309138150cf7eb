// Impedance blocks of the singular junction enrichments.
//
// An enrichment on segment s is Phi(tau) = tau log tau - P(tau), tau the
// normalised coordinate from its singular end and P the caller's projection
// polynomial, which makes Phi L2-orthogonal to the local polynomials.  Every
// reaction is a plain product-rule double sum with the reduced distance: the
// logarithmic derivative near tau = 0 is left to the caller's rule.
//
// Double sums are evaluated row by row: for a test node a, the source row of
// Green's function values goes through the batched sine/cosine, and the
// partial sums over the row (for test-outer sums) and down the columns (for
// the transposed, source-outer sums) are both accumulated from it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/sincos.hpp"

namespace accel {
namespace {

// Values, arc-length derivatives, measure weights and points of one function
// at the n nodes of the rule on its segment.
struct NodeTable {
  std::vector<double> value, derivative, weight;
  std::vector<double> x, y, z;

  NodeTable() = default;
  explicit NodeTable(std::size_t n) : value(n), derivative(n), weight(n), x(n), y(n), z(n) {}
};

// Point at t of the segment, as t*r + (l - t*l) per component.
inline void node_point(const EnrichmentInputs& in, std::int64_t s, double t, double& x, double& y,
                       double& z) noexcept {
  x = t * in.seg_r(s, 0) + (in.seg_l(s, 0) - t * in.seg_l(s, 0));
  y = t * in.seg_r(s, 1) + (in.seg_l(s, 1) - t * in.seg_l(s, 1));
  z = t * in.seg_r(s, 2) + (in.seg_l(s, 2) - t * in.seg_l(s, 2));
}

NodeTable enrichment_table(const EnrichmentInputs& in, std::int64_t e) {
  const std::size_t n = static_cast<std::size_t>(in.gl_t01.extent(0));
  const std::int64_t n_coeff = in.proj_coeffs.extent(0);
  const std::int64_t s = in.spec_seg(e);
  const double h = in.h_per_seg(s);
  const bool from_left = in.spec_origin(e) == 0;
  NodeTable table(n);
  for (std::size_t l = 0; l < n; ++l) {
    const double t = in.gl_t01(l);
    const double tau = from_left ? t : 1.0 - t;
    const double log_tau = std::log(std::max(tau, 1e-300));
    double poly = 0.0, poly_slope = 0.0;  // P(tau), P'(tau) by Horner
    for (std::int64_t p = n_coeff - 1; p >= 0; --p) poly = poly * tau + in.proj_coeffs(p);
    for (std::int64_t p = n_coeff - 1; p >= 1; --p)
      poly_slope = poly_slope * tau + static_cast<double>(p) * in.proj_coeffs(p);
    table.value[l] = tau * log_tau - poly;
    // d/du = (1/h) d/dtau from the left end, -(1/h) d/dtau from the right.
    table.derivative[l] = from_left ? (log_tau + 1.0 - poly_slope) / h : (poly_slope - (log_tau + 1.0)) / h;
    table.weight[l] = in.gl_w01(l) * h;
    node_point(in, s, t, table.x[l], table.y[l], table.z[l]);
  }
  return table;
}

// Piece `slot` of polynomial basis i, in powers of the arc length from seg_l.
void fill_piece_table(const EnrichmentInputs& in, std::int64_t i, std::int64_t slot, NodeTable& table) {
  const std::size_t n = static_cast<std::size_t>(in.gl_t01.extent(0));
  const std::int64_t n_coeff = in.polys_poly.extent(2);
  const std::int64_t s = in.supp_seg_poly(i, slot);
  const double h = in.h_per_seg(s);
  for (std::size_t l = 0; l < n; ++l) {
    const double t = in.gl_t01(l);
    const double u = t * h;
    double poly = 0.0, poly_slope = 0.0;
    for (std::int64_t p = n_coeff - 1; p >= 0; --p) poly = poly * u + in.polys_poly(i, slot, p);
    for (std::int64_t p = n_coeff - 1; p >= 1; --p)
      poly_slope = poly_slope * u + static_cast<double>(p) * in.polys_poly(i, slot, p);
    table.value[l] = poly;
    table.derivative[l] = poly_slope;
    table.weight[l] = in.gl_w01(l) * h;
    node_point(in, s, t, table.x[l], table.y[l], table.z[l]);
  }
}

// Row buffers of the double sums (one per thread).
struct RowScratch {
  std::vector<double> phase, sine, cosine, inv_r;
  // Running column sums of the transposed reaction (source-outer order).
  std::vector<double> col_A_re, col_A_im, col_Phi_re, col_Phi_im;

  RowScratch() = default;
  explicit RowScratch(std::size_t n)
      : phase(n), sine(n), cosine(n), inv_r(n), col_A_re(n), col_A_im(n), col_Phi_re(n),
        col_Phi_im(n) {}
};

using Reaction = galerkin::EntryPotentials;

// The combine of one reaction with the tangent dot of its segment pair.
inline cdouble enrichment_entry(double omega_mu, double inv_omega_eps, double td,
                                const Reaction& r) noexcept {
  return galerkin::impedance_entry({galerkin::ComplexPair(td * r.A.v), r.Phi}, omega_mu, inv_omega_eps);
}

// Reactions of test function f against source function g over their node
// pairs; when `transposed` is given, also the reaction of g (test) against f
// (source), summed in its own order through the column sums.
void reaction(const EnrichmentInputs& in, const NodeTable& f, const NodeTable& g, RowScratch& s,
              Reaction& forward, Reaction* transposed) noexcept {
  const std::size_t n_f = f.value.size(), n_g = g.value.size();
  double A_re = 0, A_im = 0, Phi_re = 0, Phi_im = 0;
  if (transposed)
    for (std::size_t b = 0; b < n_g; ++b) s.col_A_re[b] = s.col_A_im[b] = s.col_Phi_re[b] = s.col_Phi_im[b] = 0;
  for (std::size_t a = 0; a < n_f; ++a) {
    for (std::size_t b = 0; b < n_g; ++b) {
      const double dx = f.x[a] - g.x[b], dy = f.y[a] - g.y[b], dz = f.z[a] - g.z[b];
      const double R = std::sqrt(in.a_squared + (dx * dx + dy * dy + dz * dz));
      s.phase[b] = -(in.k * R);
      s.inv_r[b] = inv_four_pi / R;
    }
    sincos_batch(s.phase.data(), s.sine.data(), s.cosine.data(), n_g);
    double row_A_re = 0, row_A_im = 0, row_Phi_re = 0, row_Phi_im = 0;
    const double test_value = f.weight[a] * f.value[a];
    const double test_slope = f.weight[a] * f.derivative[a];
    for (std::size_t b = 0; b < n_g; ++b) {
      const double G_re = s.cosine[b] * s.inv_r[b], G_im = s.sine[b] * s.inv_r[b];
      const double src_value = g.weight[b] * g.value[b];
      const double src_slope = g.weight[b] * g.derivative[b];
      row_A_re += src_value * G_re;
      row_A_im += src_value * G_im;
      row_Phi_re += src_slope * G_re;
      row_Phi_im += src_slope * G_im;
      if (transposed) {
        s.col_A_re[b] += test_value * G_re;
        s.col_A_im[b] += test_value * G_im;
        s.col_Phi_re[b] += test_slope * G_re;
        s.col_Phi_im[b] += test_slope * G_im;
      }
    }
    A_re += test_value * row_A_re;
    A_im += test_value * row_A_im;
    Phi_re += test_slope * row_Phi_re;
    Phi_im += test_slope * row_Phi_im;
  }
  forward = {galerkin::ComplexPair(A_re, A_im), galerkin::ComplexPair(Phi_re, Phi_im)};
  if (transposed) {
    double T_A_re = 0, T_A_im = 0, T_Phi_re = 0, T_Phi_im = 0;
    for (std::size_t b = 0; b < n_g; ++b) {
      const double test_value = g.weight[b] * g.value[b];
      const double test_slope = g.weight[b] * g.derivative[b];
      T_A_re += test_value * s.col_A_re[b];
      T_A_im += test_value * s.col_A_im[b];
      T_Phi_re += test_slope * s.col_Phi_re[b];
      T_Phi_im += test_slope * s.col_Phi_im[b];
    }
    *transposed = {galerkin::ComplexPair(T_A_re, T_A_im), galerkin::ComplexPair(T_Phi_re, T_Phi_im)};
  }
}

struct ThreadScratch {
  NodeTable piece;
  RowScratch rows;
};

}  // namespace

void assemble_enrichment(const EnrichmentInputs& in, View<cdouble, 2> Z_pe, View<cdouble, 2> Z_ep,
                         View<cdouble, 2> Z_ee) {
  const std::int64_t n_e = in.spec_seg.extent(0);
  const std::int64_t n_p = in.supp_seg_poly.extent(0);
  const std::int64_t n_slots = in.supp_seg_poly.extent(1);
  const std::int64_t n_coeff = in.polys_poly.extent(2);
  const std::size_t n = static_cast<std::size_t>(in.gl_t01.extent(0));
  if (n_e == 0) return;
  const double omega_mu = in.omega * in.mu;
  const double inv_omega_eps = 1.0 / (in.omega * in.eps);

  // Enrichment node tables, once per call, shared read-only below.
  std::vector<NodeTable> enrichments;
  enrichments.reserve(static_cast<std::size_t>(n_e));
  for (std::int64_t e = 0; e < n_e; ++e) enrichments.push_back(enrichment_table(in, e));

  // Z_ee: upper triangle on this thread, mirrored, so exactly symmetric.
  RowScratch rows(n);
  for (std::int64_t e1 = 0; e1 < n_e; ++e1)
    for (std::int64_t e2 = e1; e2 < n_e; ++e2) {
      Reaction r;
      reaction(in, enrichments[static_cast<std::size_t>(e1)], enrichments[static_cast<std::size_t>(e2)],
               rows, r, nullptr);
      const cdouble z = enrichment_entry(omega_mu, inv_omega_eps,
                                        in.td_all(in.spec_seg(e1), in.spec_seg(e2)), r);
      Z_ee(e1, e2) = z;
      Z_ee(e2, e1) = z;
    }

  // Z_pe and Z_ep: one polynomial basis function per item; each thread owns
  // row i of Z_pe and column i of Z_ep.
  parallel_for_with_scratch(
      n_p, Schedule::similar_items, CancelCell{},
      [n] { return ThreadScratch{NodeTable(n), RowScratch(n)}; },
      [&](std::int64_t i, ThreadScratch& scratch) noexcept {
        for (std::int64_t e = 0; e < n_e; ++e) Z_pe(i, e) = Z_ep(e, i) = cdouble(0.0, 0.0);
        for (std::int64_t slot = 0; slot < n_slots; ++slot) {
          bool all_zero = true;
          for (std::int64_t p = 0; p < n_coeff; ++p) all_zero = all_zero && in.polys_poly(i, slot, p) == 0.0;
          if (all_zero) continue;
          fill_piece_table(in, i, slot, scratch.piece);
          const std::int64_t s = in.supp_seg_poly(i, slot);
          for (std::int64_t e = 0; e < n_e; ++e) {
            const std::int64_t s_e = in.spec_seg(e);
            Reaction piece_test, enrichment_test;
            reaction(in, scratch.piece, enrichments[static_cast<std::size_t>(e)], scratch.rows, piece_test,
                     &enrichment_test);
            Z_pe(i, e) += enrichment_entry(omega_mu, inv_omega_eps, in.td_all(s, s_e), piece_test);
            Z_ep(e, i) +=
                enrichment_entry(omega_mu, inv_omega_eps, in.td_all(s_e, s), enrichment_test);
          }
        }
      });
}

}  // namespace accel
