/*
 * Computes spherical-harmonic normalization constants and the factors that relate negative orders
 * to positive ones. The factorial ratios come from log_factorial, or from factorial_ratio_sqrt,
 * whose code is not shown. SolidTable stores one factor for each (l, m).
 */
#include "core/special/harmonics.hpp"

#include <cmath>

#include "core/special/factorial.hpp"

namespace quorix_core::special::harmonics {

double harmonic_normalization(std::int32_t l, std::int32_t m) {
  constexpr double kFourPi = 12.566370614359172;
  return std::sqrt((2.0 * l + 1.0) / kFourPi) * factorial_ratio_sqrt(l, m);
}

namespace detail {

// (-1)^a (l-a)!/(l+a)!, formed through exp of the log-factorial difference.
double negative_order_factor(std::int32_t l, std::int32_t a) {
  const double f = std::exp(log_factorial(l - a) - log_factorial(l + a));
  return (a & 1) ? -f : f;
}

}  // namespace detail

bool mirrored_order(std::int32_t l, std::int32_t m) noexcept {
  // ln of the smallest normal double, 2^-1022
  constexpr double kLogSmallestNormal = -708.3964185322641;
  // Only orders m in [-l, -1] qualify. For them the test is whether (l+m)!/(l-m)! would underflow
  // below 2^-1022.
  if (m >= 0 || m < -l) return false;
  return log_factorial(l + m) - log_factorial(l - m) < kLogSmallestNormal;
}

SolidTable::SolidTable(std::int32_t degree) : degree_(degree) {
  if (degree < 0) return;
  // Rows run over l with m from -l to l, giving (degree+1)^2 entries. A negative degree leaves the
  // table empty.
  factors_.reserve(static_cast<std::size_t>(degree + 1) * static_cast<std::size_t>(degree + 1));
  for (std::int32_t l = 0; l <= degree; ++l) {
    for (std::int32_t m = -l; m <= l; ++m) factors_.push_back(detail::negative_order_factor(l, m < 0 ? -m : m));
  }
}

}  // namespace quorix_core::special::harmonics
