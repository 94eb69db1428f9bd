// ln n! from a once-filled table, and the square-root factorial ratios that
// normalise harmonics and coupling coefficients.
#pragma once

#include <array>
#include <cstdint>

namespace quorix_core::special {

inline constexpr int kLogFactorialSize = 257;

// LOG_FACTORIAL: entry n = lgamma(n + 1), n = 0..256, filled once per process
// (thread-safe). Inner loops may read it directly.
const std::array<double, kLogFactorialSize>& log_factorial_table() noexcept;

// ln n!: the table for 0 <= n <= 256, lgamma(n + 1) directly otherwise
// (+inf for negative n, a pole of log-gamma).
double log_factorial(std::int32_t n) noexcept;

// sqrt((a - b)! / (a + b)!) = exp(0.5 (L(a - b) - L(a + b))).
double factorial_ratio_sqrt(std::int32_t a, std::int32_t b);

}  // namespace quorix_core::special
