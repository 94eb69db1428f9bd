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
//
// A spherical wave multiplies a radial factor and a harmonic that may lie on
// either side of the double range while the wave does not: j_l of a high
// degree at a small x or h_l at a large Im x below 1e-308 beside the
// harmonic of a complex angle, h_l past 1e308 at a small x beside a sine
// power near the axis. Where a factor leaves the range (or the plain radial
// function overflows), the wave is formed again from the scaled radial
// functions and the scaled sine power, the products from mantissas, and kept
// where the plain wave does not agree with it (numerics/scaled.hpp).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/scaled.hpp"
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

// numerics::agrees in every component.
template <class S>
bool agrees(const Components<S>& plain, const Components<S>& scaled) {
  for (std::size_t c = 0; c < 3; ++c) {
    if (!numerics::agrees(plain[c], scaled[c])) return false;
  }
  return true;
}

template <class S>
bool finite(const Components<S>& v) {
  for (const S& c : v) {
    if (!scalar::finite(c)) return false;
  }
  return true;
}

// X = (0, -a, -i b), Y = r_hat x X = (0, i b, -a), Z = (i Y, 0, 0), each
// part taken through `part` (the plain value, or the mantissa scaled back).
template <std::uint8_t Kind, class S, class Part>
[[gnu::always_inline]] inline Components<S> harmonic_components(const Harmonics<S>& h, const Part& part) {
  Components<S> out = zeros_like(h.y);
  if constexpr (Kind == kind::X) {
    out[1] = -part(h.a);
    out[2] = scalar::times_minus_i(part(h.b));
  } else if constexpr (Kind == kind::Y) {
    out[1] = scalar::times_i(part(h.b));
    out[2] = -part(h.a);
  } else {
    out[0] = scalar::times_i(part(h.y));
  }
  return out;
}

// Kinds 0, 1, 2. Where the sine power leaves the range, the one
// numerics::preferred picks between the plain and the scaled form (out of
// line, both evaluated again).
template <std::uint8_t Kind, class S>
[[gnu::noinline]] Components<S> vector_harmonic_past_range(const Label& label, const S& theta, const S& phi) {
  const auto identity = [](const S& v) -> const S& { return v; };
  const Components<S> plain =
      harmonic_components<Kind>(*harmonics(label.l, label.m, Kind != kind::Z, theta, phi), identity);
  const auto h = harmonics<S, true>(label.l, label.m, Kind != kind::Z, theta, phi);
  const Components<S> scaled =
      harmonic_components<Kind>(*h, [e = h->exponent](const S& v) { return numerics::times_two_to(v, e); });
  return finite(scaled) && !agrees(plain, scaled) ? scaled : plain;
}

template <std::uint8_t Kind, class S>
[[gnu::always_inline]] inline Components<S> vector_harmonic(const Label& label, const S& theta, const S& phi) {
  const auto h = harmonics(label.l, label.m, Kind != kind::Z, theta, phi);
  if (!h) return zeros_like(theta);
  if (h->outside) return vector_harmonic_past_range<Kind>(label, theta, phi);
  return harmonic_components<Kind>(*h, [](const S& v) -> const S& { return v; });
}

// The radial factors of a spherical wave, z, z' (with z'' in jets) and
// q = z/x, as mantissas of 2^exponent.
template <class S>
struct SphericalRadial {
  S z, zp, q;
  std::int64_t exponent = 0;
};

// The radial factors from the plain radial functions, written into r; M
// waves of complex values need z alone. Where one of them fails, its error
// goes to failed and the result is false. Inline: the ordinary path of
// every element.
template <class S, class Failed>
[[gnu::always_inline]] inline bool plain_radial(bool singular, std::uint32_t l, const S& x, bool z_only,
                                                SphericalRadial<S>& r, const Failed& failed) {
  namespace bessel = special::bessel;
  const cplx xv = scalar::value(x);
  if constexpr (!scalar::is_jet<S>) {
    if (z_only) {
      auto z = bessel::bessel(singular ? bessel::BesselKind::H1 : bessel::BesselKind::J, true, 0,
                              static_cast<double>(l), xv);
      if (!z) {
        failed(std::move(z).error());
        return false;
      }
      r.z = *z;
      return true;
    }
  }
  auto t = bessel::spherical_radial(l, singular, xv);
  if (!t) {
    failed(std::move(t).error());
    return false;
  }
  r.z = scalar::lift(x, t->value, t->first);
  r.zp = scalar::lift(x, t->first, t->second);
  if (z_only) return true;
  if (!singular && small_argument(xv)) {
    auto lo = bessel::spherical_radial(l - 1, false, xv);
    if (!lo) {
      failed(std::move(lo).error());
      return false;
    }
    auto hi = bessel::spherical_radial(l + 1, false, xv);
    if (!hi) {
      failed(std::move(hi).error());
      return false;
    }
    const double w = 1.0 / (2.0 * l + 1.0);
    r.q = scalar::lift(x, scalar::scale(lo->value + hi->value, w), scalar::scale(lo->first + hi->first, w));
  } else {
    r.q = scalar::quot(r.z, x);
  }
  return true;
}

// Whether the plain radial factors are to be checked against the scaled
// ones: at x != 0, where they failed or z is outside the normal range.
template <class S>
bool radial_outside(const S& x, bool radial, const SphericalRadial<S>& factors) {
  return (!radial || !numerics::surely_normal_size(scalar::value(factors.z))) && !numerics::is_zero(scalar::value(x));
}

// The same factors from the scaled radial functions (coeffs/scaled_radial.hpp),
// for x != 0 where z leaves the double range (j_l of a high degree at a small
// |x|, h_l beyond a large Im x, or an overflow of either); the neighbours of
// the small-argument form are brought to the exponent of z.
template <class S>
Result<SphericalRadial<S>> scaled_radial(bool singular, std::uint32_t l, const S& x) {
  namespace scaled = coeffs::scaled;
  using Triple = special::bessel::RadialTriple;
  const cplx xv = scalar::value(x);
  QX_TRY_ASSIGN(const scaled::ScaledPair pair, scaled::spherical(l, xv));
  const scaled::ScaledTriple& f = singular ? pair.outgoing : pair.regular;
  SphericalRadial<S> r{scalar::lift(x, f.triple.value, f.triple.first),
                       scalar::lift(x, f.triple.first, f.triple.second), {}, f.exponent};
  if (!singular && small_argument(xv)) {
    QX_TRY_ASSIGN(const scaled::ScaledPair lo, scaled::spherical(l - 1, xv));
    QX_TRY_ASSIGN(const scaled::ScaledPair hi, scaled::spherical(l + 1, xv));
    const auto at = [&](const scaled::ScaledTriple& n, cplx Triple::*part) {
      return numerics::times_two_to(n.triple.*part, std::int64_t{n.exponent} - f.exponent);
    };
    const double w = 1.0 / (2.0 * l + 1.0);
    r.q = scalar::lift(x, scalar::scale(at(lo.regular, &Triple::value) + at(hi.regular, &Triple::value), w),
                       scalar::scale(at(lo.regular, &Triple::first) + at(hi.regular, &Triple::first), w));
  } else {
    r.q = scalar::quot(r.z, x);
  }
  return r;
}

// M = z X = (0, -z a, -i z b) and N = nl (z/x) Z + ((x z)'/x) Y from the
// factors, or A = (N + (2 pol - 1) M) / sqrt 2, with product(a, b) the
// product of a radial and a harmonic factor.
template <class S, class Product>
[[gnu::always_inline]] inline Components<S> spherical_components(const Label& label, const Harmonics<S>& h,
                                                                 const SphericalRadial<S>& f, bool m_only,
                                                                 bool helicity, const Product& product) {
  const Components<S> m{scalar::constant_like(h.y, cplx{}), -product(f.z, h.a),
                        scalar::times_minus_i(product(f.z, h.b))};
  if (m_only) return m;
  const S r = f.zp + f.q;  // (x z)'/x
  const double dl = label.l;
  const double nl = std::sqrt(dl * (dl + 1.0));
  const Components<S> n{scalar::times_i(scalar::scale(product(f.q, h.y), nl)), scalar::times_i(product(r, h.b)),
                        -product(r, h.a)};
  if (!helicity) return n;
  return helicity_wave(m, n, label.pol);
}

struct PlainProduct {
  template <class S>
  S operator()(const S& a, const S& b) const {
    return scalar::prod(a, b);
  }
};

// The components from factors of which one or both may be scaled: each
// product from normalised mantissas, rounded once more to the range.
template <class S>
Components<S> scaled_components(const Label& label, const Harmonics<S>& h, const SphericalRadial<S>& f,
                                bool m_only, bool helicity) {
  const std::int64_t e = f.exponent + h.exponent;
  if (f.exponent == 0 && h.exponent == 0) return spherical_components(label, h, f, m_only, helicity, PlainProduct{});
  return spherical_components(label, h, f, m_only, helicity, [e](const S& a, const S& b) {
    return numerics::unscaled(numerics::normalized(a, e) * numerics::normalized(b));
  });
}

// The wave where the sine power or the radial value left the double range
// (or the plain radial function failed): from the scaled factors, unless the
// plain wave agrees with it; a refusal stays where the scaled wave is not
// finite. Out of line, evaluating the plain factors again, so that the
// ordinary path of spherical_wave keeps its factors in registers.
template <class S>
[[gnu::noinline]] Result<Components<S>> spherical_wave_past_range(bool singular, const Label& label, const S& x,
                                                                  const S& theta, const S& phi, bool helicity) {
  const bool m_only = label.pol == 0 && !helicity;
  const auto h = harmonics(label.l, label.m, true, theta, phi);
  SphericalRadial<S> factors;
  std::optional<Error> refusal;
  const bool radial =
      plain_radial(singular, label.l, x, m_only, factors, [&](Error&& e) { refusal.emplace(std::move(e)); });
  const bool scaled_radial_factors = radial_outside(x, radial, factors);
  if (!radial && !scaled_radial_factors) return *std::move(refusal);
  std::optional<Components<S>> plain;
  if (radial) plain = spherical_components(label, *h, factors, m_only, helicity, PlainProduct{});
  const auto keep_plain = [&]() -> Result<Components<S>> {
    if (plain) return *plain;
    return *std::move(refusal);
  };
  std::optional<SphericalRadial<S>> scaled_factors;
  if (scaled_radial_factors) {
    auto r = scaled_radial(singular, label.l, x);
    if (!r) return keep_plain();
    scaled_factors = std::move(*r);
  }
  const auto hs = h->outside ? harmonics<S, true>(label.l, label.m, true, theta, phi) : h;
  Components<S> scaled =
      scaled_components(label, *hs, scaled_radial_factors ? *scaled_factors : factors, m_only, helicity);
  if (!finite(scaled) || (plain && agrees(*plain, scaled))) return keep_plain();
  return scaled;
}

template <class S>
Result<Components<S>> spherical_wave(bool singular, const Label& label, const S& x, const S& theta, const S& phi,
                                     bool helicity) {
  if (label.l == 0) return zeros_like(x);
  const auto h = harmonics(label.l, label.m, true, theta, phi);
  if (!h) return zeros_like(x);
  const bool m_only = label.pol == 0 && !helicity;
  SphericalRadial<S> factors;
  // a failure or a factor past the range: the out-of-line path decides
  if (h->outside || !plain_radial(singular, label.l, x, m_only, factors, [](Error&&) {}) ||
      radial_outside(x, true, factors)) {
    return spherical_wave_past_range(singular, label, x, theta, phi, helicity);
  }
  return spherical_components(label, *h, factors, m_only, helicity, PlainProduct{});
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
