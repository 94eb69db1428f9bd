// Saved state of a spherical expansion:
//   destination basis block (17-byte mode records), source basis block,
//   ks[0], ks[1] (real, imaginary f64 each), singular (u8), helicity (u8).
// (17 D + 24 P + 16) + (17 S + 24 Q + 16) + 34 bytes; blocks and plans are
// rebuilt on reading.
#include "core/saved/basis.hpp"
#include "core/sw/expansion/expansion.hpp"

namespace quorix_core::sw::expansion {
namespace {
constexpr std::uint64_t kTail = 34;  // ks, singular, helicity
}  // namespace

Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t d, std::uint64_t p, std::uint64_t s,
                                                    std::uint64_t q) {
  return saved::basis_pair_size(d, p, s, q, saved::kSphericalRecordSize, kTail);
}

void ExpansionResidual::write_state(saved::Writer& w) const {
  saved::write_expansion_head(w, destination, source, ks, singular);
  w.flag(helicity);
}

Result<saved::Bytes> ExpansionResidual::save_state() const {
  return saved::save_exact(state_size(destination.modes.size(), destination.positions.size(), source.modes.size(),
                                      source.positions.size()),
                           [&](saved::Writer& w) { write_state(w); });
}

Result<ExpansionResidual> ExpansionResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kSphericalRecordSize, kTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(auto head, saved::read_expansion_head<Mode>(r));
  QX_TRY_ASSIGN(const std::uint8_t helicity, r.byte());
  if (helicity > 1) return saved::invalid();
  QX_TRY(std::move(r).finish());
  return prepare(std::move(head.destination), std::move(head.source), head.ks, helicity == 1, head.singular);
}

}  // namespace quorix_core::sw::expansion
