/*
 * Checks spherical modes and degrees and builds the standard mode list. Building the list runs
 * check_degree first and reserves its exact length before filling it.
 */
#include "core/basis/spherical.hpp"

#include "core/numerics/memory.hpp"

namespace quorix_core::sw {

bool is_valid(const Mode& mode) noexcept {
  // |m| in 64 bits, so that m = -2^31 has a magnitude and fails.
  const std::int64_t abs_m = mode.m < 0 ? -std::int64_t{mode.m} : std::int64_t{mode.m};
  return mode.l >= 1 && mode.l <= kMaxDegree && abs_m <= std::int64_t{mode.l} && mode.pol <= 1;
}

Status check_degree(std::uint32_t lmax) {
  if (lmax < 1 || lmax > kMaxDegree) return Error::invalid_input("require 1 <= lmax <= 128");
  return {};
}

Result<std::vector<Mode>> modes(std::uint32_t lmax) {
  QX_TRY(check_degree(lmax));
  std::vector<Mode> out;
  // This is the sum over l of 2 (2l + 1); lmax = 1 gives 6 modes.
  const std::uint64_t n = 2 * std::uint64_t{lmax} * (std::uint64_t{lmax} + 2);
  QX_TRY(numerics::memory::reserve(out, n));
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    const auto il = static_cast<std::int32_t>(l);
    for (std::int32_t m = -il; m <= il; ++m) {
      // Pol 1 goes in before pol 0, so the list starts (1, -1, 1), (1, -1, 0).
      out.push_back({l, m, 1});
      out.push_back({l, m, 0});
    }
  }
  return out;
}

}  // namespace quorix_core::sw
