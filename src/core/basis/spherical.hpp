// Spherical wave modes and the standard spherical mode list.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::sw {

inline constexpr std::uint32_t kMaxDegree = 128;

// Degree l in 1..128, order |m| <= l, polarisation index 0 or 1 (helicity or
// parity, as the operation's flag decides).
struct Mode {
  std::uint32_t l = 1;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// 1 <= l <= 128, |m| <= l (m = -2^31 included) and pol <= 1.
bool is_valid(const Mode& mode) noexcept;

// l = 1..lmax, m = -l..l, and within each (l, m) pol 1 before pol 0:
// 2 lmax (lmax + 2) modes. "require 1 <= lmax <= 128" otherwise.
Result<std::vector<Mode>> modes(std::uint32_t lmax);
// The check of `modes` alone: "require 1 <= lmax <= 128".
Status check_degree(std::uint32_t lmax);

}  // namespace quorix_core::sw
