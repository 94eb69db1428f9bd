/*
 * Encodes and decodes the saved derivative state of a cylinder Mie residual in the layout of
 * saved.hpp. save_state asks state_size for the exact length, reserves it, then lets write_state
 * fill it. read_state checks the whole body length against the count n before it sizes or fills
 * anything. from_state runs read_state, then returns any error from the reader's finish.
 */
#include "core/coeffs/mie_cyl/saved.hpp"

#include "core/coeffs/mie_cyl/mie_cyl.hpp"
#include "core/coeffs/saved_values.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace saved {

Error invalid() { return Error::invalid_input("invalid cylindrical Mie derivative state"); }

// For example, two radii give 1304 * 2 + 112 = 2720 bytes.
Result<std::uint64_t> state_size(std::uint64_t radii) {
  std::uint64_t bytes = 0;
  if (radii == 0 || __builtin_mul_overflow(radii, kBytesPerRadius, &bytes) ||
      __builtin_add_overflow(bytes, kFixedBytes, &bytes))
    return invalid();
  return bytes;
}

}  // namespace saved

using quorix_core::saved::Reader;
using quorix_core::saved::Writer;

void MieCylResidual::write_state(Writer& w) const {
  w.usize(radii.size());
  // The offset stores m in -128 ... 128 as 0 ... 256; read_state subtracts it again.
  w.usize(static_cast<std::uint64_t>(static_cast<std::int64_t>(m) + 128));
  w.f64(kz);
  w.f64(k0);
  for (double r : radii) w.f64(r);
  saved_values::write_materials(w, materials);
  for (const Boundary& b : boundaries) {
    b.inner.write_state(w);
    b.outer.write_state(w);
    saved_values::write(w, b.inverse.v);
    saved_values::write(w, b.transfer.v);
    saved_values::write(w, b.before.v);
  }
  saved_values::write(w, a_inverse.v);
  saved_values::write(w, block.v);
}

Result<quorix_core::saved::Bytes> MieCylResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, saved::state_size(radii.size()));
  QX_TRY_ASSIGN(Writer w, Writer::with_capacity(size));
  write_state(w);
  return std::move(w).finish();
}

Result<MieCylResidual> MieCylResidual::read_state(Reader& r) {
  // The count n takes these first 8 bytes.
  if (r.remaining() < 8) return quorix_core::saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t n, r.usize());
  std::uint64_t body = 0;
  // With n read, 1304 n + 104 bytes must remain (1408 for n = 1), so the vectors are sized only
  // for a count the input can hold.
  if (n == 0 || __builtin_mul_overflow(n, saved::kBytesPerRadius, &body) ||
      __builtin_add_overflow(body, saved::kFixedBytes - 8, &body) || r.remaining() < body)
    return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t m_field, r.usize());
  if (m_field > 256) return saved::invalid();

  MieCylResidual out;
  out.m = static_cast<std::int32_t>(m_field) - 128;
  QX_TRY_ASSIGN(out.kz, r.f64());
  QX_TRY_ASSIGN(out.k0, r.f64());
  out.radii.resize(n);
  // n radii bound n + 1 materials and n interfaces.
  out.materials.resize(n + 1);
  out.boundaries.resize(n);
  for (double& x : out.radii) {
    QX_TRY_ASSIGN(x, r.f64());
  }
  QX_TRY(saved_values::read_materials(r, out.materials));
  for (std::size_t i = 0; i < n; ++i) {
    Boundary& b = out.boundaries[i];
    // Only the first interface's inner side is the core, stored in the shorter 208-byte form.
    QX_TRY_ASSIGN(b.inner, Side::read_state(r, i == 0));
    QX_TRY_ASSIGN(b.outer, Side::read_state(r, false));
    QX_TRY(saved_values::read(r, b.inverse.v));
    QX_TRY(saved_values::read(r, b.transfer.v));
    QX_TRY(saved_values::read(r, b.before.v));
  }
  QX_TRY(saved_values::read(r, out.a_inverse.v));
  QX_TRY(saved_values::read(r, out.block.v));
  return out;
}

Result<MieCylResidual> MieCylResidual::from_state(quorix_core::saved::ByteView bytes) {
  Reader r(bytes);
  QX_TRY_ASSIGN(MieCylResidual out, read_state(r));
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::coeffs::mie_cyl
