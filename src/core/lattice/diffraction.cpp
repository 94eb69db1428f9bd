// The diffraction orders of a two-dimensional lattice inside a circle. Orders
// are scanned line by line: for fixed i the points i b_0 + j b_1 lie on a line
// at distance F = |det i| / |b_1| from the origin, which meets the circle in a
// chord of half-length sqrt((r + F)(r - F)) around the foot point c b_1; j runs
// over that chord widened by one on each side.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/lattice/geometry.hpp"
#include "core/numerics/saturate.hpp"

namespace quorix_core::lattice::geometry {

namespace {

inline constexpr const char* kNotFinite = "diffraction geometry must be finite";
inline constexpr const char* kOverflow = "diffraction order bounds overflow";
inline constexpr double kTwo63 = 9223372036854775808.0;

// Appends one order and its opposite; OutOfMemory when the list cannot grow.
Status append_pair(std::vector<std::int64_t>& orders, std::int64_t i, std::int64_t j) {
  try {
    orders.insert(orders.end(), {i, j, -i, -j});
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(std::max<std::uint64_t>(2 * orders.size(), orders.size() + 4),
                                sizeof(std::int64_t));
  }
  return {};
}

}  // namespace

Result<std::vector<std::int64_t>> diffraction_orders(const std::array<double, 4>& b, double radius) {
  const double b00 = b[0], b01 = b[1], b10 = b[2], b11 = b[3];
  if (!std::isfinite(radius) || !std::isfinite(b00) || !std::isfinite(b01) || !std::isfinite(b10) ||
      !std::isfinite(b11)) {
    return Error::invalid_input(kNotFinite);
  }
  const double det = b00 * b11 - b01 * b10;
  const double l1 = std::hypot(b10, b11);
  if (det == 0.0 || !std::isfinite(det) || !std::isfinite(l1)) return Error::invalid_input(kDependent);
  std::vector<std::int64_t> orders;
  if (radius < 0.0) return orders;

  const double imax = std::ceil(radius * l1 / std::fabs(det));
  const double reach0 = radius * std::hypot(b00, b01) / std::fabs(det);
  if (!std::isfinite(imax) || !std::isfinite(reach0) || reach0 >= kTwo63 || imax >= kTwo63) {
    return Error::invalid_input(kOverflow);
  }

  try {
    orders.reserve(4);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(4, sizeof(std::int64_t));
  }
  orders.push_back(0);
  orders.push_back(0);
  // The saturated bounds stay within +-(2^63 - 1), so every order negates.
  constexpr std::int64_t kBound = std::numeric_limits<std::int64_t>::max();
  const auto bound = [](double x) { return std::max(numerics::saturate<std::int64_t>(x), -kBound); };

  const double p = b00 * (b10 / l1) + b01 * (b11 / l1);
  const std::int64_t last = static_cast<std::int64_t>(imax);
  for (std::int64_t i = 0; i <= last; ++i) {
    const double x = static_cast<double>(i);
    const double f = std::fabs(det * x / l1);
    const double h = std::sqrt(std::fmax((f + radius) * (radius - f), 0.0)) / l1;
    const double c = -x * p / l1;
    const std::int64_t jlo = bound(std::floor(c - h) - 1.0);
    const std::int64_t jhi = bound(std::ceil(c + h) + 1.0);
    const auto test = [&](std::int64_t j) -> Status {
      if (i == 0 && j <= 0) return {};
      const double y = static_cast<double>(j);
      if (std::hypot(b00 * x + b10 * y, b01 * x + b11 * y) <= radius) return append_pair(orders, i, j);
      return {};
    };
    for (std::int64_t j = std::max<std::int64_t>(jlo, 0); j <= jhi; ++j) {
      QX_TRY(test(j));
      if (j == kBound) break;
    }
    for (std::int64_t j = std::min<std::int64_t>(jhi, -1); j >= jlo; --j) {
      QX_TRY(test(j));
      if (j == -kBound) break;
    }
    if (i == kBound) break;
  }
  return orders;
}

}  // namespace quorix_core::lattice::geometry
