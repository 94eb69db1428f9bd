/*
 * Fills a 257-entry table of ln n! once per process and answers ln n! from it, with log-gamma
 * outside the table. factorial_ratio_sqrt combines two such logarithms into sqrt((a - b)!/(a +
 * b)!) without forming either factorial.
 */
#include "core/special/factorial.hpp"

#include <cmath>
#include <cstring>

#include "core/error.hpp"

namespace quorix_core::special {
namespace {

// lgamma_r: plain lgamma writes the global signgam.
double log_gamma(double x) noexcept {
  int sign = 0;
  // The sign of Gamma is discarded; only ln|Gamma| is returned.
  return ::lgamma_r(x, &sign);
}

struct Table {
  std::array<double, kLogFactorialSize> values;
  Table() noexcept {
    double buffer[kLogFactorialSize];
    for (int i = 0; i < kLogFactorialSize; ++i) buffer[i] = log_gamma(i + 1.0);
    std::memcpy(values.data(), buffer, sizeof buffer);
  }
};

}  // namespace

const std::array<double, kLogFactorialSize>& log_factorial_table() noexcept {
  static const Table table;  // C++ magic statics: filled exactly once
  return table.values;
}

double log_factorial(std::int32_t n) noexcept {
  // The unsigned cast turns negative n into a huge value, so one compare keeps 0..256; n = -1
  // fails it and gets lgamma(0) = +inf.
  if (static_cast<std::uint32_t>(n) < static_cast<std::uint32_t>(kLogFactorialSize)) {
    return log_factorial_table()[static_cast<std::size_t>(n)];
  }
  return log_gamma(static_cast<double>(n) + 1.0);
}

double factorial_ratio_sqrt(std::int32_t a, std::int32_t b) {
  std::int32_t difference = 0, sum = 0;
  if (__builtin_sub_overflow(a, b, &difference)) internal_error("factorial ratio label overflow");
  const double ld = log_factorial(difference);
  if (__builtin_add_overflow(a, b, &sum)) internal_error("factorial ratio label overflow");
  const double ls = log_factorial(sum);
  // e.g. a = 2, b = 1: exp(0.5 (ln 1! - ln 3!)) = 1/sqrt(6), about 0.408.
  return std::exp(0.5 * (ld - ls));
}

}  // namespace quorix_core::special
