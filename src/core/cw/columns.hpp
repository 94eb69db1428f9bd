// Column-parallel evaluation shared by the conversion matrices: a zero matrix
// filled one column per task, and an ordered fold of cotangents over groups
// of columns. Both report the error of the lowest failing column, and neither
// result depends on the thread count.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/numerics/memory.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/result.hpp"

namespace quorix_core::cw::columns {

// fill(j, column j) for every column of a zero rows x cols matrix, on the
// worker pool; a column is one task.
template <class Fill>
Result<numerics::memory::Matrix> fill(std::uint64_t rows, std::uint64_t cols, Fill&& fill_column) {
  QX_TRY_ASSIGN(numerics::memory::Matrix m, numerics::memory::zeros(rows, cols));
  if (rows == 0) return m;
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<std::complex<double>>(m.data(), static_cast<std::size_t>(m.size())),
                                             rows, true, std::forward<Fill>(fill_column)));
  return m;
}

// Columns per group of the ordered fold: max(1, ceil(n / 64)).
inline std::uint64_t fold_group(std::uint64_t n) noexcept { return std::max<std::uint64_t>(1, (n + 63) / 64); }

// column(g, j) adds column j's cotangents into g. Consecutive groups of
// fold_group(cols) columns fold, in order, into copies of zero; the group
// gradients are added in group order (Gradient::add).
template <class Gradient, class Column>
Result<Gradient> fold(std::uint64_t cols, const Gradient& zero, Column&& column) {
  const std::uint64_t group = fold_group(cols);
  std::vector<std::uint64_t> starts;
  QX_TRY(numerics::memory::reserve(starts, cols / group + 1));
  for (std::uint64_t j = 0; j < cols; j += group) starts.push_back(j);
  auto init = [&] { return zero; };
  auto step = [&](Gradient g, std::uint64_t start) -> Result<Gradient> {
    for (std::uint64_t j = start; j < std::min(cols, start + group); ++j) QX_TRY(column(g, j));
    return g;
  };
  auto reduce = [](Gradient a, const Gradient& b) -> Result<Gradient> {
    a.add(b);
    return a;
  };
  return numerics::parallel::try_fold_ordered(std::move(starts), true, init, step, reduce);
}

}  // namespace quorix_core::cw::columns
