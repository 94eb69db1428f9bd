// Saved state of a periodic spherical-to-cylindrical conversion:
//   cylindrical destination block (21-byte mode records), spherical source
//   block (17-byte records), ks[0], ks[1] (real, imaginary f64 each), the
//   period (f64), helicity (u8): 73 + 21 n_cw + 17 n_sw + 24 (p_cw + p_sw) bytes.
#include "core/saved/basis.hpp"
#include "core/sw/periodic_to_cw.hpp"

namespace quorix_core::sw::periodic_to_cw {
namespace {
constexpr std::uint64_t kTail = 41;  // ks, period, helicity
}  // namespace

Result<std::uint64_t> PeriodicToCwResidual::state_size(std::uint64_t n_cw, std::uint64_t p_cw, std::uint64_t n_sw,
                                                       std::uint64_t p_sw) {
  return saved::basis_pair_size(n_cw, p_cw, saved::kCylindricalRecordSize, n_sw, p_sw, saved::kSphericalRecordSize,
                                kTail);
}

Result<saved::Bytes> PeriodicToCwResidual::save_state() const {
  return saved::save_exact(
      state_size(destination.modes.size(), destination.positions.size(), source.modes.size(), source.positions.size()),
      [&](saved::Writer& w) {
        saved::write_cw_basis(w, destination);
        saved::write_sw_basis(w, source);
        for (const cplx& k : ks) {
          w.f64(k.real());
          w.f64(k.imag());
        }
        w.f64(period);
        w.flag(helicity);
      });
}

Result<PeriodicToCwResidual> PeriodicToCwResidual::from_state(saved::ByteView bytes) {
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kCylindricalRecordSize, saved::kSphericalRecordSize, kTail));
  saved::Reader r(bytes);
  PeriodicToCwResidual out;
  QX_TRY_ASSIGN(out.destination, saved::read_cw_basis(r));
  QX_TRY_ASSIGN(out.source, saved::read_sw_basis(r));
  QX_TRY_ASSIGN(out.ks[0], r.complex());
  QX_TRY_ASSIGN(out.ks[1], r.complex());
  QX_TRY_ASSIGN(out.period, r.f64());
  QX_TRY_ASSIGN(const std::uint8_t h, r.byte());
  if (h > 1) return saved::invalid();
  out.helicity = h == 1;
  QX_TRY(std::move(r).finish());
  QX_TRY(basis::validate_wavenumbers(out.ks, out.helicity, false));
  // The test of the matrix itself: a subnormal period would scale to infinity.
  if (!valid_period(out.period)) return saved::invalid();
  return out;
}

}  // namespace quorix_core::sw::periodic_to_cw
