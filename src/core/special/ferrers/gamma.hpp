// Gamma-function pieces of the Ferrers functions: exact-enough ratios
// Gamma(nu + m + 1) / Gamma(nu - m + 1) as products, the reciprocal gamma
// function for the central series, 1/n!, and powers (1 - x^2)^(m/2).
#pragma once

#include <array>
#include <cstdint>

#include "core/special/ferrers/scaled.hpp"

namespace quorix_core::special::ferrers {

inline constexpr int kInverseFactorialCount = 131;
// Entry n is 1/n! rounded to the nearest double, n = 0..130.
extern const std::array<double, kInverseFactorialCount> inverse_factorials;

// prod_{t=1..m} (nu + t)(nu - t + 1) = Gamma(nu + m + 1) / Gamma(nu - m + 1);
// each factor as (nu^2 + nu) - t(t - 1) in double-double, so it stays accurate
// where it nearly vanishes (nu close to t - 1). m = 0 gives 1.
Scaled gamma_ratio(std::int32_t m, double nu);
// sin(pi nu) * Gamma(nu - m + 1) / Gamma(nu + m + 1); callers keep m <= nu.
Scaled sine_over_gamma_ratio(std::int32_t m, double nu, double sine);
// 1/Gamma(x), exactly zero at the poles 0, -1, -2, ...
double rgamma(double x);
// (1 - x^2)^(m/2) from 1 - x^2 = s_hi + s_lo, representable for m <= 130
// however close |x| is to 1.
Scaled sine_power(std::int32_t m, double s_hi, double s_lo);

}  // namespace quorix_core::special::ferrers
