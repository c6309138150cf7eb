// The fused off-edge block against the literal entry-by-entry algorithm, in
// which every entry integrates the moments of each of its (D+1)^2 slot pairs
// afresh.  Both run the module's pair row and the same combine; only the
// sharing of the pair moments differs.  Contenders alternate round by round;
// medians and best rounds, 1 and 2 threads, and the largest relative
// difference between the two blocks are printed.  The process CPU time beside
// the wall time tells parallel overhead (CPU time growing with the thread
// count) from a second core busy with other work (wall time not falling).
//
//   offedge_literal [n_seg=400] [D=2] [n_qp=4] [rounds=5] [n_row_seg=n_seg]
//
// n_row_seg = D+1 gives the shape of an ACA row sample: one row basis.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "accel/assembly.hpp"
#include "accel/moments.hpp"
#include "accel/quadrature.hpp"

#if defined(ACCEL_USE_OPENMP)
#include <omp.h>
#endif

namespace {

using accel::cdouble;
using accel::CView;
using accel::View;

// Segments and bases of one side: a wire of n_seg segments along a helix
// (offset by `shift`), B-spline-like bases on D+1 consecutive segments with
// deterministic coefficients.
struct Side {
  std::vector<double> segl, segr, tan, polys;
  std::vector<std::int64_t> supp;
  std::int64_t n_seg = 0, n_basis = 0;

  Side(std::int64_t n, int D, double shift) : n_seg(n), n_basis(n - D) {
    auto point = [&](std::int64_t s, int c) {
      const double t = static_cast<double>(s) / static_cast<double>(n);
      const double xyz[3] = {0.3 * std::cos(6.0 * t) + shift, 0.3 * std::sin(6.0 * t), 2.0 * t};
      return xyz[c];
    };
    for (std::int64_t s = 0; s < n; ++s) {
      double d[3], len = 0;
      for (int c = 0; c < 3; ++c) {
        segl.push_back(point(s, c));
        segr.push_back(point(s + 1, c));
        d[c] = point(s + 1, c) - point(s, c);
        len += d[c] * d[c];
      }
      for (int c = 0; c < 3; ++c) tan.push_back(d[c] / std::sqrt(len));
    }
    for (std::int64_t b = 0; b < n_basis; ++b)
      for (int s = 0; s <= D; ++s) {
        supp.push_back(b + s);
        for (int p = 0; p <= D; ++p)
          polys.push_back(std::sin(1.0 + 0.37 * static_cast<double>(b) + 1.3 * s + 0.7 * p));
      }
  }

  accel::BlockSide views(int D) const {
    const std::int64_t w = D + 1;
    return {accel::contiguous_view(supp.data(), {n_basis, w}),
            accel::contiguous_view(polys.data(), {n_basis, w, w}),
            accel::contiguous_view(segl.data(), {n_seg, 3}),
            accel::contiguous_view(segr.data(), {n_seg, 3}),
            accel::contiguous_view(tan.data(), {n_seg, 3})};
  }
};

struct Params {
  double a_squared = 1e-6, k = 2.0 * M_PI, omega = 2.0 * M_PI * 3e8, eps = 8.854e-12,
         mu = 4e-7 * M_PI;
};

// One entry as the literal algorithm computes it: for each test slot, the
// moments of its segment against the entry's source segments (consecutive
// here) integrated afresh by the module's pair row, then the shared combine.
template <int D>
void literal_entry(const accel::BlockSide& rows, const accel::BlockSide& cols,
                   const accel::pair_moments::SegmentNodes& obs,
                   const accel::pair_moments::SegmentNodes& src, const Params& prm, std::int64_t i,
                   std::int64_t j, View<cdouble, 2> Z) noexcept {
  const auto test = accel::galerkin::load_basis<D>(rows.supp, rows.polys, i);
  const auto source = accel::galerkin::load_basis<D>(cols.supp, cols.polys, j);
  const std::int64_t first = source.segment[0];
  // moments[a][b][p][q]: test slot a against source segment first + b
  cdouble moments[D + 1][D + 1][D + 1][D + 1];
  constexpr std::int64_t slot = sizeof(cdouble);
  for (int a = 0; a <= D; ++a) {
    const accel::pair_moments::MomentRunOut out{
        reinterpret_cast<char*>(&moments[a][0][0][0]) - first * (D + 1) * (D + 1) * slot,
        (D + 1) * slot, slot, (D + 1) * (D + 1) * slot};
    accel::pair_moments::full_moment_row<D>(obs, test.segment[a], src, first, first + D + 1,
                                            prm.a_squared, prm.k, out);
  }
  const auto pair = [&](std::int64_t s, std::int64_t r) noexcept {
    int a = 0;
    while (test.segment[a] != s) ++a;
    accel::galerkin::PairMomentArray<D> m;
    for (int p = 0; p <= D; ++p)
      for (int q = 0; q <= D; ++q)
        m.value[p][q] = moments[a][r - first][p][q];
    return m;
  };
  const auto tau = [&](std::int64_t s, std::int64_t r) noexcept {
    return rows.tangent(s, 0) * cols.tangent(r, 0) + rows.tangent(s, 1) * cols.tangent(r, 1) +
           rows.tangent(s, 2) * cols.tangent(r, 2);
  };
  const auto v = accel::galerkin::galerkin_combine<D>(test, source, pair, tau);
  Z(i, j) = accel::galerkin::impedance_entry(v, prm.omega * prm.mu, 1.0 / (prm.omega * prm.eps));
}

// One block row of the literal algorithm.
template <int D>
void literal_row(const accel::BlockSide& rows, const accel::BlockSide& cols,
                 const accel::pair_moments::SegmentNodes& obs,
                 const accel::pair_moments::SegmentNodes& src, const Params& prm, std::int64_t i,
                 View<cdouble, 2> Z, accel::CancelCell cell) noexcept {
  for (std::int64_t j = 0; j < Z.extent(1); ++j) {
    if (accel::detail::cancellation_requested(cell)) return;  // the per-entry poll
    literal_entry<D>(rows, cols, obs, src, prm, i, j, Z);
  }
}

template <int D>
void literal_block(const accel::BlockSide& rows, const accel::BlockSide& cols,
                   CView<double, 1> gl_t, CView<double, 1> gl_w, const Params& prm,
                   View<cdouble, 2> Z) {
  // Geometry once per call, as in the literal algorithm.
  const auto obs = accel::pair_moments::segment_nodes(rows.seg_l, rows.seg_r, gl_t, gl_w);
  const auto src = accel::pair_moments::segment_nodes(cols.seg_l, cols.seg_r, gl_t, gl_w);
  accel::parallel_for(Z.extent(0), accel::Schedule::similar_items, accel::CancelCell{},
                      [&](std::int64_t i) noexcept {
                        literal_row<D>(rows, cols, obs, src, prm, i, Z, accel::CancelCell{});
                      });
}

template <int D>
void fused_block(const accel::BlockSide& rows, const accel::BlockSide& cols,
                 CView<double, 1> gl_t, CView<double, 1> gl_w, const Params& prm,
                 View<cdouble, 2> Z) {
  const auto plan = accel::offedge_plan<D>(rows, cols, gl_t, gl_w, false);
  accel::offedge_block<D>(*plan, prm.a_squared, prm.k, prm.omega, prm.eps, prm.mu, Z,
                          accel::CancelCell{});
}

void set_threads(int n) {
#if defined(ACCEL_USE_OPENMP)
  omp_set_num_threads(n);
#else
  (void)n;
#endif
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

template <int D>
int run(std::int64_t n_seg, int n_qp, int rounds, std::int64_t n_row_seg) {
  const Side row_side(n_row_seg, D, 0.0), col_side(n_seg, D, 1.5);
  const auto rows = row_side.views(D), cols = col_side.views(D);
  std::vector<double> t(static_cast<std::size_t>(n_qp)), w(static_cast<std::size_t>(n_qp));
  accel::gauss_legendre(n_qp, t.data(), w.data());
  for (int a = 0; a < n_qp; ++a) {  // mapped to [0, 1]
    t[static_cast<std::size_t>(a)] = 0.5 * (t[static_cast<std::size_t>(a)] + 1.0);
    w[static_cast<std::size_t>(a)] *= 0.5;
  }
  const CView<double, 1> gl_t = accel::contiguous_view(t.data(), {n_qp}),
                        gl_w = accel::contiguous_view(w.data(), {n_qp});
  const Params prm;
  const std::int64_t n_I = rows.supp.extent(0), n_J = cols.supp.extent(0);
  std::vector<cdouble> fused_out(static_cast<std::size_t>(n_I * n_J)), literal_out(fused_out.size());
  const View<cdouble, 2> Zf{fused_out.data(), {n_I, n_J}, {n_J * 16, 16}};
  const View<cdouble, 2> Zl{literal_out.data(), {n_I, n_J}, {n_J * 16, 16}};

  struct Contender {
    const char* name;
    int threads;
    bool fused;
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;  // process time of all threads
  };
  std::vector<Contender> contenders = {
      {"fused, 1 thread", 1, true, {}, {}}, {"literal, 1 thread", 1, false, {}, {}},
      {"fused, 2 threads", 2, true, {}, {}}, {"literal, 2 threads", 2, false, {}, {}}};
  for (int round = 0; round < rounds; ++round)
    for (std::size_t c0 = 0; c0 < contenders.size(); ++c0) {
      // Alternate the order round by round so drift hits every contender.
      auto& c = contenders[round % 2 ? contenders.size() - 1 - c0 : c0];
      set_threads(c.threads);
      const std::clock_t cpu_start = std::clock();
      const auto start = std::chrono::steady_clock::now();
      if (c.fused)
        fused_block<D>(rows, cols, gl_t, gl_w, prm, Zf);
      else
        literal_block<D>(rows, cols, gl_t, gl_w, prm, Zl);
      c.seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      c.cpu_seconds.push_back(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    }
  double diff = 0, scale = 0;
  for (std::size_t e = 0; e < fused_out.size(); ++e) {
    diff = std::max(diff, std::abs(fused_out[e] - literal_out[e]));
    scale = std::max(scale, std::abs(literal_out[e]));
  }
  std::printf("block %lld x %lld bases on %lld + %lld segments, D = %d, n_qp = %d, %d rounds\n",
              static_cast<long long>(n_I), static_cast<long long>(n_J),
              static_cast<long long>(n_row_seg), static_cast<long long>(n_seg), D, n_qp, rounds);
  for (const auto& c : contenders)
    std::printf("  %-20s median %9.2f ms   best %9.2f ms   (cpu median %9.2f ms)\n", c.name,
                1e3 * median(c.seconds), 1e3 * *std::min_element(c.seconds.begin(), c.seconds.end()),
                1e3 * median(c.cpu_seconds));
  auto ratio = [&](std::size_t num, std::size_t den, const char* what) {
    std::vector<double> r;
    for (int k = 0; k < rounds; ++k)
      r.push_back(contenders[num].seconds[static_cast<std::size_t>(k)] /
                  contenders[den].seconds[static_cast<std::size_t>(k)]);
    std::printf("  %-38s median %5.2fx   best %5.2fx\n", what, median(r),
                *std::max_element(r.begin(), r.end()));
  };
  ratio(1, 0, "literal / fused, 1 thread");
  ratio(3, 2, "literal / fused, 2 threads");
  ratio(0, 2, "fused 1 thread / 2 threads");
  ratio(1, 3, "literal 1 thread / 2 threads");
  std::printf("  largest |fused - literal| / largest |literal|: %.2e (target (D+1)^2/2 = %.1fx)\n",
              diff / scale, (D + 1) * (D + 1) / 2.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t n_seg = argc > 1 ? std::atoll(argv[1]) : 400;
  const int D = argc > 2 ? std::atoi(argv[2]) : 2;
  const int n_qp = argc > 3 ? std::atoi(argv[3]) : 4;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::int64_t n_row_seg = argc > 5 ? std::atoll(argv[5]) : n_seg;
  if (n_qp < 2 || n_qp > 8 || n_qp == 7 || n_seg <= D || n_row_seg <= D || rounds < 1) {
    std::fprintf(stderr, "offedge_literal: n_qp in {2..6, 8}, n_seg and n_row_seg > D, rounds >= 1\n");
    return 2;
  }
  return D == 1 ? run<1>(n_seg, n_qp, rounds, n_row_seg) : run<2>(n_seg, n_qp, rounds, n_row_seg);
}
