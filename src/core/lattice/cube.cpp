// The integer points of a cube or of its boundary, as one flat list.
#include <new>
#include <stdexcept>

#include "core/lattice/geometry.hpp"
#include "core/lattice/visit_cube.hpp"

namespace quorix_core::lattice::geometry {

namespace {

inline constexpr const char* kCubeOverflow = "cube output size overflows";

// side^d, false on overflow of 64 bits.
bool power(std::uint64_t side, std::uint64_t d, std::uint64_t& out) noexcept {
  out = 1;
  for (std::uint64_t k = 0; k < d; ++k)
    if (__builtin_mul_overflow(out, side, &out)) return false;
  return true;
}

}  // namespace

Result<std::vector<std::int64_t>> cube(std::uint64_t d, std::int64_t n, bool boundary) {
  if (d < 1 || d > 3 || n < 0) return Error::invalid_input(kCubeSize);
  // 2n + 1 fits in 64 unsigned bits for every n >= 0.
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(n) + 1;
  std::uint64_t count = 0;
  if (!power(side, d, count)) return Error::invalid_input(kCubeOverflow);
  if (boundary && n > 0) {
    std::uint64_t inner = 0;
    power(side - 2, d, inner);  // smaller than side^d: no overflow
    count -= inner;
  }
  std::uint64_t entries = 0;
  if (__builtin_mul_overflow(count, d, &entries)) return Error::invalid_input(kCubeOverflow);

  std::vector<std::int64_t> points;
  try {
    points.reserve(entries);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(entries, sizeof(std::int64_t));
  } catch (const std::length_error&) {
    return Error::out_of_memory(entries, sizeof(std::int64_t));
  }
  visit_cube::Point point{};
  auto collect = [&](const visit_cube::Point& p) -> Status {
    points.insert(points.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(d));
    return {};
  };
  QX_TRY(visit_cube::append(point, d, 0, n, boundary, false, collect));
  return points;
}

}  // namespace quorix_core::lattice::geometry
