/*
 * Writes and reads the fixed byte layout of a Mie residual. `save_state` sizes a writer with
 * `state_size` before `write_state` appends the fields. `read_state` checks the count and the
 * bytes left, sizes the vectors, then reads the fields in exactly the order `write_state` wrote
 * them. Any change to one order must be made to the other. `from_state` wraps `read_state` for a
 * whole buffer.
 */
#include "core/coeffs/mie/saved.hpp"

#include "core/coeffs/mie/mie.hpp"
#include "core/coeffs/saved_values.hpp"

namespace quorix_core::coeffs::mie {

namespace saved {

Error invalid() { return Error::invalid_input("invalid Mie derivative state"); }

Result<std::uint64_t> state_size(std::uint64_t interfaces) {
  std::uint64_t bytes = 0;
  // Zero interfaces are rejected, as is any size that wraps a 64-bit count; for example b = 2
  // gives 184 + 2096 = 2280 bytes.
  if (interfaces == 0 || __builtin_mul_overflow(interfaces, kBytesPerInterface, &bytes) ||
      __builtin_add_overflow(bytes, kFixedBytes, &bytes))
    return invalid();
  return bytes;
}

}  // namespace saved

namespace {

using quorix_core::saved::Reader;
using quorix_core::saved::Writer;

void write_riccati(Writer& w, const Riccati& r) {
  for (const cplx& z : {r.j, r.jd, r.h, r.hd, r.j_z, r.jd_z, r.h_z, r.hd_z}) w.complex(z);
}

Status read_riccati(Reader& r, Riccati& out) {
  for (cplx* z : {&out.j, &out.jd, &out.h, &out.hd, &out.j_z, &out.jd_z, &out.h_z, &out.hd_z}) {
    QX_TRY_ASSIGN(*z, r.complex());
  }
  return {};
}

}  // namespace

void MieResidual::write_state(Writer& w) const {
  w.usize(sizes.size());
  for (double x : sizes) w.f64(x);
  saved_values::write_materials(w, materials);
  for (const Boundary& b : boundaries) {
    saved_values::write(w, b.arguments);
    saved_values::write(w, b.impedances);
    for (const Riccati& r : b.riccati) write_riccati(w, r);
    saved_values::write(w, b.matrix.v);
    saved_values::write(w, b.before.v);
  }
  saved_values::write(w, inverse.v);
  saved_values::write(w, block.v);
}

Result<quorix_core::saved::Bytes> MieResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, saved::state_size(sizes.size()));
  QX_TRY_ASSIGN(Writer w, Writer::with_capacity(size));
  write_state(w);
  return std::move(w).finish();
}

Result<MieResidual> MieResidual::read_state(Reader& r) {
  // The 8-byte interface count must be present before it is read.
  if (r.remaining() < 8) return quorix_core::saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t b, r.usize());
  std::uint64_t body = 0;
  // The body is the total less the 8 count bytes already consumed. It is checked against the bytes
  // left before any vector is sized, so a corrupt count cannot size vectors beyond the data
  // present.
  if (b == 0 || __builtin_mul_overflow(b, saved::kBytesPerInterface, &body) ||
      __builtin_add_overflow(body, saved::kFixedBytes - 8, &body) || r.remaining() < body)
    return saved::invalid();

  MieResidual out;
  out.sizes.resize(b);
  // One more material than interfaces: the core plus each layer outside an interface.
  out.materials.resize(b + 1);
  out.boundaries.resize(b);
  for (double& x : out.sizes) {
    QX_TRY_ASSIGN(x, r.f64());
  }
  QX_TRY(saved_values::read_materials(r, out.materials));
  for (Boundary& bd : out.boundaries) {
    QX_TRY(saved_values::read(r, bd.arguments));
    QX_TRY(saved_values::read(r, bd.impedances));
    for (Riccati& rc : bd.riccati) QX_TRY(read_riccati(r, rc));
    QX_TRY(saved_values::read(r, bd.matrix.v));
    QX_TRY(saved_values::read(r, bd.before.v));
  }
  QX_TRY(saved_values::read(r, out.inverse.v));
  QX_TRY(saved_values::read(r, out.block.v));
  return out;
}

Result<MieResidual> MieResidual::from_state(quorix_core::saved::ByteView bytes) {
  Reader r(bytes);
  QX_TRY_ASSIGN(MieResidual out, read_state(r));
  // The reader's `finish` status is returned instead of the residual if it reports an error.
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::coeffs::mie
