// The ground remainder folded straight into a B-spline Galerkin block:
// node-pair field -> polynomial moments per segment pair -> basis combine.
//
// The moments keep the layout of the moment tensors, Jr[p][P][o][s], and the
// combine is the Galerkin one of the impedance matrices restricted to its
// piece sums (the remainder has no separate charge term: its surfaces hold
// the whole dyadic field).
#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/sommerfeld.hpp"

namespace accel {
namespace {

template <int D>
void remainder_block(const RemainderGrid& grid, CView<double, 3> obs_nodes,
                     CView<double, 2> obs_tang, CView<double, 3> W_obs,
                     CView<double, 3> src_nodes, CView<double, 2> src_tang,
                     CView<double, 3> W_src, CView<std::int64_t, 2> loc_I, CView<double, 3> pI,
                     CView<std::int64_t, 2> loc_J, CView<double, 3> pJ, double ground_z, double k,
                     View<cdouble, 2> Q, CancelCell cell) {
  constexpr std::int64_t n_d = D + 1;
  const std::int64_t n_obs = obs_nodes.extent(0), n_src = src_nodes.extent(0);
  const std::int64_t q = obs_nodes.extent(1);

  std::int64_t moment_count = 0;
  if (__builtin_mul_overflow(n_d * n_d * n_obs, n_src, &moment_count)) throw std::bad_alloc();
  std::vector<cdouble> moments(static_cast<std::size_t>(moment_count));
  constexpr std::int64_t element = sizeof(cdouble);
  const View<cdouble, 4> Jr{moments.data(),
                            {n_d, n_d, n_obs, n_src},
                            {n_d * n_obs * n_src * element, n_obs * n_src * element,
                             n_src * element, element}};

  // Every source node in coordinate arrays, with its segment's tangent split.
  const auto n_nodes = static_cast<std::size_t>(n_src * q);
  std::vector<TangentSplit> splits(n_nodes);
  std::vector<double> x(n_nodes), y(n_nodes), z(n_nodes);
  for (std::int64_t s = 0; s < n_src; ++s) {
    const TangentSplit split = split_tangent(src_tang(s, 0), src_tang(s, 1), src_tang(s, 2));
    for (std::int64_t m = 0; m < q; ++m) {
      const auto node = static_cast<std::size_t>(s * q + m);
      splits[node] = split;
      x[node] = src_nodes(s, m, 0), y[node] = src_nodes(s, m, 1), z[node] = src_nodes(s, m, 2);
    }
  }

  // Stage 1: moments, one observer segment per work item.  The node-pair
  // field is formed for a block of source segments at a time, row by row
  // (one observer node against all the block's source nodes); per thread:
  // that q x (block q) field and the source-contracted rows.
  const std::int64_t block = std::max<std::int64_t>(1, 256 / std::max<std::int64_t>(q, 1));
  struct PairBuffers {
    std::vector<cdouble> field, contracted;
  };
  const auto make_buffers = [&] {
    return PairBuffers{std::vector<cdouble>(static_cast<std::size_t>(q * block * q)),
                       std::vector<cdouble>(static_cast<std::size_t>(n_d * q))};
  };
  parallel_for_with_scratch(
      n_obs, Schedule::varied_items, cell, make_buffers,
      [&](std::int64_t o, PairBuffers& buffers) noexcept {
        const double t_m[3] = {obs_tang(o, 0), obs_tang(o, 1), obs_tang(o, 2)};
        cdouble* field = buffers.field.data();
        cdouble* contracted = buffers.contracted.data();
        for (std::int64_t s_begin = 0; s_begin < n_src; s_begin += block) {
          const std::int64_t s_count = std::min(block, n_src - s_begin);
          const std::int64_t width = s_count * q;  // field[l * width + (s - s_begin) q + m]
          const auto first = static_cast<std::size_t>(s_begin * q);
          const SourceRow sources{&x[first], &y[first], &z[first], &splits[first]};
          for (std::int64_t l = 0; l < q; ++l) {
            const double r_m[3] = {obs_nodes(o, l, 0), obs_nodes(o, l, 1), obs_nodes(o, l, 2)};
            remainder_row(grid, ground_z, k, r_m, t_m, sources, width, field + l * width);
          }
          for (std::int64_t s = s_begin; s < s_begin + s_count; ++s) {
            const cdouble* pairs = field + (s - s_begin) * q;
            // contracted[P][l] = sum_m W_src[P, s, m] field[l][m]
            for (std::int64_t P = 0; P < n_d; ++P)
              for (std::int64_t l = 0; l < q; ++l) {
                cdouble sum(0.0, 0.0);
                for (std::int64_t m = 0; m < q; ++m) sum += W_src(P, s, m) * pairs[l * width + m];
                contracted[P * q + l] = sum;
              }
            // Jr[p][P][o][s] = sum_l W_obs[p, o, l] contracted[P][l], written once.
            for (std::int64_t p = 0; p < n_d; ++p)
              for (std::int64_t P = 0; P < n_d; ++P) {
                cdouble sum(0.0, 0.0);
                for (std::int64_t l = 0; l < q; ++l) sum += W_obs(p, o, l) * contracted[P * q + l];
                Jr(p, P, o, s) = sum;
              }
          }
        }
      });

  // Stage 2 (only after every moment exists): the Galerkin piece sums, one
  // observer basis row per work item.
  const CView<cdouble, 4> moments_view{Jr.data, Jr.shape, Jr.byte_stride};
  parallel_for(Q.extent(0), Schedule::similar_items, cell, [&](std::int64_t I) noexcept {
    const auto test = galerkin::load_basis<D>(loc_I, pI, I);
    for (std::int64_t J = 0; J < Q.extent(1); ++J) {
      const auto source = galerkin::load_basis<D>(loc_J, pJ, J);
      galerkin::ComplexPair total;
      for (int a = 0; a <= D; ++a)
        for (int b = 0; b <= D; ++b)
          total.v += galerkin::polynomial_pair_sum<D>(
                         test.coef[a], source.coef[b],
                         galerkin::table_moments(moments_view, test.segment[a], source.segment[b]))
                         .v;
      Q(I, J) = total;
    }
  });
}

}  // namespace

void remainder_bspline_q(const RemainderGrid& grid, CView<double, 3> obs_nodes,
                         CView<double, 2> obs_tang, CView<double, 3> W_obs,
                         CView<double, 3> src_nodes, CView<double, 2> src_tang,
                         CView<double, 3> W_src, CView<std::int64_t, 2> loc_I,
                         CView<double, 3> pI, CView<std::int64_t, 2> loc_J, CView<double, 3> pJ,
                         double ground_z, double k, View<cdouble, 2> Q, CancelCell cell) {
  const auto run = [&](auto degree) {
    remainder_block<decltype(degree)::value>(grid, obs_nodes, obs_tang, W_obs, src_nodes,
                                             src_tang, W_src, loc_I, pI, loc_J, pJ, ground_z, k,
                                             Q, cell);
  };
  switch (W_obs.extent(0)) {
    case 0:  // no polynomial terms: every sum is empty
      for (std::int64_t I = 0; I < Q.extent(0); ++I)
        for (std::int64_t J = 0; J < Q.extent(1); ++J) Q(I, J) = cdouble(0.0, 0.0);
      return;
    case 1: return run(std::integral_constant<int, 0>{});
    case 2: return run(std::integral_constant<int, 1>{});
    case 3: return run(std::integral_constant<int, 2>{});
    case 4: return run(std::integral_constant<int, 3>{});
    case 5: return run(std::integral_constant<int, 4>{});
    case 6: return run(std::integral_constant<int, 5>{});
    case 7: return run(std::integral_constant<int, 6>{});
    case 8: return run(std::integral_constant<int, 7>{});
    default: __builtin_unreachable();  // precondition: at most max_remainder_powers terms
  }
}

}  // namespace accel
