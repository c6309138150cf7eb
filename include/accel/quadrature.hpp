// Gauss-Legendre rules that kernels build for themselves (the caller's rules
// arrive as arrays).
#pragma once

#include <cmath>
#include <numbers>

namespace accel {

// The n-point Gauss-Legendre rule on [-1, 1], nodes ascending: Newton's
// iteration on P_n from the usual cosine guesses (DLMF 18.9.1 for the
// recurrence, 3.5.19 for the weights), to full double precision.
inline void gauss_legendre(int n, double* node, double* weight) noexcept {
  for (int i = 0; i < (n + 1) / 2; ++i) {
    double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
    double derivative = 1.0;
    for (int iteration = 0; iteration < 100; ++iteration) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      derivative = n * (x * p1 - p0) / (x * x - 1.0);
      const double step = p1 / derivative;
      x -= step;
      if (std::abs(step) < 1e-17) break;
    }
    const double w = 2.0 / ((1.0 - x * x) * derivative * derivative);
    node[i] = -x;
    node[n - 1 - i] = x;
    weight[i] = weight[n - 1 - i] = w;
  }
}

}  // namespace accel
