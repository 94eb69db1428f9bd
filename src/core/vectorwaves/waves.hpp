// The formulas of the vector harmonics and of the spherical and cylindrical
// vector waves, generic over the scalar: complex values for the kernel, jets
// for the derivative passes. Labels and arguments are validated by the
// caller; nothing here tests the finiteness of the result.
//
// Spherical waves (DLMF 10.47, 10.51; z_l = j_l regular, h1_l singular):
//   M = z_l(x) X_lm,   N = ((x z_l)' / x) Y_lm + nl (z_l / x) Z_lm,
// with (x z)'/x = z' + z/x. A regular wave below |x| = 0.5 takes z/x as
// (j_(l-1) + j_(l+1)) / (2l + 1) (DLMF 10.51.1), finite at x = 0.
// Cylindrical waves (Z_m = J_m regular, H1_m singular, E = exp(i (kz z + m phi))):
//   M = (i m Z/x E, -Z' E, 0),  N = (i kz Z' E/k, -kz m Z/x E/k, k_rho Z E/k),
// k_rho = sqrt(k^2 - kz^2); a regular wave below |x| = 0.5 takes m J_m / x as
// (J_(m-1) + J_(m+1)) / 2 (DLMF 10.6.1).
// Radial factors come as values with their derivatives (RadialTriple), so a
// jet argument gets the jets (z; z' dx) and (z'; z'' dx).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/pw/polarization.hpp"
#include "core/result.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/vectorwaves/harmonics.hpp"
#include "core/vectorwaves/kernel.hpp"
#include "core/vectorwaves/scalar.hpp"

namespace quorix_core::vectorwaves::formulas {

using pw::polarization::kHalfRoot2;

template <class S>
using Components = std::array<S, 3>;

// Below this modulus a regular radial factor z/x is taken from the
// neighbouring orders instead of the quotient (strict comparison).
inline constexpr double kSmallArgument = 0.5;

inline bool small_argument(cplx x) noexcept { return std::hypot(x.real(), x.imag()) < kSmallArgument; }

template <class S>
Components<S> zeros_like(const S& like) {
  const S z = scalar::constant_like(like, cplx{});
  return {z, z, z};
}

// (N + s M) / sqrt 2, s = 2 pol - 1, component by component.
template <class S>
Components<S> helicity_wave(const Components<S>& m, const Components<S>& n, std::uint8_t pol) {
  Components<S> out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = scalar::scale(pol == 1 ? n[c] + m[c] : n[c] - m[c], kHalfRoot2);
  return out;
}

// Kinds 0, 1, 2: X = (0, -a, -i b), Y = r_hat x X = (0, i b, -a), Z = (i Y, 0, 0).
template <std::uint8_t Kind, class S>
Components<S> vector_harmonic(const Label& label, const S& theta, const S& phi) {
  const auto h = harmonics(label.l, label.m, Kind != kind::Z, theta, phi);
  Components<S> out = zeros_like(theta);
  if (!h) return out;
  if constexpr (Kind == kind::X) {
    out[1] = -h->a;
    out[2] = scalar::times_minus_i(h->b);
  } else if constexpr (Kind == kind::Y) {
    out[1] = scalar::times_i(h->b);
    out[2] = -h->a;
  } else {
    out[0] = scalar::times_i(h->y);
  }
  return out;
}

template <class S>
Result<Components<S>> spherical_wave(bool singular, const Label& label, const S& x, const S& theta, const S& phi,
                                     bool helicity) {
  using scalar::prod;
  namespace bessel = special::bessel;
  if (label.l == 0) return zeros_like(x);
  const auto h = harmonics(label.l, label.m, true, theta, phi);
  if (!h) return zeros_like(x);
  const cplx xv = scalar::value(x);

  S z;
  bessel::RadialTriple t{};
  const bool m_only = label.pol == 0 && !helicity;
  if constexpr (!scalar::is_jet<S>) {
    if (m_only) {
      QX_TRY_ASSIGN(z, bessel::bessel(singular ? bessel::BesselKind::H1 : bessel::BesselKind::J, true, 0,
                                      static_cast<double>(label.l), xv));
    }
  }
  if (!m_only || scalar::is_jet<S>) {
    QX_TRY_ASSIGN(t, bessel::spherical_radial(label.l, singular, xv));
    z = scalar::lift(x, t.value, t.first);
  }
  // M = z X = (0, -z a, -i z b).
  const Components<S> m{scalar::constant_like(x, cplx{}), -prod(z, h->a), scalar::times_minus_i(prod(z, h->b))};
  if (m_only) return m;

  S q;
  if (!singular && small_argument(xv)) {
    QX_TRY_ASSIGN(const bessel::RadialTriple lo, bessel::spherical_radial(label.l - 1, false, xv));
    QX_TRY_ASSIGN(const bessel::RadialTriple hi, bessel::spherical_radial(label.l + 1, false, xv));
    const double w = 1.0 / (2.0 * label.l + 1.0);
    q = scalar::lift(x, scalar::scale(lo.value + hi.value, w), scalar::scale(lo.first + hi.first, w));
  } else {
    q = scalar::quot(z, x);
  }
  const S r = scalar::lift(x, t.first, t.second) + q;
  const double dl = label.l;
  const double nl = std::sqrt(dl * (dl + 1.0));
  const Components<S> n{scalar::times_i(scalar::scale(prod(q, h->y), nl)), scalar::times_i(prod(r, h->b)),
                        -prod(r, h->a)};
  if (!helicity) return n;
  return helicity_wave(m, n, label.pol);
}

// Slots: kz, x_rho, phi, z, k.
template <class S>
Result<Components<S>> cylindrical_wave(bool singular, const Label& label, const S& kz, const S& x, const S& phi,
                                       const S& zc, const S& k, bool helicity) {
  using scalar::prod;
  namespace bessel = special::bessel;
  const cplx xv = scalar::value(x);
  const std::int32_t m = label.m;
  QX_TRY_ASSIGN(const bessel::RadialTriple t, bessel::cylindrical_radial(m, singular, xv));
  const S zf = scalar::lift(x, t.value, t.first);
  const S zp = scalar::lift(x, t.first, t.second);
  S q = scalar::constant_like(x, cplx{});
  if (m != 0) {
    if (!singular && small_argument(xv)) {
      QX_TRY_ASSIGN(const bessel::RadialTriple lo, bessel::cylindrical_radial(m - 1, false, xv));
      QX_TRY_ASSIGN(const bessel::RadialTriple hi, bessel::cylindrical_radial(m + 1, false, xv));
      q = scalar::lift(x, scalar::scale(lo.value + hi.value, 0.5), scalar::scale(lo.first + hi.first, 0.5));
    } else {
      q = scalar::quot(scalar::scale(zf, static_cast<double>(m)), x);
    }
  }
  const S e = scalar::exp(scalar::times_i(prod(kz, zc) + scalar::scale(phi, static_cast<double>(m))));
  const Components<S> mw{scalar::times_i(prod(q, e)), -prod(zp, e), scalar::constant_like(x, cplx{})};
  if (label.pol == 0 && !helicity) return mw;

  if (numerics::is_zero(scalar::value(k))) return Error::invalid_input(kCylindricalZeroK);
  const S k_rho = scalar::sqrt(prod(k, k) - prod(kz, kz));
  const S f = scalar::quot(e, k);
  const Components<S> nw{scalar::times_i(prod(prod(kz, zp), f)), -prod(prod(kz, q), f), prod(prod(k_rho, zf), f)};
  if (!helicity) return nw;
  return helicity_wave(mw, nw, label.pol);
}

}  // namespace quorix_core::vectorwaves::formulas
