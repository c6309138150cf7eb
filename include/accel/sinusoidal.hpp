// Three-term sinusoidal basis: tangential field tables of the constant,
// sin(k s') and cos(k s') current terms of straight wire segments, and the
// plane-wave reflection coefficients of a finite ground with the field dyad
// of the reflection-coefficient image method.
//
// The reflection routines are pure per-pair functions, shared by every kernel
// that weights image fields by the ground's Fresnel coefficients.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "accel/complex.hpp"
#include "accel/frame.hpp"

namespace accel {

// ---------------------------------------------------------------------------
// Finite-ground reflection coefficients
// ---------------------------------------------------------------------------

struct FresnelCoefficients {
  cdouble rho_v;  // vertical polarisation (field in the plane of incidence)
  cdouble rho_h;  // horizontal polarisation (field along p_hat)
};

// Incidence geometry of an observer point and a mirrored source point.
struct ImageIncidence {
  double cos_theta;  // cosine of the angle from the ground normal
  double px, py;     // p_hat = (px, py, 0), normal to the plane of incidence
};

// Fresnel coefficients of a ground of relative permittivity eps_t for a plane
// wave incident at cos(theta) = c:
//   s = sqrt(eps_t - sin^2 theta),
//   rho_v = (c eps_t - s)/(c eps_t + s),  rho_h = (c - s)/(c + s).
// c is used as given (no clamp); a vanishing divisor (c = 0 with eps_t = 1,
// c = 1 with eps_t = 0) gives non-finite coefficients.
inline FresnelCoefficients fresnel_coefficients(cdouble eps_t, double c) noexcept {
  const double sin2 = 1.0 - c * c;
  const cdouble s = principal_sqrt_full_range(eps_t.real() - sin2, eps_t.imag());
  const double ce_re = c * eps_t.real(), ce_im = c * eps_t.imag();
  return {
      smith_divide(ce_re - s.real(), ce_im - s.imag(), ce_re + s.real(), ce_im + s.imag()),
      smith_divide(c - s.real(), -s.imag(), c + s.real(), s.imag()),
  };
}

// t_m . D . E = rho_v (t_m . E) - (rho_v + rho_h) (t_m . p)(E . p): the image
// field seen through the ground; the identity for rho_v = 1, rho_h = -1.
inline cdouble fresnel_dyad(cdouble rho_v, cdouble rho_h, cdouble tm_e, double tm_p,
                            cdouble e_p) noexcept {
  const double sum_re = rho_v.real() + rho_h.real();
  const double sum_im = rho_v.imag() + rho_h.imag();
  const double tpe_re = tm_p * e_p.real(), tpe_im = tm_p * e_p.imag();
  return {rho_v.real() * tm_e.real() - rho_v.imag() * tm_e.imag() -
              (sum_re * tpe_re - sum_im * tpe_im),
          rho_v.real() * tm_e.imag() + rho_v.imag() * tm_e.real() -
              (sum_re * tpe_im + sum_im * tpe_re)};
}

// Tangent form, for weighting a vector-potential coupling t_m . t_n:
// rho_v (t_m . t_n) - (rho_v + rho_h)(t_m . p)(t_n . p).
inline cdouble fresnel_dyad(cdouble rho_v, cdouble rho_h, double tm_tn, double tm_p,
                            double tn_p) noexcept {
  const double projected = tm_p * tn_p;
  return {rho_v.real() * tm_tn - (rho_v.real() + rho_h.real()) * projected,
          rho_v.imag() * tm_tn - (rho_v.imag() + rho_h.imag()) * projected};
}

// Specular incidence for the observer point r_obs and the mirrored source
// point r_image: cos(theta) = d_z/|d| with d = r_obs - r_image, and p_hat the
// horizontal unit vector z_hat x d/|d_h| (x_hat when d is vertical).
inline ImageIncidence image_incidence(const double r_obs[3], const double r_image[3]) noexcept {
  const double dx = r_obs[0] - r_image[0];
  const double dy = r_obs[1] - r_image[1];
  const double dz = r_obs[2] - r_image[2];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double cos_theta = dz / std::fmax(distance, 1e-30);
  const double horizontal = std::sqrt(dx * dx + dy * dy);
  if (horizontal > 1e-30) return {cos_theta, -dy / horizontal, dx / horizontal};
  return {cos_theta, 1.0, 0.0};
}

// ---------------------------------------------------------------------------
// Field tables
// ---------------------------------------------------------------------------

// Segments of the sinusoidal basis: centres (n, 3), unit tangents (n, 3).
struct SegmentSet {
  CView<double, 2> centers;
  CView<double, 2> tangents;
};

// Parameters shared by every pair: wire radius, wavenumber, wave impedance and
// the Gauss-Legendre rule on [-1, 1] for the smooth part of the constant term.
struct SinusoidalParameters {
  double a;
  double k;
  double eta;
  CView<double, 1> gl_t;
  CView<double, 1> gl_w;
};

// Per-pair ground tables (M, N) of the reflection-coefficient image method.
struct ReflectionTables {
  CView<double, 2> cos_th;
  CView<double, 2> px;
  CView<double, 2> py;
  CView<double, 2> tm_p;
  CView<double, 2> tn_p;
  cdouble eps_t;
};

// The three result tables (M, N): observer m, source n.
struct SinusoidalTables {
  View<cdouble, 2> phi_const;
  View<cdouble, 2> phi_sin;
  View<cdouble, 2> phi_cos;
};

// Tangential field at each observer centre of the unit-amplitude constant,
// sin(k s') and cos(k s') currents on each source segment (seg_h full
// lengths), with the thin-wire reduced distance.  Observer rows are shared
// over the thread team and poll `cell`.
// Preconditions (checked by the caller): matching extents of every view.
void sinusoidal_field_tensor(SegmentSet observers, SegmentSet sources, CView<double, 1> seg_h,
                             const SinusoidalParameters& params, CancelCell cell,
                             const SinusoidalTables& out);

// The same tables for mirrored sources seen through a finite ground: each
// image field is weighted by the Fresnel dyad at the pair's incidence angle.
void sinusoidal_field_tensor_refl(SegmentSet observers, SegmentSet sources,
                                  CView<double, 1> seg_h, const SinusoidalParameters& params,
                                  const ReflectionTables& ground, CancelCell cell,
                                  const SinusoidalTables& out);

}  // namespace accel
