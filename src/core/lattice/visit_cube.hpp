// Enumeration of one shell of integer points: the points of [-n, n]^d whose
// largest |coordinate| is n (n = 0: the origin), or with boundary_only clear
// every point of the cube. Lexicographic order, the first coordinate slowest,
// each coordinate ascending. Interior points of a shell are never generated:
// when no earlier coordinate reached |n|, the last one takes only -n and n.
// One point buffer is updated in place; nothing allocates.
#pragma once

#include <array>
#include <cstdint>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::geometry::visit_cube {

using Point = std::array<std::int64_t, 3>;

// Called with axis 0, on_boundary false and a zero point, once the caller has
// checked 1 <= d <= 3 and n >= 0 (with n small enough that 2n + 1 fits).
// `visit(Point) -> Status`; its first error ends the enumeration.
template <class Visitor>
Status append(Point& point, std::uint64_t d, std::uint64_t axis, std::int64_t n, bool boundary_only,
              bool on_boundary, Visitor& visit) {
  if (axis == d) return visit(Point(point));
  if (axis > 2) internal_error("cube enumeration beyond three dimensions");
  if (!on_boundary && boundary_only && axis + 1 == d && n != 0) {
    point[axis] = -n;
    QX_TRY(append(point, d, axis + 1, n, boundary_only, true, visit));
    point[axis] = n;
    return append(point, d, axis + 1, n, boundary_only, true, visit);
  }
  for (std::int64_t x = -n;; ++x) {
    point[axis] = x;
    const bool reached = on_boundary || !boundary_only || x == n || x == -n;
    QX_TRY(append(point, d, axis + 1, n, boundary_only, reached, visit));
    if (x == n) break;
  }
  return {};
}

}  // namespace quorix_core::lattice::geometry::visit_cube
