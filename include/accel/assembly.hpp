// B-spline Galerkin assembly: impedance matrices and blocks from segment
// moments and basis tables.
#pragma once

#include <complex>
#include <cstdint>

#include "accel/frame.hpp"

namespace accel {

using cdouble = std::complex<double>;

// The two per-call scalars of the combine.
struct MediumScalars {
  double omega_mu;       // omega * mu
  double inv_omega_eps;  // 1 / (omega * eps), as 1.0 / (omega * eps)
};

// The electric-field integral equation's Galerkin combine of one segment or
// basis pair: Z = j omega mu td A + Phi / (j omega eps), from the
// vector-potential sum A, its tangent-dot weight td and the charge sum Phi.

inline cdouble galerkin_combine(MediumScalars medium, double td, cdouble A, cdouble Phi) noexcept {
  return {Phi.imag() * medium.inv_omega_eps - medium.omega_mu * td * A.imag(),
          medium.omega_mu * td * A.real() - medium.inv_omega_eps * Phi.real()};
}

// Coupling blocks of t log t junction enrichments with the polynomial basis
// and with each other.
struct EnrichmentInputs {
  CView<std::int64_t, 1> spec_seg;
  CView<std::int64_t, 1> spec_origin;
  CView<double, 2> seg_l, seg_r;
  CView<double, 1> h_per_seg;
  CView<double, 2> td_all;
  CView<std::int64_t, 2> supp_seg_poly;
  CView<double, 3> polys_poly;
  double a_squared, k;
  MediumScalars medium;
  CView<double, 1> gl_t01, gl_w01, proj_coeffs;
};

// Fills Z_pe (n_p, n_e), Z_ep (n_e, n_p) and Z_ee (n_e, n_e).  Preconditions
// (checked by the caller): indices within the segment tables, matching extents.
void assemble_enrichment(const EnrichmentInputs& in, View<cdouble, 2> Z_pe, View<cdouble, 2> Z_ep,
                         View<cdouble, 2> Z_ee);

}  // namespace accel
