#include "core/linalg/matrix.hpp"

namespace quorix_core::linalg {

Result<Matrix> dense_zeros(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > (std::uint64_t{1} << 60) - 1) {
    // count * 16 does not fit in a machine word: "cannot allocate more than ...".
    return Error::out_of_memory(~std::uint64_t{0}, 16);
  }
  return numerics::memory::zeros(rows, cols);
}

}  // namespace quorix_core::linalg
