// Cotangents of broadcast arguments from a table of per-element cotangents:
// an argument array of length n receives the column as it is, one of length
// 1 the sum of the column in index order, starting from 0, so that the
// result does not depend on how the table was filled.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/numerics/reserve.hpp"
#include "core/result.hpp"

namespace quorix_core::numerics::broadcast {

template <std::size_t A>
Result<std::array<std::vector<std::complex<double>>, A>> gather_cotangents(
    const std::vector<std::array<std::complex<double>, A>>& table, const std::array<std::uint64_t, A>& lengths) {
  std::array<std::vector<std::complex<double>>, A> out;
  for (std::size_t a = 0; a < A; ++a) {
    if (lengths[a] == 1) {
      std::complex<double> sum{};
      for (const auto& row : table) sum += row[a];
      out[a].push_back(sum);
    } else {
      QX_TRY(memory::reserve(out[a], table.size()));
      for (const auto& row : table) out[a].push_back(row[a]);
    }
  }
  return out;
}

}  // namespace quorix_core::numerics::broadcast
