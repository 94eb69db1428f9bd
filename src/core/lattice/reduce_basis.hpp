// Size reduction of a lattice basis by unimodular integer steps: a row is
// replaced by itself plus integer multiples of the others whenever that makes
// it shorter. The integer matrices are tracked exactly in 64 bits and capped at
// 2^20 per entry, far below any overflow.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/lattice/geometry.hpp"

namespace quorix_core::lattice::geometry::reduce_basis {

inline constexpr std::int64_t kMaxEntry = 1 << 20;

using IntMatrix = std::array<std::array<std::int64_t, 3>, 3>;

enum class Outcome { Unchanged, Applied, Refused };

// One step: add coefficient times row `row` to the target row.
struct Step {
  std::size_t row;
  std::int64_t coefficient;
};

struct Basis {
  Matrix3 rows{};   // the working rows
  IntMatrix m{};    // r_i = sum_k m[i][k] a_k
  IntMatrix w{};    // (m^T)^-1, kept so that m w^T = I

  // Rows of the leading d x d block of `basis`, m = w = I.
  static Basis of(const Matrix3& basis, std::uint64_t d) noexcept;

  // Replaces row t by t + sum c_s row_s when that is shorter by more than a
  // relative 1e-8 in squared length; Refused when a coefficient or an entry of
  // m or w would exceed 2^20 (the rows are then left inconsistent: the caller
  // discards the whole reduction).
  Outcome shorten(std::size_t t, std::initializer_list<Step> steps) noexcept;
};

// m and w after reduction, or nothing when the basis needs no change or the
// reduction was refused.
std::optional<std::pair<IntMatrix, IntMatrix>> reduce(const Matrix3& basis, std::uint64_t d) noexcept;

}  // namespace quorix_core::lattice::geometry::reduce_basis
