// Fallible zero-filled storage: a refused allocation is the OutOfMemory error,
// never a process abort.
#pragma once

#include <complex>
#include <cstdint>
#include <new>
#include <vector>

#include <Eigen/Dense>

#include "core/numerics/reserve.hpp"
#include "core/result.hpp"

namespace quorix_core::numerics::memory {

using Matrix = Eigen::MatrixXcd;  // column-major: (r, c) at r + c * rows
using Vector = std::vector<std::complex<double>>;

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols);
Result<Vector> filled(std::uint64_t n);

}  // namespace quorix_core::numerics::memory
