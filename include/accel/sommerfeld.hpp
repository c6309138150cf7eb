// Lossy half-space ground: the cylindrical functions of complex argument, the
// six Sommerfeld integrals per (rho, h) node, and the gridded smooth remainder
// of the ground field with its projection onto observer-source pairs, alone or
// folded into B-spline Galerkin blocks.
//
// Time convention exp(+j omega t): H^(2) is the outgoing Hankel function and a
// lossy medium has a wavenumber with non-positive imaginary part.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include "accel/complex.hpp"
#include "accel/frame.hpp"
#include "accel/instruction_sets.hpp"

namespace accel {

// ---------------------------------------------------------------------------
// Cylindrical functions of complex argument

// (J0(z), J1(z)/z) by the power series (DLMF 10.2.2); exactly (1, 1/2) at z = 0.
std::pair<cdouble, cdouble> bessel_j01_series(cdouble z) noexcept;

// H_n^(kind)(z) by the large-argument expansion (DLMF 10.17.5/6), cut at its
// smallest term; any kind other than 1 is taken as kind 2.
cdouble hankel_asymptotic(cdouble z, int order, int kind) noexcept;

// (Y0(x), Y1(x)) from J0(x), J1(x) by the logarithmic series (DLMF 10.8.2).
std::pair<cdouble, cdouble> neumann_y01_series(cdouble x, cdouble j0, cdouble j1) noexcept;

// The pair the Sommerfeld integrands need at x = lambda rho:
// J form (B0, B1) = (J0(x), J1(x)/x), H form (H0^(2)(x)/2, H1^(2)(x)/(2x)).
// Series below |x| = 12 (inclusive), asymptotic expansion above.
enum class CylinderForm { bessel, hankel };
inline constexpr double cylinder_switch_radius = 12.0;
std::pair<cdouble, cdouble> cylinder_pair(cdouble x, CylinderForm form) noexcept;

// cylinder_pair for n <= cylinder_batch arguments at once, in vector lanes:
// per argument the same branch, series and stopping rules, with the
// exponential, logarithm and phases of the batched elementary functions (a
// few ulp from the scalar ones).  Arrays of the parts, real and imaginary.
inline constexpr int cylinder_batch = 24;
void cylinder_pairs(int n, const double* x_re, const double* x_im, CylinderForm form,
                    double* b0_re, double* b0_im, double* b1_re, double* b1_im) noexcept;


// ---------------------------------------------------------------------------
// Six Sommerfeld integrals

enum class SommerfeldForm : int { automatic = 0, bessel = 1, hankel = 2 };

// Work counters of one call (for profiling), summed over nodes: integrand
// evaluations in all, on the finite part of the contours and on the rays to
// infinity, and the deepest bisection level reached.
struct SommerfeldStats {
  std::int64_t evaluations = 0;
  std::int64_t finite_evaluations = 0;
  std::int64_t tail_evaluations = 0;
  std::int64_t deepest_level = 0;
};

// out[i, m] = I_{m+1}(rho[i], h[i]) for the ground of relative permittivity
// eps_t under a medium of real wavenumber k2.  Preconditions (checked by the
// caller): rho, h of equal length n, non-negative, not both zero; out (n, 6).
// The node loop polls `cell` once per node; `stats`, when given, receives the
// number of integrand evaluations (summed over nodes).
void somm_six_integrals(cdouble eps_t, double k2, CView<double, 1> rho, CView<double, 1> h,
                        double rtol, SommerfeldForm form, View<cdouble, 2> out, CancelCell cell,
                        SommerfeldStats* stats = nullptr);

// ---------------------------------------------------------------------------
// Gridded smooth remainder

// Three (R, theta) regions of four complex surfaces each, in the image
// coordinates of an observer-source pair: region 0 near (R <= r_break), 1 far
// and low (theta <= th_split), 2 far and high.
struct RemainderGrid {
  std::array<CView<cdouble, 3>, 3> values;  // (4, n_r, n_th) per region
  std::array<std::int64_t, 3> n_r{};
  std::array<std::int64_t, 3> n_th{};
  std::array<double, 3> r0{}, dr{}, th0{}, dth{};
  double r1_max = 0.0, r_break = 0.0, th_split = 0.0;
  double rho_min = 0.0;  // horizontal distances below this count as vertical alignment
  double half_pi = accel::half_pi;
};

// Preconditions (checked by the caller): every table (4, n_r >= 4, n_th >= 4),
// every per-region array of at least three values.
RemainderGrid make_remainder_grid(const std::array<CView<cdouble, 3>, 3>& values,
                                  CView<double, 1> reg_r0, CView<double, 1> reg_dr,
                                  CView<double, 1> reg_th0, CView<double, 1> reg_dth,
                                  double r1_max, double r_break, double th_split) noexcept;

// A source tangent split into its horizontal length, horizontal direction and
// vertical component, once per source.
struct TangentSplit {
  double t_h = 0.0, s_x = 1.0, s_y = 0.0, t_z = 0.0;
};
TangentSplit split_tangent(double t_x, double t_y, double t_z) noexcept;

// t_m . F(r_m, r_n) . t_n for one observer point/tangent and one source
// point/split tangent: the 4x4 Lagrange interpolation of the four surfaces at
// the pair's image coordinates, times exp(-jkR)/R, projected in the pair's
// cylindrical frame.
cdouble remainder_pair(const RemainderGrid& grid, double ground_z, double k, const double* r_m,
                       const double* t_m, const double* r_n, const TangentSplit& t_n) noexcept;

// Source points as three coordinate arrays, with the tangent split of each.
struct SourceRow {
  const double* x;
  const double* y;
  const double* z;
  const TangentSplit* split;
};

// out[n] = remainder_pair(..., r_m, t_m, source n, ...) for n < count: the
// pair geometry, the elevation angles and the propagator phases of a row of
// pairs are formed in vector lanes, then each pair is interpolated and
// projected.
void remainder_row(const RemainderGrid& grid, double ground_z, double k, const double* r_m,
                   const double* t_m, SourceRow sources, std::int64_t count, cdouble* out) noexcept;

// out[m, n] = remainder_pair(obs[m], t_obs[m], src[n], split(t_src[n])).
// Preconditions: obs/t_obs (M, 3), src/t_src (S, 3), out (M, S).
void remainder_field_proj(const RemainderGrid& grid, CView<double, 2> obs, CView<double, 2> t_obs,
                          CView<double, 2> src, CView<double, 2> t_src, double ground_z, double k,
                          View<cdouble, 2> out, CancelCell cell);

// Largest number of polynomial terms (D + 1) of the fused remainder block.
inline constexpr std::int64_t max_remainder_powers = 8;

// Q[I, J] = sum_{a,b,p,P} pI[I,a,p] pJ[J,b,P] Jr[p,P,loc_I[I,a],loc_J[J,b]] with
// Jr[p,P,o,s] = sum_{l,m} W_obs[p,o,l] W_src[P,s,m] remainder_pair(node l of
// observer segment o, node m of source segment s).
// Preconditions: shapes consistent, loc entries inside their segment sets,
// at most max_remainder_powers terms.
void remainder_bspline_q(const RemainderGrid& grid, CView<double, 3> obs_nodes,
                         CView<double, 2> obs_tang, CView<double, 3> W_obs,
                         CView<double, 3> src_nodes, CView<double, 2> src_tang,
                         CView<double, 3> W_src, CView<std::int64_t, 2> loc_I,
                         CView<double, 3> pI, CView<std::int64_t, 2> loc_J, CView<double, 3> pJ,
                         double ground_z, double k, View<cdouble, 2> Q, CancelCell cell);

}  // namespace accel
