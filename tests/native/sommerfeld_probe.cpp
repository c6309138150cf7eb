// Test and profiling probe of the Sommerfeld kernels' internal routines, which
// the Python module does not expose.
//
//   sommerfeld_probe cylinder   reads lines "re im" from stdin and prints, per
//                               argument x: J0(x) J1(x)/x (series), Y0(x) Y1(x)
//                               (series), H0^(1,2)(x), H1^(1,2)(x) (asymptotic),
//                               cylinder_pair for both forms, and the same
//                               pairs from the batched cylinder_pairs (in
//                               batches of cylinder_batch); complex numbers
//                               as "re im", %.17g.
//   sommerfeld_probe count eps_re eps_im k2 rtol form
//                               reads lines "rho h" from stdin, prints the
//                               number of integrand evaluations of the batch,
//                               its processor time in seconds, the evaluations
//                               on the finite contour and on the rays, and the
//                               deepest bisection level.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "accel/sommerfeld.hpp"

namespace {

void put(accel::cdouble z) { std::printf(" %.17g %.17g", z.real(), z.imag()); }

int run_cylinder() {
  std::vector<accel::cdouble> xs;
  double re = 0.0, im = 0.0;
  while (std::scanf("%lf %lf", &re, &im) == 2) xs.emplace_back(re, im);
  // The batched pairs of both forms, in batches of the largest size.
  const auto n = static_cast<int>(xs.size());
  std::vector<double> x_re(xs.size()), x_im(xs.size());
  for (int e = 0; e < n; ++e) x_re[e] = xs[e].real(), x_im[e] = xs[e].imag();
  std::vector<double> batch[2][4];
  for (int f = 0; f < 2; ++f) {
    for (auto& part : batch[f]) part.resize(xs.size());
    const auto form = f == 0 ? accel::CylinderForm::bessel : accel::CylinderForm::hankel;
    for (int start = 0; start < n; start += accel::cylinder_batch)
      accel::cylinder_pairs(std::min(accel::cylinder_batch, n - start), &x_re[start], &x_im[start],
                            form, &batch[f][0][start], &batch[f][1][start], &batch[f][2][start],
                            &batch[f][3][start]);
  }
  for (int e = 0; e < n; ++e) {
    const accel::cdouble x = xs[e];
    const auto [j0, j1x] = accel::bessel_j01_series(x);
    const auto [y0, y1] = accel::neumann_y01_series(x, j0, x * j1x);
    put(j0);
    put(j1x);
    put(y0);
    put(y1);
    for (int order = 0; order <= 1; ++order)
      for (int kind = 1; kind <= 2; ++kind) put(accel::hankel_asymptotic(x, order, kind));
    for (auto form : {accel::CylinderForm::bessel, accel::CylinderForm::hankel}) {
      const auto [b0, b1] = accel::cylinder_pair(x, form);
      put(b0);
      put(b1);
    }
    for (const auto& parts : batch) {
      put({parts[0][e], parts[1][e]});
      put({parts[2][e], parts[3][e]});
    }
    std::printf("\n");
  }
  return 0;
}

int run_count(int argc, char** argv) {
  if (argc < 7) return 2;
  const accel::cdouble eps_t(std::atof(argv[2]), std::atof(argv[3]));
  const double k2 = std::atof(argv[4]), rtol = std::atof(argv[5]);
  const int form = std::atoi(argv[6]);
  std::vector<double> rho, h;
  double r = 0.0, z = 0.0;
  while (std::scanf("%lf %lf", &r, &z) == 2) {
    rho.push_back(r);
    h.push_back(z);
  }
  const auto n = static_cast<std::int64_t>(rho.size());
  std::vector<accel::cdouble> out(static_cast<std::size_t>(6 * n));
  const auto out_view = accel::contiguous_view(out.data(), {n, 6});
  accel::SommerfeldStats stats;
  // Processor time of the process: on a shared machine wall-clock time
  // counts the other processes too.
  std::timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  accel::somm_six_integrals(eps_t, k2, accel::contiguous_view(rho.data(), {n}),
                            accel::contiguous_view(h.data(), {n}), rtol,
                            static_cast<accel::SommerfeldForm>(form), out_view, {}, &stats);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
  std::printf("%lld %.6g %lld %lld %lld\n", static_cast<long long>(stats.evaluations), seconds,
              static_cast<long long>(stats.finite_evaluations),
              static_cast<long long>(stats.tail_evaluations),
              static_cast<long long>(stats.deepest_level));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "cylinder") == 0) return run_cylinder();
  if (argc >= 2 && std::strcmp(argv[1], "count") == 0) return run_count(argc, argv);
  std::fprintf(stderr, "usage: sommerfeld_probe cylinder | count eps_re eps_im k2 rtol form\n");
  return 2;
}
