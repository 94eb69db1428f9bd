/*
 * Decodes the saved-state primitives. Every Reader read goes through take, which checks the
 * request against the bytes left and advances the cursor; the little-endian loaders then build the
 * value from the pointer it returns. The free read_* functions sit on top of these raw reads and
 * add value checks: finiteness, and 0 or 1 for the radial byte. read_matrix also checks the shape
 * against the remaining bytes before allocating, and every failure returns the same invalid-state
 * error.
 */
#include "core/saved/reader.hpp"

#include <bit>
#include <cmath>

namespace quorix_core::saved {
namespace {

// Little-endian decoding, independent of the host's byte order.
std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Byte 7 is shifted in first, so it ends up most significant; the bytes 01 00 00 00 00 00 00 00
  // give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

double load_f64(const std::uint8_t* p) noexcept { return std::bit_cast<double>(load_u64(p)); }

}  // namespace

Error invalid() { return Error::invalid_input(kInvalidState); }

bool Reader::take(std::uint64_t n, const std::uint8_t*& at) noexcept {
  // Comparing n with remaining() instead of computing pos_ + n cannot overflow for a huge n; on
  // failure neither pos_ nor at changes.
  if (n > remaining()) return false;
  at = bytes_.data() + pos_;
  pos_ += n;
  return true;
}

Result<double> Reader::f64() {
  const std::uint8_t* p;
  if (!take(8, p)) return invalid();
  return load_f64(p);
}

Result<std::uint64_t> Reader::usize() {
  const std::uint8_t* p;
  if (!take(8, p)) return invalid();
  return load_u64(p);
}

Result<std::int32_t> Reader::i32() {
  const std::uint8_t* p;
  if (!take(4, p)) return invalid();
  return static_cast<std::int32_t>(load_u32(p));
}

Result<std::uint32_t> Reader::u32() {
  const std::uint8_t* p;
  if (!take(4, p)) return invalid();
  return load_u32(p);
}

Result<ByteView> Reader::raw(std::uint64_t n) {
  const std::uint8_t* p;
  if (!take(n, p)) return invalid();
  return ByteView(p, static_cast<std::size_t>(n));
}

Result<std::uint8_t> Reader::byte() {
  const std::uint8_t* p;
  if (!take(1, p)) return invalid();
  return *p;
}

Result<std::uint64_t> Reader::count(std::uint64_t element_size) {
  const std::uint8_t* p;
  // The 8 count bytes are consumed even when the call fails because element_size is 0.
  if (!take(8, p) || element_size == 0) return invalid();
  const std::uint64_t n = load_u64(p);
  // Dividing keeps the test free of overflow: with 40 bytes left and element_size 16, n = 2 passes
  // and n = 3 fails. Only the existence of the bytes is checked; the elements themselves are not
  // consumed.
  if (n > remaining() / element_size) return invalid();
  return n;
}

Result<std::complex<double>> Reader::complex() {
  const std::uint8_t* p;
  if (!take(16, p)) return invalid();
  return std::complex<double>{load_f64(p), load_f64(p + 8)};
}

Status Reader::finish() && {
  if (remaining() != 0) return invalid();
  return {};
}

Result<double> read_f64(Reader& r) {
  QX_TRY_ASSIGN(const double v, r.f64());
  if (!std::isfinite(v)) return invalid();
  return v;
}

Result<std::complex<double>> read_complex(Reader& r) {
  QX_TRY_ASSIGN(const std::complex<double> z, r.complex());
  if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return invalid();
  return z;
}

Result<numerics::memory::Matrix> read_matrix(Reader& r, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  // Each complex entry takes 16 bytes; the overflow and size tests run before zeros, so a shape
  // such as 2^32 x 2^32 fails without allocating.
  if (__builtin_mul_overflow(rows, cols, &count) || count > r.remaining() / 16) return invalid();
  QX_TRY_ASSIGN(numerics::memory::Matrix m, numerics::memory::zeros(rows, cols));
  // Column-major storage: position i + j * rows holds row i, column j, which
  // is the order of the entries in the state.
  std::complex<double>* out = m.data();
  for (std::uint64_t k = 0; k < count; ++k) {
    // The first failing entry returns at once and the partly filled matrix is discarded.
    QX_TRY_ASSIGN(out[k], read_complex(r));
  }
  return m;
}

Result<bool> read_radial(Reader& r) {
  QX_TRY_ASSIGN(const std::uint8_t b, r.byte());
  // Any byte other than 0 or 1 is rejected rather than read as true.
  if (b > 1) return invalid();
  return b == 1;
}

}  // namespace quorix_core::saved
