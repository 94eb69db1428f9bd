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
  saved::write_expansion_head(w, destination, source, ks, singular);
}

Result<saved::Bytes> ExpansionResidual::save_state() const {
  return saved::save_exact(state_size(destination.modes.size(), destination.positions.size(), source.modes.size(),
                                      source.positions.size()),
                           [&](saved::Writer& w) { write_state(w); });
}

Result<ExpansionResidual> ExpansionResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kCylindricalRecordSize, kTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(auto head, saved::read_expansion_head<Mode>(r));
  QX_TRY(std::move(r).finish());
  return prepare(std::move(head.destination), std::move(head.source), head.ks, head.singular);
}

}  // namespace quorix_core::cw::expansion
