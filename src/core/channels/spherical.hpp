// One direction of one diffraction channel of a sphere lattice in the xy
// plane (unit-cell area A), and its coupling with one spherical multipole.
//
// The channel is the plane wave with transverse components (qx, qy) and axial
// component s = +kz (up) or -kz (down), kz = sqrt(k^2 - qx^2 - qy^2) the
// passive root of the medium: Im kz > 0 (evanescent) or kz real with the sign
// of Re k (propagating; kz < 0 in a lossless medium with Re k < 0). For a mode (l, m, p) at r:
//   expand  = 2 N i^l e^{-im phi} F(theta) e^{i k.r}        (plane wave in regular waves)
//   radiate = N (-i)^l e^{im phi} F(theta) / (e^{i k.r} k A kz)  (lattice of singular waves
//                                                           into the plane wave)
// with N = sqrt((2l + 1) pi / (l (l + 1))) sqrt((l - m)! / (l + m)!) and F the
// polarised angular factor tau +- pi (helicity) or tau / pi (parity).
//
// T is a complex number (values) or Jet<7> (directions x, y, z of the mode's
// position, k, qx, qy, A). Branch and sign choices are made on the values and
// applied to the whole jet.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/basis/basis.hpp"
#include "core/channels/scalar.hpp"
#include "core/channels/validate.hpp"
#include "core/result.hpp"
#include "core/special/factorial.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::channels {

inline constexpr std::size_t kSphericalDirections = 7;

enum class Direction : bool { Up = false, Down = true };

template <class T>
struct SphericalChannel {
  T qx, qy;
  T s;       // directed axial wavenumber: kz up, -kz down
  T khat;    // sqrt(k^2) with non-negative real part
  T kz;      // axial wavenumber on its branch, shared by both directions
  T sin_theta, cos_theta;
  T azimuth;  // e^{i phi}
  T area;

  static constexpr bool kJet = !std::is_same_v<T, numerics::cplx>;

  // The value form ignores hold_q (there are no q derivatives) and takes phi
  // = 0 at normal incidence; the jet form seeds q unless hold_q and refuses
  // normal incidence unless hold_q.
  static Result<SphericalChannel> create(Direction direction, bool hold_q, std::complex<double> k, double qx,
                                         double qy, double area) {
    using namespace scalar;
    SphericalChannel ch;
    const T kk = input<T>(k, 3);
    ch.qx = hold_q ? constant<T>({qx, 0.0}) : input<T>(qx, 4);
    ch.qy = hold_q ? constant<T>({qy, 0.0}) : input<T>(qy, 5);
    ch.area = input<T>(area, 6);
    const T k2 = times(kk, kk);
    ch.khat = root(k2);
    const T kz = root(k2 - times(ch.qx, ch.qx) - times(ch.qy, ch.qy));
    if (numerics::is_zero(value_of(kz))) return Error::invalid_input(kSphericalThreshold);
    ch.kz = numerics::passive_root(k, kz);
    ch.s = direction == Direction::Up ? ch.kz : -ch.kz;
    ch.cos_theta = divide(ch.s, ch.khat);
    const double rho = std::fmax(std::fabs(qx), std::fabs(qy));
    if (rho != 0.0) {
      const cplx scale{rho, 0.0};
      const T ux = divide(ch.qx, constant<T>(scale)), uy = divide(ch.qy, constant<T>(scale));
      const T q = times(constant<T>(scale), root(times(ux, ux) + times(uy, uy)));
      ch.sin_theta = divide(q, ch.khat);
      ch.azimuth = divide(ch.qx + times_i(ch.qy), q);
    } else {
      if (kJet && !hold_q) return Error::invalid_input(kNormalIncidence);
      ch.sin_theta = constant<T>({0.0, 0.0});
      ch.azimuth = constant<T>({1.0, 0.0});
    }
    if (value_of(ch.sin_theta).real() < 0.0) ch.sin_theta = -ch.sin_theta;
    return ch;
  }

  // (expand, radiate) of the mode at `position` for the channel's plane-wave
  // polarisation `pol`. Never fails; overflow shows as non-finite parts.
  std::pair<T, T> entry(const sw::Mode& mode, std::uint8_t pol, const basis::Position& position,
                        bool helicity) const {
    using namespace scalar;
    const T zero = constant<T>({0.0, 0.0});
    if (helicity && mode.pol != pol) return {zero, zero};
    const auto l = static_cast<std::int32_t>(mode.l);
    namespace legendre = special::legendre;
    bool outside;
    const T f =
        legendre::polarized_angular_factor(l, mode.m, cos_theta, sin_theta, {mode.pol, pol}, helicity, &outside);
    const auto scaled_f = [&] {
      return legendre::polarized_angular_scaled(l, mode.m, cos_theta, sin_theta, {mode.pol, pol}, helicity);
    };
    const double ld = l;
    const double norm = std::sqrt((2.0 * ld + 1.0) * M_PI / (ld * (ld + 1.0))) *
                        special::factorial_ratio_sqrt(l, mode.m);
    const T phase = times(qx, input<T>(position[0], 0)) + times(qy, input<T>(position[1], 1)) +
                    times(s, input<T>(position[2], 2));
    const T wave = exponential(times_i(phase));
    const T to_expand = times(constant<T>(scaled(i_power(l), 2.0 * norm)), power(azimuth, -mode.m));
    const T expand = times(legendre::times_angular(to_expand, f, outside, scaled_f), wave);
    const T to_radiate = times(constant<T>(scaled(minus_i_power(l), norm)), power(azimuth, mode.m));
    const T numerator = legendre::times_angular(to_radiate, f, outside, scaled_f);
    const T radiate = divide(numerator, times(times(times(wave, khat), area), kz));
    return {expand, radiate};
  }
};

}  // namespace quorix_core::channels
