// The tabulated smooth remainder of the ground field: 4x4 Lagrange
// interpolation in the image coordinates (R, theta) of a pair, and the dyadic
// projection t_m . F . t_n in the pair's cylindrical frame.
#include <algorithm>
#include <cmath>
#include <vector>

#include "accel/sincos.hpp"
#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

// Cubic Lagrange weights on the nodes 0, 1, 2, 3 at local coordinate x.
inline std::array<double, 4> lagrange_weights(double x) noexcept {
  // Each weight is 1 at its own node and 0 at the other three, and the four sum to 1. At x = 1.5
  // they are -0.0625, 0.5625, 0.5625, -0.0625.
  const double a = x, b = x - 1.0, c = x - 2.0, d = x - 3.0;
  return {-(b * c * d) / 6.0, a * c * d / 2.0, -(a * b * d) / 2.0, a * b * c / 6.0};
}

// First stencil row floor(s) - 1, kept inside [0, n - 4].  Clamped in double
// precision first, so a NaN or infinite coordinate can never index outside
// the table (it only makes the weights non-finite).
inline std::int64_t stencil_base(double s, std::int64_t n) noexcept {
  // One row is kept below the cell of s, so s falls between the two middle nodes: s = 5.3 gives
  // base 4 and local coordinate 1.3.
  double base = std::floor(s) - 1.0;
  // Four rows are read from the base on, so n - 4 is the last start inside the table; the axis
  // needs at least four nodes.
  const double last = static_cast<double>(n - 4);
  // The negated test is also true for NaN, which a plain base < 0.0 would let through to the
  // integer cast.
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
    // Axis 0 of a table selects the surface, axis 1 runs over R and axis 2 over theta;
    // interpolate_and_project addresses the stencil in this order.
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
  // The threshold scales with the table's range, so it does not depend on the length unit: r1_max
  // = 100 gives 1e-10.
  grid.rho_min = 1e-12 * r1_max;
  return grid;
}

TangentSplit split_tangent(double t_x, double t_y, double t_z) noexcept {
  TangentSplit split;
  split.t_h = std::hypot(t_x, t_y);
  // For a nearly vertical tangent the division would amplify rounding or give 0/0, so s_x and s_y
  // keep their initial values. The limit is absolute, not relative to t_z.
  if (split.t_h > 1e-12) {
    split.s_x = t_x / split.t_h;
    split.s_y = t_y / split.t_h;
  }
  split.t_z = t_z;
  return split;
}

namespace {

// This is the capacity of the stack buffers in remainder_row and remainder_field_proj, so no chunk
// may hold more pairs.
constexpr int row_chunk = 64;

// dx, dy, rho, the image height Z = (z_m - z_g) + (z_n - z_g), R and k R of a
// row of pairs.
ACCEL_ROW_CLONES void row_geometry(double ground_z, double k, const double* r_m,
                                          const double* x, const double* y, const double* z,
                                          int n, double* dx, double* dy, double* rho,
                                          double* height, double* r, double* phase) noexcept {
  const double height_m = r_m[2] - ground_z;
  for (int i = 0; i < n; ++i) {
    dx[i] = r_m[0] - x[i];
    dy[i] = r_m[1] - y[i];
    rho[i] = std::sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
    height[i] = height_m + (z[i] - ground_z);
    // R is the distance from the observer to the source mirrored in the ground plane: rho = 3 and
    // height = 4 give R = 5, and k = 2 then gives phase 10.
    r[i] = std::sqrt(rho[i] * rho[i] + height[i] * height[i]);
    phase[i] = k * r[i];
  }
}

// The interpolated surfaces of one pair at its image coordinates (R, theta),
// times exp(-jkR)/R, projected in the pair's cylindrical frame.
[[gnu::always_inline]] inline cdouble interpolate_and_project(const RemainderGrid& grid, double dx, double dy,
                                       double rho, double r, double theta, double sine,
                                       double cosine, const double* t_m,
                                       const TangentSplit& t_n) noexcept {
  // A negative or NaN theta takes the 0.0 branch, and larger angles stop at the table's upper
  // limit.
  const double theta_c = theta >= 0.0 ? std::min(theta, grid.half_pi) : 0.0;
  // Only the table lookup uses the clamped radius. Beyond r1_max the surfaces keep their edge
  // values while the propagator still follows the true R.
  const double r_c = std::min(r, grid.r1_max);
  // Region 0 covers all angles up to and including r_break. Farther out th_split divides the table
  // in two, and an angle equal to it belongs to region 1.
  const int g = r_c <= grid.r_break ? 0 : (theta_c > grid.th_split ? 2 : 1);

  // Coordinates are counted in node spacings: r0 = 0.2, dr = 0.1 and r_c = 0.75 give s_r = 5.5,
  // hence base 4 and local coordinate 1.5.
  const double s_r = (r_c - grid.r0[g]) / grid.dr[g];
  const double s_t = (theta_c - grid.th0[g]) / grid.dth[g];
  const std::int64_t i_r = stencil_base(s_r, grid.n_r[g]);
  const std::int64_t i_t = stencil_base(s_t, grid.n_th[g]);
  const auto w_r = lagrange_weights(s_r - static_cast<double>(i_r));
  const auto w_t = lagrange_weights(s_t - static_cast<double>(i_t));

  // The stencil in place: four rows of four values along the theta axis,
  // per surface.  A row of a contiguous theta axis is eight doubles (real
  // and imaginary parts interleaved), weighted lane by lane and summed
  // apart; other layouts go value by value.
  const CView<cdouble, 3>& table = grid.values[g];
  // The strides count bytes, so the stencil is walked with a char pointer.
  const char* corner = reinterpret_cast<const char*>(&table(0, i_r, i_t));
  const std::int64_t surface_stride = table.byte_stride[0], row_stride = table.byte_stride[1],
                     column_stride = table.byte_stride[2];
  LaneComplex surface[4];
  if (column_stride == static_cast<std::int64_t>(sizeof(cdouble))) {
    // Each weight appears twice, once for the real and once for the imaginary part of its column.
    const double theta_weights[8] = {w_t[0], w_t[0], w_t[1], w_t[1], w_t[2], w_t[2], w_t[3], w_t[3]};
    for (int c = 0; c < 4; ++c) {
      double sums[8] = {};
      for (int a = 0; a < 4; ++a) {
        const auto* row = reinterpret_cast<const double*>(corner + c * surface_stride + a * row_stride);
        // Each j accumulates down the four R rows independently of the others; the theta columns
        // are added only afterwards.
        for (int j = 0; j < 8; ++j) sums[j] += w_r[a] * (theta_weights[j] * row[j]);
      }
      // Even entries hold real parts and odd entries imaginary parts.
      surface[c] = {(sums[0] + sums[2]) + (sums[4] + sums[6]), (sums[1] + sums[3]) + (sums[5] + sums[7])};
    }
  } else {
    // This is the same weighted sum, but each row is summed over theta first, so the last bits may
    // differ from the contiguous path.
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
      surface[c] = {sum_re, sum_im};
    }
  }

  // This is exp(-jkR)/R with the sine and cosine of kR already computed; rho and height may not
  // both be zero.
  const LaneComplex propagator{cosine / r, -sine / r};

  // When observer and source are almost on one vertical line, dx/rho has no usable direction, so
  // the source tangent's horizontal direction stands in for it.
  double rho_x = t_n.s_x, rho_y = t_n.s_y;
  if (rho > grid.rho_min) {
    rho_x = dx / rho;
    rho_y = dy / rho;
  }
  // The phi direction is the rho direction turned by 90 degrees: (1, 0) becomes (0, 1).
  const double phi_x = -rho_y, phi_y = rho_x;
  const double tm_rho = t_m[0] * rho_x + t_m[1] * rho_y;
  const double tm_phi = t_m[0] * phi_x + t_m[1] * phi_y;
  const double tn_rho = t_n.t_h * (t_n.s_x * rho_x + t_n.s_y * rho_y);
  const double tn_phi = t_n.t_h * (t_n.s_x * phi_x + t_n.s_y * phi_y);
  const double tm_z = t_m[2], tn_z = t_n.t_z;

  // The order of the surfaces along axis 0 is fixed here: 0 couples rho with z, 1 is z-z, 2 is
  // rho-rho, and 3 is phi-phi, which enters with a minus sign. The rho-z coupling changes sign
  // when the two tangents trade places.
  const LaneComplex projected = (tm_rho * tn_rho) * surface[2] - (tm_phi * tn_phi) * surface[3] +
                                (tm_z * tn_z) * surface[1] +
                                (tm_rho * tn_z - tm_z * tn_rho) * surface[0];
  const LaneComplex value = propagator * projected;
  return {value.re, value.im};
}

// The interpolation and projection of a row of pairs from their geometry.
ACCEL_ROW_CLONES void project_row(const RemainderGrid& grid, int n, const double* dx,
                                         const double* dy, const double* rho, const double* r,
                                         const double* theta, const double* sine,
                                         const double* cosine, const double* t_m,
                                         const TangentSplit* split, cdouble* out) noexcept {
  for (int i = 0; i < n; ++i)
    out[i] = interpolate_and_project(grid, dx[i], dy[i], rho[i], r[i], theta[i], sine[i],
                                     cosine[i], t_m, split[i]);
}

}  // namespace

void remainder_row(const RemainderGrid& grid, double ground_z, double k, const double* r_m,
                   const double* t_m, SourceRow sources, std::int64_t count, cdouble* out) noexcept {
  alignas(64) double dx[row_chunk], dy[row_chunk], rho[row_chunk], height[row_chunk];
  alignas(64) double r[row_chunk], phase[row_chunk], theta[row_chunk];
  alignas(64) double sine[row_chunk], cosine[row_chunk];
  // The scratch arrays are reused by each chunk, and the last may be shorter: count = 150 runs as
  // 64, 64 and 22.
  for (std::int64_t start = 0; start < count; start += row_chunk) {
    const int n = static_cast<int>(std::min<std::int64_t>(row_chunk, count - start));
    row_geometry(ground_z, k, r_m, sources.x + start, sources.y + start, sources.z + start, n, dx,
                 dy, rho, height, r, phase);
    // Height comes first, so theta is the elevation angle: 0 in the ground plane and pi/2 when rho
    // is 0 and the height positive.
    atan2_batch(height, rho, theta, static_cast<std::size_t>(n));
    sincos_batch(phase, sine, cosine, static_cast<std::size_t>(n));
    project_row(grid, n, dx, dy, rho, r, theta, sine, cosine, t_m, sources.split + start,
                out + start);
  }
}

cdouble remainder_pair(const RemainderGrid& grid, double ground_z, double k, const double* r_m,
                       const double* t_m, const double* r_n, const TangentSplit& t_n) noexcept {
  cdouble value;
  // The three coordinates of r_n serve as arrays of length one, so a single pair goes through the
  // same arithmetic as a row.
  remainder_row(grid, ground_z, k, r_m, t_m, {&r_n[0], &r_n[1], &r_n[2], &t_n}, 1, &value);
  return value;
}

void remainder_field_proj(const RemainderGrid& grid, CView<double, 2> obs, CView<double, 2> t_obs,
                          CView<double, 2> src, CView<double, 2> t_src, double ground_z, double k,
                          View<cdouble, 2> out, CancelCell cell) {
  const std::int64_t n_obs = obs.extent(0), n_src = src.extent(0);
  const auto size = static_cast<std::size_t>(n_src);
  // Splits and coordinates depend on the source alone, so they are prepared once and only read by
  // the parallel loop. Separate x, y and z arrays give remainder_row the contiguous input it
  // indexes.
  std::vector<TangentSplit> splits(size);
  std::vector<double> x(size), y(size), z(size);
  for (std::int64_t n = 0; n < n_src; ++n) {
    splits[n] = split_tangent(t_src(n, 0), t_src(n, 1), t_src(n, 2));
    x[n] = src(n, 0), y[n] = src(n, 1), z[n] = src(n, 2);
  }
  // Each iteration writes only row m of out and keeps its buffer on its own stack, so the
  // iterations need no locking.
  parallel_for(n_obs, Schedule::similar_items, cell, [&](std::int64_t m) noexcept {
    const double r_m[3] = {obs(m, 0), obs(m, 1), obs(m, 2)};
    const double t_m[3] = {t_obs(m, 0), t_obs(m, 1), t_obs(m, 2)};
    cdouble values[row_chunk];
    for (std::int64_t start = 0; start < n_src; start += row_chunk) {
      const std::int64_t n = std::min<std::int64_t>(row_chunk, n_src - start);
      const SourceRow part{x.data() + start, y.data() + start, z.data() + start,
                           splits.data() + start};
      remainder_row(grid, ground_z, k, r_m, t_m, part, n, values);
      // Results go through a local buffer because remainder_row writes consecutive values, while
      // out is addressed through its view.
      for (std::int64_t i = 0; i < n; ++i) out(m, start + i) = values[i];
    }
  });
}

}  // namespace accel
