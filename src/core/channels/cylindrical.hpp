// One direction of one diffraction channel of a chain of cylinders (axes along
// z, period P along x), and its coupling with one cylindrical multipole.
//
// The channel is the plane wave (kx, s, kz) with s = +ky (up, towards +y) or
// -ky (down), kappa = sqrt(k^2 - kz^2) and ky = sqrt(kappa^2 - kx^2) the
// passive roots of the medium: Im > 0, or real with the sign of Re k (negative
// in a lossless medium with Re k < 0, as the cylindrical waves take kappa).
// For a mode (kz, m, p) at r:
//   expand  = ((s + i kx) / kappa)^m e^{i k.r}              (= i^m e^{-im phi} e^{i k.r})
//   radiate = 2 ((s - i kx) / kappa)^m / (e^{i k.r} ky P)   (chain of singular waves)
// and both are 0 unless the mode's polarisation and axial wavenumber match.
//
// T is a complex number (values) or Jet<6> (directions x, y, z of the mode's
// position, k, kx, P); kz is never a direction.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/basis/basis.hpp"
#include "core/channels/scalar.hpp"
#include "core/channels/spherical.hpp"
#include "core/channels/validate.hpp"
#include "core/result.hpp"

namespace quorix_core::channels {

inline constexpr std::size_t kCylindricalDirections = 6;

// Relative tolerance 2^-48 of the axial-wavenumber match of mode and channel.
inline constexpr double kAxialMatch = 3.552713678800501e-15;

template <class T>
struct CylindricalChannel {
  T kx;
  T s;      // directed transverse wavenumber: ky up, -ky down
  T kz;     // axial component, constant
  T kappa;  // wavenumber perpendicular to the axes
  T ky;     // on its branch, shared by both directions
  T period;

  static Result<CylindricalChannel> create(Direction direction, bool hold_q, std::complex<double> k, double kz,
                                           double kx, double period) {
    using namespace scalar;
    CylindricalChannel ch;
    const T kk = input<T>(k, 3);
    ch.kz = constant<T>({kz, 0.0});
    ch.kx = hold_q ? constant<T>({kx, 0.0}) : input<T>(kx, 4);
    ch.period = input<T>(period, 5);
    const T radial = times(kk, kk) - times(ch.kz, ch.kz);
    const T kappa = root(radial);
    const T ky = root(radial - times(ch.kx, ch.kx));
    if (numerics::is_zero(value_of(kappa)) || numerics::is_zero(value_of(ky))) {
      return Error::invalid_input(kCylindricalThreshold);
    }
    ch.kappa = numerics::passive_root(k, kappa);
    ch.ky = numerics::passive_root(k, ky);
    ch.s = direction == Direction::Up ? ch.ky : -ch.ky;
    return ch;
  }

  std::pair<T, T> entry(const cw::Mode& mode, std::uint8_t pol, const basis::Position& position) const {
    using namespace scalar;
    const T zero = constant<T>({0.0, 0.0});
    const cplx kzv = value_of(kz);
    if (mode.pol != pol || kzv.imag() != 0.0 ||
        std::fabs(mode.kz - kzv.real()) > kAxialMatch * std::fmax(std::fabs(mode.kz), std::fabs(kzv.real()))) {
      return {zero, zero};
    }
    const T phase = times(kx, input<T>(position[0], 0)) + times(s, input<T>(position[1], 1)) +
                    times(kz, input<T>(position[2], 2));
    const T wave = exponential(times_i(phase));
    T up, down;
    if (!numerics::is_zero(value_of(kappa))) {
      if (mode.m == 0) {
        up = down = constant<T>({1.0, 0.0});
      } else {
        up = power(divide(s + times_i(kx), kappa), mode.m);
        down = power(divide(s - times_i(kx), kappa), mode.m);
      }
    } else {
      up = constant<T>(i_power(mode.m));
      down = constant<T>(minus_i_power(mode.m));
    }
    const T expand = times(up, wave);
    const T radiate = divide(scaled(down, 2.0), times(times(wave, ky), period));
    return {expand, radiate};
  }

};

}  // namespace quorix_core::channels
