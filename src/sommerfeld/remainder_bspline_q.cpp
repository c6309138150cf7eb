// The ground remainder folded straight into a B-spline Galerkin block:
// node-pair field -> polynomial moments per segment pair -> basis combine.
#include <cstdint>
#include <new>
#include <vector>

#include "accel/sommerfeld.hpp"

namespace accel {

void remainder_bspline_q(const RemainderGrid& grid, CView<double, 3> obs_nodes,
                         CView<double, 2> obs_tang, CView<double, 3> W_obs,
                         CView<double, 3> src_nodes, CView<double, 2> src_tang,
                         CView<double, 3> W_src, CView<std::int64_t, 2> loc_I,
                         CView<double, 3> pI, CView<std::int64_t, 2> loc_J, CView<double, 3> pJ,
                         double ground_z, double k, View<cdouble, 2> Q, CancelCell cell) {
  const std::int64_t n_d = W_obs.extent(0);
  const std::int64_t n_obs = obs_nodes.extent(0), n_src = src_nodes.extent(0);
  const std::int64_t q = obs_nodes.extent(1);
  const std::int64_t n_I = Q.extent(0), n_J = Q.extent(1);

  std::int64_t moment_count = 0;
  if (__builtin_mul_overflow(n_d * n_d, n_obs, &moment_count) ||
      __builtin_mul_overflow(moment_count, n_src, &moment_count))
    throw std::bad_alloc();
  // Jr[p][P][o][s], the remainder moments of every segment pair.
  std::vector<cdouble> moments(static_cast<std::size_t>(moment_count));
  const auto moment = [&](std::int64_t p, std::int64_t P, std::int64_t o,
                          std::int64_t s) -> cdouble& {
    return moments[static_cast<std::size_t>(((p * n_d + P) * n_obs + o) * n_src + s)];
  };

  std::vector<TangentSplit> splits(static_cast<std::size_t>(n_src));
  for (std::int64_t s = 0; s < n_src; ++s)
    splits[s] = split_tangent(src_tang(s, 0), src_tang(s, 1), src_tang(s, 2));

  // Stage 1: moments, one observer segment per work item.  Per thread: the
  // q x q node-pair field and its source-contracted rows.
  struct PairBuffers {
    std::vector<cdouble> field, contracted;
  };
  const auto make_buffers = [&] {
    return PairBuffers{std::vector<cdouble>(static_cast<std::size_t>(q * q)),
                       std::vector<cdouble>(static_cast<std::size_t>(n_d * q))};
  };
  parallel_for_with_scratch(
      n_obs, Schedule::dynamic_single, cell, make_buffers,
      [&](std::int64_t o, PairBuffers& buffers) noexcept {
        const double t_m[3] = {obs_tang(o, 0), obs_tang(o, 1), obs_tang(o, 2)};
        for (std::int64_t s = 0; s < n_src; ++s) {
          for (std::int64_t l = 0; l < q; ++l) {
            const double r_m[3] = {obs_nodes(o, l, 0), obs_nodes(o, l, 1), obs_nodes(o, l, 2)};
            for (std::int64_t m = 0; m < q; ++m) {
              const double r_n[3] = {src_nodes(s, m, 0), src_nodes(s, m, 1), src_nodes(s, m, 2)};
              buffers.field[l * q + m] =
                  remainder_pair(grid, ground_z, k, r_m, t_m, r_n, splits[s]);
            }
          }
          // contracted[P][l] = sum_m W_src[P, s, m] field[l][m]
          for (std::int64_t P = 0; P < n_d; ++P)
            for (std::int64_t l = 0; l < q; ++l) {
              cdouble sum(0.0, 0.0);
              for (std::int64_t m = 0; m < q; ++m) sum += W_src(P, s, m) * buffers.field[l * q + m];
              buffers.contracted[P * q + l] = sum;
            }
          for (std::int64_t p = 0; p < n_d; ++p)
            for (std::int64_t P = 0; P < n_d; ++P) {
              cdouble sum(0.0, 0.0);
              for (std::int64_t l = 0; l < q; ++l) sum += W_obs(p, o, l) * buffers.contracted[P * q + l];
              moment(p, P, o, s) = sum;
            }
        }
      });

  // Stage 2: Galerkin combine, one observer basis row per work item.
  parallel_for(n_I, Schedule::static_blocks, cell, [&](std::int64_t I) noexcept {
    for (std::int64_t J = 0; J < n_J; ++J) {
      cdouble total(0.0, 0.0);
      for (std::int64_t a = 0; a < n_d; ++a) {
        const std::int64_t o = loc_I(I, a);
        for (std::int64_t b = 0; b < n_d; ++b) {
          const std::int64_t s = loc_J(J, b);
          for (std::int64_t p = 0; p < n_d; ++p) {
            const double c_obs = pI(I, a, p);
            for (std::int64_t P = 0; P < n_d; ++P) total += (c_obs * pJ(J, b, P)) * moment(p, P, o, s);
          }
        }
      }
      Q(I, J) = total;
    }
  });
}

}  // namespace accel
