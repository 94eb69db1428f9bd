// Column scales of a transfer-matrix product P = X_(b-1) ... X_0 [e0, e1]
// beyond the double range. Layer scales keep each X_i in range, but P may
// still grow through many of them: the product is run with each column kept
// near 1 and its binary exponent apart, and the shift of the core's scales
// that centres the exponents P takes across the interfaces is returned (zero
// while P stays in range, so that in-range products are left as they are),
// as far as the core's own values allow.
#pragma once

#include <algorithm>
#include <array>
#include <limits>

#include "core/coeffs/scaled_radial.hpp"
#include "core/coeffs/small_matrix.hpp"

namespace quorix_core::coeffs::scaled {

// Binary exponents within +-kRange count as in range: products of a few of
// them stay far from over- and underflow.
inline constexpr int kRange = 500;

inline bool in_range(int e) noexcept { return e >= -kRange && e <= kRange; }

// The core's stored values take the shift as a factor 2^-shift: it is
// clamped so that they stay within 2^+-kCoreLimit of where they are.
inline constexpr int kCoreLimit = 900;

// Whether a layer's scales differ from 1.
inline bool any_shift(const std::array<int, 4>& sigma) noexcept {
  return std::any_of(sigma.begin(), sigma.end(), [](int s) { return s != 0; });
}

// [e0, e1]: the core's regular waves of the two helicities.
inline small::Mat42 regular_core() noexcept {
  small::Mat42 p;
  p(0, 0) = 1.0;
  p(1, 1) = 1.0;
  return p;
}

// P = X_(b-1) ... X_0 [e0, e1] with `matrix(bd)` = X_i of boundary bd, which
// records the P before it in bd.before.
template <class Boundaries, class MatrixOf>
small::Mat42 chain(Boundaries& boundaries, MatrixOf matrix) noexcept {
  small::Mat42 p = regular_core();
  for (auto& bd : boundaries) {
    bd.before = p;
    p = small::product(matrix(bd), p);
  }
  return p;
}

// `matrix(i)` gives X_i for i = 0 ... count - 1; `core[t]` is the binary
// exponent of the core's stored values of column t.
template <class MatrixOf>
std::array<int, 2> column_shifts(std::size_t count, MatrixOf matrix, const std::array<int, 2>& core) noexcept {
  small::Mat42 p = regular_core();
  std::array<int, 2> offset{}, low{}, high{};
  low.fill(std::numeric_limits<int>::max());
  high.fill(std::numeric_limits<int>::min());
  bool rescaled = false;
  for (std::size_t i = 0; i < count; ++i) {
    p = small::product(matrix(i), p);
    for (std::size_t t = 0; t < 2; ++t) {
      int k = std::numeric_limits<int>::min();
      for (std::size_t r = 0; r < 4; ++r) k = std::max(k, log2_size(p(r, t)));
      if (k < -2 * 1074) continue;  // zero column: nothing to centre
      low[t] = std::min(low[t], offset[t] + k);
      high[t] = std::max(high[t], offset[t] + k);
      rescaled = rescaled || !in_range(offset[t] + k);
      for (std::size_t r = 0; r < 4; ++r) p(r, t) = scale2(p(r, t), -k);
      offset[t] += k;
    }
  }
  std::array<int, 2> shift{};
  if (rescaled) {
    for (std::size_t t = 0; t < 2; ++t)
      if (low[t] <= high[t])
        shift[t] = std::clamp(low[t] / 2 + high[t] / 2, core[t] - kCoreLimit, core[t] + kCoreLimit);
  }
  return shift;
}

}  // namespace quorix_core::coeffs::scaled
