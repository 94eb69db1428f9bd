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

// A rows x cols complex buffer from calloc: the pages of a large request come
// zeroed from the system and are not touched until written, so a mostly-zero
// matrix costs only what is written. The layout is the owner's business.
class ZeroedMatrix {
 public:
  ZeroedMatrix() = default;
  ZeroedMatrix(ZeroedMatrix&& other) noexcept;
  ZeroedMatrix& operator=(ZeroedMatrix&& other) noexcept;
  ZeroedMatrix(const ZeroedMatrix&) = delete;
  ZeroedMatrix& operator=(const ZeroedMatrix&) = delete;
  ~ZeroedMatrix();

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  std::complex<double>* data() noexcept { return data_; }
  const std::complex<double>* data() const noexcept { return data_; }
  // Hands the storage over (to be released with std::free).
  std::complex<double>* release() noexcept;

 private:
  friend Result<ZeroedMatrix> zeroed(std::uint64_t rows, std::uint64_t cols);
  std::complex<double>* data_ = nullptr;
  std::uint64_t rows_ = 0, cols_ = 0;
};

// OutOfMemory when rows x cols x 16 bytes overflows or calloc refuses.
Result<ZeroedMatrix> zeroed(std::uint64_t rows, std::uint64_t cols);
Result<Vector> filled(std::uint64_t n);

}  // namespace quorix_core::numerics::memory
