// Saved states of the spherical lattice expansions; only the inputs are
// stored, the blocks and plans are rebuilt on reading.
//   lattice form: destination and source basis blocks (17-byte mode records),
//     k0, k1, eta (complex), helicity (u8), the saved lattice (474 bytes);
//   table form: the two basis blocks, helicity (u8), Pd, Ps, C, H (u64).
#include "core/numerics/complex.hpp"
#include "core/saved/basis.hpp"
#include "core/sw/expansion/lattice.hpp"

namespace quorix_core::sw::expansion {


namespace {

// Reads one byte as a boolean and rejects any value other than 0 or 1, so a corrupted helicity
// byte fails the read instead of being taken as true.
Result<bool> read_flag(saved::Reader& r) {
  QX_TRY_ASSIGN(const std::uint8_t b, r.byte());
  if (b > 1) return saved::invalid();
  return b == 1;
}

// Expected byte count of a saved state: both bases' mode and position counts at the spherical
// record size, plus the form's fixed tail; the Result lets basis_pair_size report a count it
// cannot represent.
Result<std::uint64_t> size_of(const SwBasis& d, const SwBasis& s, std::uint64_t tail) {
  return saved::basis_pair_size(d.modes.size(), d.positions.size(), s.modes.size(), s.positions.size(),
                                saved::kSphericalRecordSize, tail);
}

}  // namespace

Result<saved::Bytes> LatticeExpansionResidual::save_state() const {
  // save_exact gets the precomputed size, so the writes below must produce exactly that many
  // bytes, in the same order from_state reads them.
  return saved::save_exact(size_of(destination, source, kStateTail), [&](saved::Writer& w) {
    saved::write_sw_basis(w, destination);
    saved::write_sw_basis(w, source);
    w.complex(ks[0]);
    w.complex(ks[1]);
    w.complex(eta);
    w.flag(helicity);
    // The lattice writes its own state last, after the fixed-size scalars, and
    // BlochLattice::read_state reads it back at the same point.
    lattice.write_state(w);
  });
}

Result<LatticeExpansionResidual> LatticeExpansionResidual::from_state(saved::ByteView bytes) {
  // The length check runs before any parsing, so a buffer of the wrong size for its declared bases
  // is rejected without decoding them.
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kSphericalRecordSize, kStateTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(SwBasis destination, saved::read_sw_basis(r));
  QX_TRY_ASSIGN(SwBasis source, saved::read_sw_basis(r));
  Wavenumbers ks;
  QX_TRY_ASSIGN(ks[0], r.complex());
  QX_TRY_ASSIGN(ks[1], r.complex());
  QX_TRY_ASSIGN(const cplx eta, r.complex());
  QX_TRY_ASSIGN(const bool helicity, read_flag(r));
  QX_TRY_ASSIGN(auto lattice, lattice::cell::BlochLattice::read_state(r));
  QX_TRY(std::move(r).finish());
  // Values are checked only after the whole buffer is read; eta is tested on its own because
  // validate_expansion does not take it.
  QX_TRY(validate_expansion(destination, source, ks, helicity));
  if (!numerics::is_finite(eta)) return saved::invalid();
  // Blocks and plans are not stored but rebuilt from the decoded bases; the last argument is false
  // here and true in the table form.
  QX_TRY_ASSIGN(auto b, expansion::blocks(destination, source, helicity, false));
  return LatticeExpansionResidual{std::move(lattice), std::move(destination), std::move(source), std::move(b), ks,
                                  eta, helicity, {}};
}

Result<saved::Bytes> LatticeExpansionFromTableResidual::save_state() const {
  return saved::save_exact(size_of(destination, source, kStateTail), [&](saved::Writer& w) {
    saved::write_sw_basis(w, destination);
    saved::write_sw_basis(w, source);
    w.flag(helicity);
    w.usize(destination_positions);
    w.usize(source_positions);
    w.usize(channels);
    w.usize(harmonics);
  });
}

Result<LatticeExpansionFromTableResidual> LatticeExpansionFromTableResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kSphericalRecordSize, kStateTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(SwBasis destination, saved::read_sw_basis(r));
  QX_TRY_ASSIGN(SwBasis source, saved::read_sw_basis(r));
  QX_TRY_ASSIGN(const bool helicity, read_flag(r));
  QX_TRY_ASSIGN(const std::uint64_t pd, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t ps, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t c, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t h, r.usize());
  QX_TRY(std::move(r).finish());
  // H is recomputed from the bases' largest degrees and the saved H must agree, so a state cannot
  // describe a table layout the bases don't produce; for largest degrees 2 and 3, H = (2 + 3 +
  // 1)^2 = 36.
  const std::int32_t expected = table_harmonics(destination, source);
  // These are the same rules lattice_expansion_from_table enforces at construction: the position
  // counts must match, and two channels are allowed only with helicity.
  if (pd != destination.positions.size() || ps != source.positions.size() || (c != 1 && c != 2) ||
      (c == 2 && !helicity) || expected < 0 || h != static_cast<std::uint64_t>(expected)) {
    return saved::invalid();
  }
  // The blocks get table plans, as on construction, so apply_table works on the restored residual.
  QX_TRY_ASSIGN(auto b, expansion::blocks(destination, source, helicity, true));
  const std::uint64_t nd = destination.modes.size(), ns = source.modes.size();
  return LatticeExpansionFromTableResidual{std::move(destination), std::move(source), std::move(b), pd, ps, c, h,
                                           nd, ns, helicity};
}

}  // namespace quorix_core::sw::expansion
