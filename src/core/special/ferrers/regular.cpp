// P_nu^-m(x) = (1 - x^2)^(m/2) / (2^m m!) F(m - nu, m + nu + 1; m + 1; z),
// z = (1 - x)/2 (DLMF 14.3.1). The series is summed at a working degree o
// with the fractional part of nu, chosen so that its first term ratio is
// about 1/2, then carried up to nu by the recurrence in degree
// (DLMF 14.10.4 and 14.10.5 in terms of u = F and I = (1 - x^2) u' / (o - m)).
#include <algorithm>
#include <cmath>

#include "core/special/ferrers/ferrers.hpp"

namespace quorix_core::special::ferrers {

Result<Pair> regular(std::int32_t m, double nu, double x) {
  if (m > kInverseFactorialCount - 1 || m < 0) return ferrers_failure();
  const double md = m;
  const double whole = std::trunc(nu);
  const double f = nu - whole;
  const double z = (1.0 - x) / 2.0;

  double o = nu;
  if (md < whole) {
    const double q = 2.0 * md + 1.0;
    double r = (std::sqrt(2.0 * (md + 1.0) / z + q * q) - q) / 2.0 - f;
    r = std::fmin(std::fmax(r, 0.0), whole - md);  // a NaN r becomes 0
    o = md + f + std::trunc(r);                     // exact: same fraction as nu
  }
  const auto [s_hi, s_lo] = one_minus_square(x);

  // F at degree o with the factor a kept out: F = 1 + a D.
  const double a = md - o, b = md + o + 1.0, c = md + 1.0;
  double d = z * b / c;
  double sum_d = d, sum_kd = d, total = std::fabs(d);
  int budget = kTermBudget;
  for (int k = 1;; ++k) {
    if (--budget == 0) return ferrers_failure();
    d = d * ((a + k) * (b + k) * z / ((c + k) * (k + 1.0)));
    const double kd = (k + 1.0) * d;
    sum_d += d;
    sum_kd += kd;
    total += std::fabs(kd);
    const double term = std::fabs(kd);
    const double rho = (k + 2.0) * (b + k + 1.0) * z / ((c + k + 1.0) * (k + 1.0));
    // Only past the last sign change of (a + k) does the tail shrink steadily.
    if (a + k + 1.0 > 0.0 && term <= kTermTolerance * total && rho < 1.0 &&
        (1.0 - rho) * kTermTolerance * total >= term * rho) {
      break;
    }
  }
  double u = 1.0 + a * sum_d;
  double weighted = 2.0 * (1.0 - z) * sum_kd;  // (1 - x^2) u' / (o - m)

  std::int64_t shift = 0;
  const double steps = std::isfinite(nu - o) ? std::trunc(nu - o) : 0.0;
  for (double i = 0.0; i < steps; i += 1.0) {
    const double ratio = (o - md) / (o + md + 1.0);
    const double u_next = x * u - ratio * weighted;
    const double w_next = ratio * x * weighted + u * s_lo + s_hi * u;
    u = u_next;
    weighted = w_next;
    if (std::fmax(std::fabs(u), std::fabs(weighted)) > 0x1p512) {
      u *= 0x1p-512;
      weighted *= 0x1p-512;
      shift += 512;
    }
    o += 1.0;
  }
  const double w = (nu - md) * weighted - md * x * u;

  if (m == 0) return Pair{Scaled::normalized(u, shift), Scaled::normalized(w, shift)};
  Scaled prefactor = Scaled::scale(sine_power(m, s_hi, s_lo), inverse_factorials[m]);
  prefactor = Scaled::normalized(prefactor.mantissa, std::int64_t{prefactor.exponent} - m + shift);
  return Pair{Scaled::mul(prefactor, Scaled::of(u)), Scaled::mul(prefactor, Scaled::of(w))};
}

}  // namespace quorix_core::special::ferrers
