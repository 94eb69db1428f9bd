// Maclaurin series of u(x) = (1 - x^2)^(-m/2) P_nu^-m(x):
//   c_0 = P_nu^-m(0), c_1 = dP_nu^-m/dx(0)                     (DLMF 14.5.1, 14.5.2)
//   c_{n+2} = c_n (n + m - nu)(n + m + nu + 1) / ((n + 1)(n + 2))
// summed as even and odd parts, u = E + x O; stopped when two consecutive
// contributions are below 2^-54 of the running magnitude and a geometric tail
// bound confirms it.
#include <cmath>

#include "core/special/ferrers/ferrers.hpp"
#include "core/special/ferrers/convergence.hpp"

namespace quorix_core::special::ferrers {
namespace {

constexpr double kSqrtPi = 1.772453850905516;

template <bool kDerivative>
Result<Pair> central_series(std::int32_t m, double nu, double x) {
  const double md = m;
  const double sigma = std::ldexp(kSqrtPi, -m);
  const double c0 = sigma * rgamma((nu + md) / 2 + 1) * rgamma((1 - nu + md) / 2);
  const double c1 = -2 * sigma * rgamma((1 + nu + md) / 2) * rgamma((md - nu) / 2);
  const double x2 = x * x;
  const double ax = std::fabs(x);

  double even_c = c0, odd_c = c1;  // c_{2k-2}, c_{2k-1}
  double power = 1.0;              // x^{2k-2}
  double even_sum = c0, odd_sum = c1;
  Convergence value{std::fabs(c0) + std::fabs(x * c1)};
  // The derivative keeps its own odd sum: its test may pass later.
  double odd_sum_d = c1, v_even = 0.0, v_odd = 0.0;
  Convergence derivative{std::fabs(c1)};
  derivative.done = !kDerivative;

  int budget = kTermBudget;
  for (int k = 1;; ++k) {
    if (--budget == 0) return ferrers_failure();
    const double n0 = 2.0 * k - 2.0, n1 = 2.0 * k - 1.0;
    const double next_even = even_c * ((n0 + md - nu) * (n0 + md + nu + 1) / ((n0 + 1) * (n0 + 2)));
    const double next_odd = odd_c * ((n1 + md - nu) * (n1 + md + nu + 1) / ((n1 + 1) * (n1 + 2)));
    const double previous_power = power;
    power *= x2;
    // fmax passes over a NaN ratio (0/0 when a coefficient vanishes).
    const double growth =
        std::fmax(1.0, std::fmax(std::fabs(next_even / even_c), std::fabs(next_odd / odd_c)));
    const double rho = (1.0 + 2.0 / k) * growth * x2;
    if (!value.done) {
      const double te = next_even * power, to = next_odd * power;
      even_sum += te;
      odd_sum += to;
      value.take(std::fabs(te) + std::fabs(x * to), rho);
    }
    if (kDerivative && !derivative.done) {
      const double te = next_even * previous_power, to = next_odd * previous_power;
      odd_sum_d += next_odd * power;
      v_even += k * te;
      v_odd += k * to;
      derivative.take((k + 1.0) * (std::fabs(to) + 2.0 * ax * std::fabs(te)), rho);
    }
    even_c = next_even;
    odd_c = next_odd;
    if (value.done && derivative.done) break;
  }

  const double u = even_sum + x * odd_sum;
  double w = 0.0;
  const auto [s_hi, s_lo] = one_minus_square(x);
  if (kDerivative) {
    const double du = odd_sum_d + 2.0 * x * v_even + 2.0 * x2 * v_odd;
    w = (du * s_lo + s_hi * du) - md * x * u;
  }
  if (m == 0) return Pair{Scaled::of(u), Scaled::of(w)};
  const Scaled s = sine_power(m, s_hi, s_lo);
  return Pair{Scaled::mul(s, Scaled::of(u)), Scaled::mul(s, Scaled::of(w))};
}

}  // namespace

Result<Pair> central(std::int32_t m, double nu, double x, Want want) {
  return want == Want::Value ? central_series<false>(m, nu, x) : central_series<true>(m, nu, x);
}

}  // namespace quorix_core::special::ferrers
