// Cost of one sine-cosine pair through the module's batched routine, the floor
// of every phase-table kernel.  Prints ns per value for the chosen variant and
// for scalar sin + cos, on batches the size the kernels use, by the CPU time
// of the thread (so that it compares with the kernels' CPU time on a busy host).
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "accel/sincos.hpp"

namespace {

template <class Body>
double best_ns_per_value(std::size_t values_per_call, Body&& body) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const int calls = static_cast<int>(4'000'000 / values_per_call) + 1;
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int c = 0; c < calls; ++c) body();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double ns = 1e9 * static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_nsec - start.tv_nsec);
    best = std::min(best, ns / (static_cast<double>(calls) * static_cast<double>(values_per_call)));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t batch = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::vector<double> x(batch), s(batch), c(batch);
  for (std::size_t e = 0; e < batch; ++e) x[e] = -0.37 * static_cast<double>(e % 97) - 1e-3 * e;
  volatile double sink = 0;
  const double vector_ns = best_ns_per_value(batch, [&] {
    accel::sincos_batch(x.data(), s.data(), c.data(), batch);
    sink = sink + s[batch / 2];
  });
  const double scalar_ns = best_ns_per_value(batch, [&] {
    for (std::size_t e = 0; e < batch; ++e) {
      s[e] = std::sin(x[e]);
      c[e] = std::cos(x[e]);
    }
    sink = sink + s[batch / 2];
  });
  std::printf("{\"variant\": \"%s\", \"batch\": %zu, \"vector_ns\": %.3f, \"scalar_ns\": %.3f}\n",
              accel::sincos_variant(), batch, vector_ns, scalar_ns);
  return 0;
}
