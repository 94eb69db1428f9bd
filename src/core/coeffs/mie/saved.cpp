#include "core/coeffs/mie/saved.hpp"

#include "core/coeffs/mie/mie.hpp"

namespace quorix_core::coeffs::mie {

namespace saved {

Error invalid() { return Error::invalid_input("invalid Mie derivative state"); }

Result<std::uint64_t> state_size(std::uint64_t interfaces) {
  std::uint64_t bytes = 0;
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

template <std::size_t N>
void write_all(Writer& w, const std::array<cplx, N>& values) {
  for (const cplx& z : values) w.complex(z);
}

// Every read below has its bytes: the length was checked against the count.
template <std::size_t N>
Status read_all(Reader& r, std::array<cplx, N>& values) {
  for (cplx& z : values) {
    QX_TRY_ASSIGN(z, r.complex());
  }
  return {};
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
  for (const Material& m : materials) {
    w.complex(m.epsilon);
    w.complex(m.mu);
    w.complex(m.kappa);
  }
  for (const Boundary& b : boundaries) {
    write_all(w, b.arguments);
    write_all(w, b.impedances);
    for (const Riccati& r : b.riccati) write_riccati(w, r);
    write_all(w, b.matrix.v);
    write_all(w, b.before.v);
  }
  write_all(w, inverse.v);
  write_all(w, block.v);
}

Result<quorix_core::saved::Bytes> MieResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, saved::state_size(sizes.size()));
  QX_TRY_ASSIGN(Writer w, Writer::with_capacity(size));
  write_state(w);
  return std::move(w).finish();
}

Result<MieResidual> MieResidual::read_state(Reader& r) {
  if (r.remaining() < 8) return quorix_core::saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t b, r.usize());
  std::uint64_t body = 0;
  if (b == 0 || __builtin_mul_overflow(b, saved::kBytesPerInterface, &body) ||
      __builtin_add_overflow(body, saved::kFixedBytes - 8, &body) || r.remaining() < body)
    return saved::invalid();

  MieResidual out;
  out.sizes.resize(b);
  out.materials.resize(b + 1);
  out.boundaries.resize(b);
  for (double& x : out.sizes) {
    QX_TRY_ASSIGN(x, r.f64());
  }
  for (Material& m : out.materials) {
    for (cplx* z : {&m.epsilon, &m.mu, &m.kappa}) {
      QX_TRY_ASSIGN(*z, r.complex());
    }
  }
  for (Boundary& bd : out.boundaries) {
    QX_TRY(read_all(r, bd.arguments));
    QX_TRY(read_all(r, bd.impedances));
    for (Riccati& rc : bd.riccati) QX_TRY(read_riccati(r, rc));
    QX_TRY(read_all(r, bd.matrix.v));
    QX_TRY(read_all(r, bd.before.v));
  }
  QX_TRY(read_all(r, out.inverse.v));
  QX_TRY(read_all(r, out.block.v));
  return out;
}

Result<MieResidual> MieResidual::from_state(quorix_core::saved::ByteView bytes) {
  Reader r(bytes);
  QX_TRY_ASSIGN(MieResidual out, read_state(r));
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::coeffs::mie
