// Saved state of a cylindrical-to-spherical conversion:
//   spherical destination block (17-byte mode records), cylindrical source
//   block (21-byte records), ks[0], ks[1] (real, imaginary f64 each),
//   helicity (u8): 65 + 17 n_sw + 21 n_cw + 24 (p_sw + p_cw) bytes.
#include "core/cw/to_sw.hpp"
#include "core/saved/basis.hpp"

namespace quorix_core::cw::to_sw {
namespace {
constexpr std::uint64_t kTail = 33;  // ks, helicity
}  // namespace

Result<std::uint64_t> ToSwResidual::state_size(std::uint64_t n_sw, std::uint64_t p_sw, std::uint64_t n_cw,
                                               std::uint64_t p_cw) {
  return saved::basis_pair_size(n_sw, p_sw, saved::kSphericalRecordSize, n_cw, p_cw, saved::kCylindricalRecordSize,
                                kTail);
}

Result<saved::Bytes> ToSwResidual::save_state() const {
  return saved::save_exact(
      state_size(destination.modes.size(), destination.positions.size(), source.modes.size(), source.positions.size()),
      [&](saved::Writer& w) {
        saved::write_sw_basis(w, destination);
        saved::write_cw_basis(w, source);
        for (const cplx& k : ks) {
          w.f64(k.real());
          w.f64(k.imag());
        }
        w.flag(helicity);
      });
}

Result<ToSwResidual> ToSwResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kSphericalRecordSize, saved::kCylindricalRecordSize, kTail));
  saved::Reader r(bytes);
  ToSwResidual out;
  QX_TRY_ASSIGN(out.destination, saved::read_sw_basis(r));
  QX_TRY_ASSIGN(out.source, saved::read_cw_basis(r));
  QX_TRY_ASSIGN(out.ks[0], r.complex());
  QX_TRY_ASSIGN(out.ks[1], r.complex());
  QX_TRY_ASSIGN(const std::uint8_t h, r.byte());
  if (h > 1) return saved::invalid();
  out.helicity = h == 1;
  QX_TRY(std::move(r).finish());
  QX_TRY(basis::validate_wavenumbers(out.ks, out.helicity, false));
  return out;
}

}  // namespace quorix_core::cw::to_sw
