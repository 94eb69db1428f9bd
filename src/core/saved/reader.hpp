// Reading saved state: a flat little-endian byte string with no header,
// version or padding. Fields follow each other in the order the type's writer
// defines; every malformed frame gives the one invalid-state error.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/numerics/memory.hpp"
#include "core/result.hpp"

namespace quorix_core::saved {

using ByteView = std::span<const std::uint8_t>;

// InvalidInput "invalid native derivative state".
Error invalid();

// A cursor over bytes it does not own. Every read consumes exactly the bytes
// of its field or fails with the invalid-state error; after a failure the
// caller abandons the whole state.
class Reader {
 public:
  explicit Reader(ByteView bytes) noexcept : bytes_(bytes) {}
  // The reader does not own its bytes: a temporary buffer would dangle.
  explicit Reader(std::vector<std::uint8_t>&&) = delete;

  std::uint64_t remaining() const noexcept { return bytes_.size() - pos_; }
  std::uint64_t position() const noexcept { return pos_; }

  // Any bit pattern, NaN and infinities included.
  Result<double> f64();
  Result<std::uint64_t> usize();
  Result<std::int32_t> i32();
  Result<std::uint32_t> u32();
  // A view of the next n bytes, not copied.
  Result<ByteView> raw(std::uint64_t n);
  Result<std::uint8_t> byte();
  // A list length n for elements of element_size bytes: fails for
  // element_size 0 and for n > (bytes remaining after the count) / element_size,
  // so a list can never claim more than the state holds.
  Result<std::uint64_t> count(std::uint64_t element_size);
  // Real part first, unchecked.
  Result<std::complex<double>> complex();
  // Succeeds only when every byte has been read.
  Status finish() &&;

 private:
  bool take(std::uint64_t n, const std::uint8_t*& at) noexcept;

  ByteView bytes_;
  std::uint64_t pos_ = 0;
};

// A finite double.
Result<double> read_f64(Reader& r);
// A complex number with both parts finite.
Result<std::complex<double>> read_complex(Reader& r);
// A rows x cols matrix of finite entries stored column by column. The shape
// comes from earlier fields; it is checked against the bytes remaining before
// any storage is requested, so a crafted shape cannot trigger a huge allocation.
Result<numerics::memory::Matrix> read_matrix(Reader& r, std::uint64_t rows, std::uint64_t cols);
// The radial kind: byte 0 regular (false), byte 1 singular (true).
Result<bool> read_radial(Reader& r);

}  // namespace quorix_core::saved
