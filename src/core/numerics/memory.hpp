// Fallible zero-filled storage: a refused allocation is the OutOfMemory error,
// never a process abort.
#pragma once

#include <complex>
#include <cstdint>
#include <new>
#include <vector>

#include <Eigen/Dense>

#include "core/result.hpp"

namespace quorix_core::numerics::memory {

using Matrix = Eigen::MatrixXcd;  // column-major: (r, c) at r + c * rows
using Vector = std::vector<std::complex<double>>;

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols);
Result<Vector> filled(std::uint64_t n);

// Room for n elements in v, or OutOfMemory for n elements of sizeof(T) bytes.
template <class T>
Status reserve(std::vector<T>& v, std::uint64_t n) {
  if (n > v.max_size()) return Error::out_of_memory(n, sizeof(T));
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(n, sizeof(T));
  } catch (const std::length_error&) {
    return Error::out_of_memory(n, sizeof(T));
  }
  return {};
}

}  // namespace quorix_core::numerics::memory
