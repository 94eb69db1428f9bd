// Gauss-Legendre nodes and weights on [-1, 1], computed once per order by
// Newton's method on P_N from the estimate cos(pi (i + 3/4) / (N + 1/2)) of
// its roots, for the quadrature of the Kambe integrals along their descents.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace quorix_core::special::integrals {

template <std::size_t N>
struct GaussLegendre {
  std::array<double, N> x;
  std::array<double, N> w;
};

template <std::size_t N>
GaussLegendre<N> make_gauss_legendre() noexcept {
  constexpr double kPi = 3.141592653589793;
  GaussLegendre<N> r{};
  for (std::size_t i = 0; i < N; ++i) {
    double x = std::cos(kPi * (static_cast<double>(i) + 0.75) / (static_cast<double>(N) + 0.5));
    double dp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (std::size_t k = 2; k <= N; ++k) {
        const double kd = static_cast<double>(k);
        const double p2 = ((2.0 * kd - 1.0) * x * p1 - (kd - 1.0) * p0) / kd;
        p0 = p1;
        p1 = p2;
      }
      dp = static_cast<double>(N) * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-17) break;
    }
    r.x[i] = x;
    r.w[i] = 2.0 / ((1.0 - x * x) * dp * dp);
  }
  return r;
}

template <std::size_t N>
const GaussLegendre<N>& gauss_legendre() noexcept {
  static const GaussLegendre<N> rule = make_gauss_legendre<N>();
  return rule;
}

}  // namespace quorix_core::special::integrals
