// The length and direction of a translation displacement, computed without
// overflow or underflow of the squares.
#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace quorix_core::sw {

using Point = std::array<double, 3>;

// Below the smallest positive normal double in every component, a
// displacement is zero: there is no direction.
inline constexpr double kZeroDisplacement = 2.2250738585072014e-308;

struct Displacement {
  double length = 0.0;
  Point unit{};
};

// L = max |r_i|, N = |r / L|: unit = r / L / N, length = L N. Nothing at zero
// displacement.
inline std::optional<Displacement> displacement(const Point& r) noexcept {
  const double l = std::fmax(std::fmax(std::fabs(r[0]), std::fabs(r[1])), std::fabs(r[2]));
  if (!(l >= kZeroDisplacement)) return std::nullopt;
  const double x = r[0] / l, y = r[1] / l, z = r[2] / l;
  const double n = std::sqrt(x * x + y * y + z * z);
  return Displacement{l * n, {x / n, y / n, z / n}};
}

}  // namespace quorix_core::sw
