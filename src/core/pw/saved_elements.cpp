/*
 * Reads and writes the element encodings of the plane-wave saved states. Each reader first checks
 * through storage that the remaining bytes can hold count elements, and only then allocates. It
 * then fills the elements field by field and stops at the first missing or invalid value. The
 * writers emit the same field order without checks.
 */
#include "core/pw/saved_elements.hpp"

#include "core/numerics/reserve.hpp"

namespace quorix_core::pw::saved {

namespace qs = quorix_core::saved;

namespace {

// Storage for count elements of `bytes` each, refused before any allocation
// when the state cannot hold them.
template <class T>
Result<std::vector<T>> storage(const qs::Reader& r, std::uint64_t count, std::uint64_t bytes) {
  // Dividing avoids overflowing count * bytes. With 100 bytes left, three 48-byte vectors are
  // refused because 100 / 48 = 2.
  if (count > r.remaining() / bytes) return qs::invalid();
  return numerics::memory::allocate<T>(count);
}

}  // namespace

Result<std::vector<Point>> read_points(qs::Reader& r, std::uint64_t count) {
  QX_TRY_ASSIGN(std::vector<Point> out, storage<Point>(r, count, kPointBytes));
  for (Point& p : out) {
    for (double& x : p) {
      QX_TRY_ASSIGN(x, qs::read_f64(r));
    }
  }
  return out;
}

Result<std::vector<polarization::Vector3>> read_vectors(qs::Reader& r, std::uint64_t count) {
  QX_TRY_ASSIGN(std::vector<polarization::Vector3> out, storage<polarization::Vector3>(r, count, kVectorBytes));
  for (polarization::Vector3& k : out) {
    for (numerics::cplx& c : k) {
      QX_TRY_ASSIGN(c, qs::read_complex(r));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_polarizations(qs::Reader& r, std::uint64_t count) {
  QX_TRY_ASSIGN(std::vector<std::uint8_t> out, storage<std::uint8_t>(r, count, 1));
  for (std::uint8_t& p : out) {
    QX_TRY_ASSIGN(p, r.byte());
    // Only 0 and 1 are valid polarization bytes.
    if (p > 1) return qs::invalid();
  }
  return out;
}

void write_vectors(qs::Writer& w, std::span<const polarization::Vector3> vectors) {
  for (const polarization::Vector3& k : vectors) {
    for (const numerics::cplx& c : k) w.complex(c);
  }
}

void write_polarizations(qs::Writer& w, std::span<const std::uint8_t> polarizations) {
  for (std::uint8_t p : polarizations) w.byte(p);
}

}  // namespace quorix_core::pw::saved
