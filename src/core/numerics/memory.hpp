// Fallible zero-filled storage: a refused allocation is the OutOfMemory error,
// never a process abort.
#pragma once

#include <cmath>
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

// Every real and imaginary part finite.
inline bool all_finite(const Matrix& m) noexcept {
  for (Eigen::Index j = 0; j < m.cols(); ++j) {
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
      if (!std::isfinite(m(i, j).real()) || !std::isfinite(m(i, j).imag())) return false;
    }
  }
  return true;
}
Result<Vector> filled(std::uint64_t n);

}  // namespace quorix_core::numerics::memory
