/*
 * Computes one radiate coefficient of a periodic array whose multipole sits at the origin, for a
 * plane wave given by its full wave vector. After checking the inputs, each function builds a
 * value-form channel and returns the second part of entry, rejecting non-finite results. The
 * sphere version derives the direction and the medium wavenumber from k and lets create compute
 * the rest. The cylinder version fills the channel record directly from the given components.
 */
#include "core/channels/kernels.hpp"

#include <cmath>

#include "core/channels/cylindrical.hpp"
#include "core/channels/spherical.hpp"

namespace quorix_core::channels {

namespace {

using numerics::cplx;

constexpr basis::Position kOrigin{0.0, 0.0, 0.0};

bool finite(const WaveVector& k) noexcept {
  for (const cplx& c : k) {
    if (!numerics::is_finite(c)) return false;
  }
  return true;
}

Result<cplx> finite_result(cplx v) {
  if (!numerics::is_finite(v)) return Error::non_finite("non-finite plane radiation coefficient");
  return v;
}

}  // namespace

Result<cplx> sw_periodic_to_pw(const sw::Mode& mode, const WaveVector& k, std::uint8_t pol, bool helicity,
                               double area) {
  if (!sw::is_valid(mode)) return Error::invalid_input("invalid spherical mode");
  // The transverse components must be real because the channel takes qx and qy as real inputs.
  if (pol > 1 || !finite(k) || k[0].imag() != 0.0 || k[1].imag() != 0.0 || !std::isfinite(area) || area == 0.0) {
    return Error::invalid_input(
        "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required");
  }
  const cplx kz = k[2];
  // kz = -2 gives down, while kz = 0 gives up and then fails in create because the recomputed
  // axial wavenumber is zero.
  const bool down = kz.imag() < 0.0 || (kz.imag() == 0.0 && kz.real() < 0.0);
  const cplx wavenumber =
      numerics::complex_sqrt(numerics::mul(k[0], k[0]) + numerics::mul(k[1], k[1]) + numerics::mul(kz, kz));
  QX_TRY_ASSIGN(const auto channel,
                SphericalChannel<cplx>::create(down ? Direction::Down : Direction::Up, true, wavenumber,
                                               k[0].real(), k[1].real(), std::fabs(area)));
  // At the origin the phase is zero and the wave factor is 1.
  return finite_result(channel.entry(mode, pol, kOrigin, helicity).second);
}

Result<cplx> cw_periodic_to_pw(const cw::Mode& mode, const WaveVector& k, std::uint8_t pol, double area) {
  if (!cw::is_valid(mode)) return Error::invalid_input("require finite kz, |m| <= 128 and polarization 0 or 1");
  if (pol > 1 || !finite(k) || k[0].imag() != 0.0 || k[2].imag() != 0.0 || !std::isfinite(area) || area == 0.0) {
    return Error::invalid_input("finite vector with real kx/kz, polarization 0/1 and nonzero period required");
  }
  // Matching here uses exact equality on kz, so a mismatch returns 0 before the
  // diffraction-threshold check.
  if (mode.pol != pol || mode.kz != k[2].real()) return cplx{0.0, 0.0};
  const cplx ky = k[1];
  // A zero ky would make entry divide by zero in the radiate coefficient.
  if (numerics::is_zero(ky)) return Error::invalid_input("plane channel is at a diffraction threshold");
  CylindricalChannel<cplx> channel;
  channel.kx = {k[0].real(), 0.0};
  channel.s = ky;
  channel.kz = {k[2].real(), 0.0};
  // kappa is computed from the given ky and kx, not from a medium wavenumber.
  channel.kappa = numerics::complex_sqrt(numerics::mul(channel.kx, channel.kx) + numerics::mul(ky, ky));
  // ky is moved to the upper half-plane or the non-negative real axis while s keeps the given
  // sign. For ky = -3, s = -3 (down) and channel.ky = 3, which entry divides by.
  channel.ky = ky.imag() < 0.0 || (ky.imag() == 0.0 && ky.real() < 0.0) ? -ky : ky;
  // The period is |area|, so the sign of area is ignored.
  channel.period = {std::fabs(area), 0.0};
  return finite_result(channel.entry(mode, pol, kOrigin).second);
}

}  // namespace quorix_core::channels
