// Saved state of a cylindrical expansion:
//   destination basis block (21-byte mode records), source basis block,
//   ks[0], ks[1] (real, imaginary f64 each), singular (u8).
// 65 + 21 (nd + ns) + 24 (pd + ps) bytes; the couplings are rebuilt on reading.
#include "core/cw/expansion.hpp"
#include "core/saved/basis.hpp"

namespace quorix_core::cw::expansion {
namespace {
constexpr std::uint64_t kTail = 33;  // ks, singular
}  // namespace

Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t ns,
                                                    std::uint64_t ps) {
  return saved::basis_pair_size(nd, pd, ns, ps, saved::kCylindricalRecordSize, kTail);
}

void ExpansionResidual::write_state(saved::Writer& w) const {
  saved::write_cw_basis(w, destination);
  saved::write_cw_basis(w, source);
  w.complex(ks[0]);
  w.complex(ks[1]);
  w.flag(singular);
}

Result<saved::Bytes> ExpansionResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(destination.modes.size(), destination.positions.size(),
                                                     source.modes.size(), source.positions.size()));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  write_state(w);
  return std::move(w).finish();
}

Result<ExpansionResidual> ExpansionResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kCylindricalRecordSize, kTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(CwBasis destination, saved::read_cw_basis(r));
  QX_TRY_ASSIGN(CwBasis source, saved::read_cw_basis(r));
  Wavenumbers ks;
  QX_TRY_ASSIGN(ks[0], r.complex());
  QX_TRY_ASSIGN(ks[1], r.complex());
  QX_TRY_ASSIGN(const bool singular, saved::read_radial(r));
  QX_TRY(std::move(r).finish());
  return prepare(std::move(destination), std::move(source), ks, singular);
}

}  // namespace quorix_core::cw::expansion
