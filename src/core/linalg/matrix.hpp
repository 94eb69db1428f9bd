// Dense complex matrices of the linear algebra: the owned column-major matrix
// and strided views over complex doubles.
#pragma once

#include <complex>
#include <cstdint>

#include <Eigen/Dense>

#include "core/numerics/memory.hpp"
#include "core/result.hpp"

namespace quorix_core::linalg {

using cplx = std::complex<double>;
using Matrix = numerics::memory::Matrix;  // owned, column-major

// Entry (i, j) at data + i * row_stride + j * col_stride. A transposed view
// is the same storage with the counts and strides exchanged; conjugation is a
// property of the product form, not of the view.
template <class T>
struct BasicView {
  T* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::int64_t row_stride = 1;
  std::int64_t col_stride = 1;

  T& operator()(std::uint64_t i, std::uint64_t j) const {
    return data[static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride];
  }
  BasicView transposed() const { return {data, cols, rows, col_stride, row_stride}; }
  // Columns [first, first + count).
  BasicView columns(std::uint64_t first, std::uint64_t count) const {
    return {data + static_cast<std::int64_t>(first) * col_stride, rows, count, row_stride, col_stride};
  }
  operator BasicView<const T>() const { return {data, rows, cols, row_stride, col_stride}; }
};

using View = BasicView<const cplx>;
using MutView = BasicView<cplx>;

inline View view(const Matrix& m) {
  return {m.data(), static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()), 1, m.rows()};
}
inline MutView mut_view(Matrix& m) {
  return {m.data(), static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()), 1, m.rows()};
}

// A zero-filled rows x cols matrix, or OutOfMemory when rows * cols * 16 bytes
// cannot be had or the entry count exceeds 2^60 - 1.
Result<Matrix> dense_zeros(std::uint64_t rows, std::uint64_t cols);

}  // namespace quorix_core::linalg
