// Saturating conversions of doubles to integers: values beyond the range give
// the nearest bound, NaN gives 0, so no conversion is ever undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quorix_core::numerics {

template <class I>
constexpr I saturate(double x) noexcept {
  static_assert(std::is_signed_v<I>);
  if (std::isnan(x)) return 0;
  // The bounds as doubles: 2^(bits-1) exactly, and its negative.
  constexpr double upper = -static_cast<double>(std::numeric_limits<I>::min());
  constexpr double lower = static_cast<double>(std::numeric_limits<I>::min());
  if (x >= upper) return std::numeric_limits<I>::max();
  if (x <= lower) return std::numeric_limits<I>::min();
  return static_cast<I>(x);
}

}  // namespace quorix_core::numerics
