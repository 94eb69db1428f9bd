// Writing saved state: the exact size is computed first from the counts (with
// every step checked for overflow), a buffer of that size is reserved once,
// and the fields are appended in layout order. Appending never fails.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"

namespace quorix_core::saved {

using Bytes = std::vector<std::uint8_t>;

// Overflow-checked size arithmetic for state_size: any overflow makes the
// total the invalid-state error.
class StateSize {
 public:
  StateSize& add(std::uint64_t bytes) noexcept {
    overflow_ |= __builtin_add_overflow(total_, bytes, &total_);
    return *this;
  }
  // count elements of element_size bytes each.
  StateSize& add(std::uint64_t count, std::uint64_t element_size) noexcept {
    std::uint64_t bytes = 0;
    overflow_ |= __builtin_mul_overflow(count, element_size, &bytes);
    return add(bytes);
  }
  Result<std::uint64_t> total() const {
    if (overflow_) return invalid();
    return total_;
  }

 private:
  std::uint64_t total_ = 0;
  bool overflow_ = false;
};

class Writer {
 public:
  // A writer whose buffer holds exactly size bytes without growing, or
  // OutOfMemory.
  static Result<Writer> with_capacity(std::uint64_t size);

  void usize(std::uint64_t v) { put_le(v, 8); }
  void u32(std::uint32_t v) { put_le(v, 4); }
  void i32(std::int32_t v) { put_le(static_cast<std::uint32_t>(v), 4); }
  void byte(std::uint8_t v) { bytes_.push_back(v); }
  void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
  void f64(double v);
  void complex(std::complex<double> z) {
    f64(z.real());
    f64(z.imag());
  }
  // The entries column by column; the shape is not written.
  void matrix(const numerics::memory::Matrix& m);
  void raw(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  std::uint64_t size() const noexcept { return bytes_.size(); }
  Bytes finish() && { return std::move(bytes_); }

 private:
  Writer() = default;
  void put_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes bytes_;
};

// The bytes of a record of known exact size: one reservation, then write(w).
template <class Write>
Result<Bytes> save_exact(const Result<std::uint64_t>& size, Write&& write) {
  if (!size) return size.error().clone();
  QX_TRY_ASSIGN(Writer w, Writer::with_capacity(*size));
  write(w);
  return std::move(w).finish();
}

}  // namespace quorix_core::saved
