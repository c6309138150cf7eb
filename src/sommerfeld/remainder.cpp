// The tabulated smooth remainder of the ground field: 4x4 Lagrange
// interpolation in the image coordinates (R, theta) of a pair, and the dyadic
// projection t_m . F . t_n in the pair's cylindrical frame.
#include <algorithm>
#include <cmath>
#include <vector>

#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

// Cubic Lagrange weights on the nodes 0, 1, 2, 3 at local coordinate x.
inline std::array<double, 4> lagrange_weights(double x) noexcept {
  const double a = x, b = x - 1.0, c = x - 2.0, d = x - 3.0;
  return {-(b * c * d) / 6.0, a * c * d / 2.0, -(a * b * d) / 2.0, a * b * c / 6.0};
}

// First stencil row floor(s) - 1, kept inside [0, n - 4].  Clamped in double
// precision first, so a NaN or infinite coordinate can never index outside
// the table (it only makes the weights non-finite).
inline std::int64_t stencil_base(double s, std::int64_t n) noexcept {
  double base = std::floor(s) - 1.0;
  const double last = static_cast<double>(n - 4);
  if (!(base >= 0.0)) base = 0.0;
  if (base > last) base = last;
  return static_cast<std::int64_t>(base);
}

}  // namespace

RemainderGrid make_remainder_grid(const std::array<CView<cdouble, 3>, 3>& values,
                                  CView<double, 1> reg_r0, CView<double, 1> reg_dr,
                                  CView<double, 1> reg_th0, CView<double, 1> reg_dth,
                                  double r1_max, double r_break, double th_split) noexcept {
  RemainderGrid grid;
  grid.values = values;
  for (int g = 0; g < 3; ++g) {
    grid.n_r[g] = values[g].extent(1);
    grid.n_th[g] = values[g].extent(2);
    grid.r0[g] = reg_r0(g);
    grid.dr[g] = reg_dr(g);
    grid.th0[g] = reg_th0(g);
    grid.dth[g] = reg_dth(g);
  }
  grid.r1_max = r1_max;
  grid.r_break = r_break;
  grid.th_split = th_split;
  grid.rho_min = 1e-12 * r1_max;
  return grid;
}

TangentSplit split_tangent(double t_x, double t_y, double t_z) noexcept {
  TangentSplit split;
  split.t_h = std::hypot(t_x, t_y);
  if (split.t_h > 1e-12) {
    split.s_x = t_x / split.t_h;
    split.s_y = t_y / split.t_h;
  }
  split.t_z = t_z;
  return split;
}

cdouble remainder_pair(const RemainderGrid& grid, double ground_z, double k, const double* r_m,
                       const double* t_m, const double* r_n, const TangentSplit& t_n) noexcept {
  // Image coordinates: distance from the observer to the image of the source.
  const double dx = r_m[0] - r_n[0], dy = r_m[1] - r_n[1];
  const double rho = std::hypot(dx, dy);
  const double z = (r_m[2] - ground_z) + (r_n[2] - ground_z);
  const double r = std::sqrt(rho * rho + z * z);
  const double theta = std::atan2(z, rho);

  const double theta_c = theta >= 0.0 ? std::min(theta, grid.half_pi) : 0.0;
  const double r_c = std::min(r, grid.r1_max);
  const int g = r_c <= grid.r_break ? 0 : (theta_c > grid.th_split ? 2 : 1);

  const double s_r = (r_c - grid.r0[g]) / grid.dr[g];
  const double s_t = (theta_c - grid.th0[g]) / grid.dth[g];
  const std::int64_t i_r = stencil_base(s_r, grid.n_r[g]);
  const std::int64_t i_t = stencil_base(s_t, grid.n_th[g]);
  const auto w_r = lagrange_weights(s_r - static_cast<double>(i_r));
  const auto w_t = lagrange_weights(s_t - static_cast<double>(i_t));

  // The stencil in place: four rows of four values along the contiguous
  // theta axis, per surface; real and imaginary parts summed apart.
  const CView<cdouble, 3>& table = grid.values[g];
  const char* corner = reinterpret_cast<const char*>(&table(0, i_r, i_t));
  const std::int64_t surface_stride = table.byte_stride[0], row_stride = table.byte_stride[1],
                     column_stride = table.byte_stride[2];
  std::array<cdouble, 4> surface{};
  for (int c = 0; c < 4; ++c) {
    double sum_re = 0.0, sum_im = 0.0;
    for (int a = 0; a < 4; ++a) {
      const char* row = corner + c * surface_stride + a * row_stride;
      double row_re = 0.0, row_im = 0.0;
      for (int b = 0; b < 4; ++b) {
        const double* value = reinterpret_cast<const double*>(row + b * column_stride);
        row_re += w_t[b] * value[0];
        row_im += w_t[b] * value[1];
      }
      sum_re += w_r[a] * row_re;
      sum_im += w_r[a] * row_im;
    }
    surface[c] = cdouble(sum_re, sum_im);
  }

  double sine = 0.0, cosine = 0.0;
  ::sincos(k * r, &sine, &cosine);
  const cdouble propagator(cosine / r, -sine / r);

  double rho_x = t_n.s_x, rho_y = t_n.s_y;
  if (rho > grid.rho_min) {
    rho_x = dx / rho;
    rho_y = dy / rho;
  }
  const double phi_x = -rho_y, phi_y = rho_x;
  const double tm_rho = t_m[0] * rho_x + t_m[1] * rho_y;
  const double tm_phi = t_m[0] * phi_x + t_m[1] * phi_y;
  const double tn_rho = t_n.t_h * (t_n.s_x * rho_x + t_n.s_y * rho_y);
  const double tn_phi = t_n.t_h * (t_n.s_x * phi_x + t_n.s_y * phi_y);
  const double tm_z = t_m[2], tn_z = t_n.t_z;

  const cdouble projected = surface[2] * (tm_rho * tn_rho) - surface[3] * (tm_phi * tn_phi) +
                            surface[1] * (tm_z * tn_z) +
                            surface[0] * (tm_rho * tn_z - tm_z * tn_rho);
  return propagator * projected;
}

void remainder_field_proj(const RemainderGrid& grid, CView<double, 2> obs, CView<double, 2> t_obs,
                          CView<double, 2> src, CView<double, 2> t_src, double ground_z, double k,
                          View<cdouble, 2> out, CancelCell cell) {
  const std::int64_t n_obs = obs.extent(0), n_src = src.extent(0);
  std::vector<TangentSplit> splits(static_cast<std::size_t>(n_src));
  std::vector<double> points(static_cast<std::size_t>(3 * n_src));
  for (std::int64_t n = 0; n < n_src; ++n) {
    splits[n] = split_tangent(t_src(n, 0), t_src(n, 1), t_src(n, 2));
    for (int c = 0; c < 3; ++c) points[3 * n + c] = src(n, c);
  }
  parallel_for(n_obs, Schedule::similar_items, cell, [&](std::int64_t m) noexcept {
    const double r_m[3] = {obs(m, 0), obs(m, 1), obs(m, 2)};
    const double t_m[3] = {t_obs(m, 0), t_obs(m, 1), t_obs(m, 2)};
    for (std::int64_t n = 0; n < n_src; ++n)
      out(m, n) = remainder_pair(grid, ground_z, k, r_m, t_m, &points[3 * n], splits[n]);
  });
}

}  // namespace accel
