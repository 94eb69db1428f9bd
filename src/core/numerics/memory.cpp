/*
 * Fallible allocation of zero-filled complex storage, where an impossible or refused request
 * becomes an OutOfMemory error instead of an exception. Each entry point first checks that the
 * element count times 16 bytes fits. zeros builds an Eigen matrix and turns bad_alloc into the
 * error. filled returns a value-initialised vector. zeroed hands back a calloc buffer owned by
 * ZeroedMatrix, which frees it unless release passes it on.
 */
#include "core/numerics/memory.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace quorix_core::numerics::memory {
namespace {

constexpr std::uint64_t kLargestRequest = (std::uint64_t{1} << 63) - 8;

// Checks that count complex doubles can be requested at all.
Status check_request(std::uint64_t count) {
  std::uint64_t bytes = 0;
  // For example, count 2^60 overflows 16 * count, and count 2^59 gives 2^63 bytes, above the
  // bound: both are refused.
  if (__builtin_mul_overflow(count, std::uint64_t{16}, &bytes) || bytes > kLargestRequest) {
    return Error::out_of_memory(count, 16);
  }
  return {};
}

}  // namespace

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) {
    return Error::out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
  }
  QX_TRY(check_request(count));
  // An empty matrix keeps both counts, but the matrix type holds them as
  // signed 64-bit indices: a count above that has no representation.
  constexpr std::uint64_t kLargestIndex = std::uint64_t{1} << 63;
  // For example, rows 2^63 with cols 0 gives count 0, which passes check_request, but rows still
  // has no Eigen::Index.
  if (rows >= kLargestIndex || cols >= kLargestIndex) {
    return Error::out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
  }
  try {
    Matrix m = Matrix::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    return m;
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(count, 16);
  }
}

Result<Vector> filled(std::uint64_t n) {
  QX_TRY(check_request(n));
  return allocate<std::complex<double>>(n);
}

ZeroedMatrix::ZeroedMatrix(ZeroedMatrix&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), rows_(other.rows_), cols_(other.cols_) {}

ZeroedMatrix& ZeroedMatrix::operator=(ZeroedMatrix&& other) noexcept {
  // On self-move, freeing first and then taking other's pointer would keep a dangling buffer.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    rows_ = other.rows_;
    cols_ = other.cols_;
  }
  return *this;
}

ZeroedMatrix::~ZeroedMatrix() { std::free(data_); }

std::complex<double>* ZeroedMatrix::release() noexcept { return std::exchange(data_, nullptr); }

Result<ZeroedMatrix> zeroed(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) {
    return Error::out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
  }
  QX_TRY(check_request(count));
  ZeroedMatrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  // With an empty buffer, data_ stays null while the dimensions are kept, and calloc is never
  // asked for zero bytes.
  if (count == 0) return m;
  m.data_ = static_cast<std::complex<double>*>(std::calloc(count, sizeof(std::complex<double>)));
  if (m.data_ == nullptr) return Error::out_of_memory(count, 16);
  return m;
}

}  // namespace quorix_core::numerics::memory
