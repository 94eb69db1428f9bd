// The 474-byte block of a Bloch lattice, little-endian, no padding:
//   0  d (u64)            8  lattice (9 f64)     80  reciprocal (9 f64)
// 152  bloch (3 f64)    176  volume (f64)
// 184  flag, matrix (9 f64), inverse transpose (9 f64) of the lattice reduction
// 329  the same for the reciprocal reduction
// An absent reduction is a 0 flag and 144 zero bytes.
#include "core/lattice/saved.hpp"

#include "core/lattice/cell.hpp"

namespace quorix_core::lattice {

namespace saved {

Error invalid() { return Error::invalid_input(kInvalidGeometry); }

}  // namespace saved

namespace cell {

namespace {

using quorix_core::saved::Reader;
using quorix_core::saved::Writer;

void write_matrix(Writer& out, const Matrix3& m) {
  for (const auto& row : m)
    for (double x : row) out.f64(x);
}

Status read_matrix(Reader& in, Matrix3& m) {
  for (auto& row : m)
    for (double& x : row) {
      QX_TRY_ASSIGN(x, quorix_core::saved::read_f64(in));
    }
  return {};
}

void write_reduction(Writer& out, const std::optional<Reduction>& r) {
  out.flag(r.has_value());
  const Reduction stored = r.value_or(Reduction{});
  write_matrix(out, stored.matrix);
  write_matrix(out, stored.inverse_transpose);
}

Result<std::optional<Reduction>> read_reduction(Reader& in) {
  QX_TRY_ASSIGN(const std::uint8_t flag, in.byte());
  if (flag > 1) return saved::invalid();
  Reduction r;
  QX_TRY(read_matrix(in, r.matrix));
  QX_TRY(read_matrix(in, r.inverse_transpose));
  if (flag == 0) return std::optional<Reduction>{};
  return std::optional<Reduction>{r};
}

}  // namespace

void BlochLattice::write_state(Writer& out) const {
  out.usize(dim);
  write_matrix(out, lattice);
  write_matrix(out, reciprocal);
  for (double x : bloch) out.f64(x);
  out.f64(volume);
  write_reduction(out, lattice_reduction);
  write_reduction(out, reciprocal_reduction);
}

Result<BlochLattice> BlochLattice::read_state(Reader& in) {
  BlochLattice out;
  QX_TRY_ASSIGN(out.dim, in.usize());
  if (out.dim < 1 || out.dim > 3) return saved::invalid();
  QX_TRY(read_matrix(in, out.lattice));
  QX_TRY(read_matrix(in, out.reciprocal));
  for (double& x : out.bloch) {
    QX_TRY_ASSIGN(x, quorix_core::saved::read_f64(in));
  }
  QX_TRY_ASSIGN(out.volume, quorix_core::saved::read_f64(in));
  if (!(out.volume > 0.0)) return saved::invalid();
  QX_TRY_ASSIGN(out.lattice_reduction, read_reduction(in));
  QX_TRY_ASSIGN(out.reciprocal_reduction, read_reduction(in));
  return out;
}

}  // namespace cell
}  // namespace quorix_core::lattice
