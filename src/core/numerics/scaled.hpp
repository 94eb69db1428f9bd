// Extended-range complex values and jets: mantissa * 2^exponent, the larger
// part of the mantissa's value in [1/2, 1), for products whose factors leave
// the double range while the product need not (a sine power below 1e-308
// beside a Legendre polynomial near 1e250, a radial function past the range
// beside a harmonic that compensates it). Scaling by a power of two is exact,
// so a product formed from mantissas rounds as the plain product does
// wherever that stays normal; only the final conversion rounds again.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"

namespace quorix_core::numerics {

template <class T>
struct Scaled {
  T mantissa;
  std::int64_t exponent = 0;
};

// 2^e z, part by part: exact while in range, then infinite or (gradually)
// zero.
inline cplx times_two_to(cplx z, std::int64_t e) noexcept {
  const int s = static_cast<int>(std::clamp<std::int64_t>(e, -1000000, 1000000));
  return {std::ldexp(z.real(), s), std::ldexp(z.imag(), s)};
}
template <std::size_t K>
jet::Jet<K> times_two_to(const jet::Jet<K>& j, std::int64_t e) noexcept {
  jet::Jet<K> r{times_two_to(j.value, e), {}};
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = times_two_to(j.derivatives[i], e);
  return r;
}

namespace detail {
inline const cplx& value_of(const cplx& z) noexcept { return z; }
template <std::size_t K>
const cplx& value_of(const jet::Jet<K>& j) noexcept {
  return j.value;
}
inline cplx product(cplx a, cplx b) noexcept { return mul(a, b); }
template <std::size_t K>
jet::Jet<K> product(const jet::Jet<K>& a, const jet::Jet<K>& b) noexcept {
  return a * b;
}
inline cplx one_like(cplx) noexcept { return {1.0, 0.0}; }
template <std::size_t K>
jet::Jet<K> one_like(const jet::Jet<K>&) noexcept {
  return jet::Jet<K>::constant({1.0, 0.0});
}

template <class T>
Scaled<T> normalized(const T& m, std::int64_t exponent) noexcept {
  const cplx& v = value_of(m);
  const double t = std::fmax(std::fabs(v.real()), std::fabs(v.imag()));
  if (!(t > 0.0) || !std::isfinite(t)) return {m, exponent};
  int k = 0;
  std::frexp(t, &k);
  return {times_two_to(m, -k), exponent + k};
}
}  // namespace detail

// The larger part of the (value's) modulus in [1/2, 1); a zero or non-finite
// value keeps the mantissa as it is. (The complex form is no template, so
// that it takes a braced pair.)
inline Scaled<cplx> normalized(cplx m, std::int64_t exponent = 0) noexcept { return detail::normalized(m, exponent); }
template <std::size_t K>
Scaled<jet::Jet<K>> normalized(const jet::Jet<K>& m, std::int64_t exponent = 0) noexcept {
  return detail::normalized(m, exponent);
}

// Plain products of the mantissas (no recovery of infinities).
template <class T>
Scaled<T> operator*(const Scaled<T>& a, const Scaled<T>& b) noexcept {
  return normalized(detail::product(a.mantissa, b.mantissa), a.exponent + b.exponent);
}

// The sum, the smaller term brought to the larger one's power of two (a
// term 2^1100 below the other is dropped whole).
template <class T>
Scaled<T> operator+(const Scaled<T>& a, const Scaled<T>& b) noexcept {
  const std::int64_t top = std::max(a.exponent, b.exponent);
  const auto at = [top](const Scaled<T>& x) { return times_two_to(x.mantissa, std::max<std::int64_t>(x.exponent - top, -1100)); };
  return normalized(at(a) + at(b), top);
}

// The nearest double (or jet): infinite or zero parts beyond the range.
template <class T>
T unscaled(const Scaled<T>& a) noexcept {
  return times_two_to(a.mantissa, a.exponent);
}

// base^n by repeated squaring, renormalised at every step (1 for n = 0).
template <class T>
Scaled<T> scaled_power(Scaled<T> base, std::uint64_t n) noexcept {
  Scaled<T> result{detail::one_like(base.mantissa), 0};
  while (n != 0) {
    if (n & 1u) result = result * base;
    n >>= 1;
    if (n != 0) base = base * base;
  }
  return result;
}

// A screen of normal_size for the ordinary path, one sum and two
// comparisons: |Re a| + |Im a| within [2 DBL_MIN, DBL_MAX]. What passes is
// of normal size; a few values of normal size fail it (sums near either end),
// which callers then check as if outside the range.
inline bool surely_normal_size(cplx a) noexcept {
  const double t = std::fabs(a.real()) + std::fabs(a.imag());
  return t >= 4.4501477170144028e-308 && t <= 1.7976931348623157e308;
}

// Whether a plain product that had a factor past the double range may stand
// for the scaled one: finite and within 2^-48 (16 units in the last place)
// of it in the larger part of every component (value and derivatives), a
// loss within the rounding the plain evaluation carries anyway; then its
// bits are kept. A zero matches only a zero.
inline bool agrees(cplx plain, cplx scaled) noexcept {
  if (!is_finite(plain)) return false;
  const cplx d = plain - scaled;
  const double size = std::fmax(std::fabs(plain.real()), std::fabs(plain.imag()));
  return std::fmax(std::fabs(d.real()), std::fabs(d.imag())) <= 0x1p-48 * size;
}
template <std::size_t K>
bool agrees(const jet::Jet<K>& plain, const jet::Jet<K>& scaled) noexcept {
  if (!agrees(plain.value, scaled.value)) return false;
  for (std::size_t i = 0; i < K; ++i) {
    if (!agrees(plain.derivatives[i], scaled.derivatives[i])) return false;
  }
  return true;
}

// The plain result where the scaled one is not finite (the refusal or the
// non-finite value stays) or agrees with it, else the scaled one.
template <class T>
T preferred(const T& plain, const T& scaled) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return (!is_finite(scaled) || agrees(plain, scaled)) ? plain : scaled;
  } else {
    return (!scaled.finite() || agrees(plain, scaled)) ? plain : scaled;
  }
}

// The larger part, a NaN part ignored, is a normal double (not zero, not
// subnormal, not infinite). The maximum is written out as std::fmax decides
// it, which here would be a library call on the ordinary path of every
// element.
inline bool normal_size(cplx a) noexcept {
  const double x = std::fabs(a.real()), y = std::fabs(a.imag());
  const double t = (y > x || x != x) ? y : x;
  return t >= 2.2250738585072014e-308 && t <= 1.7976931348623157e308;
}

// e^w as mantissa and exponent: e^(Re w - j ln 2 + i Im w) 2^j, with ln 2
// split in two (Cody and Waite) so that j ln 2 is subtracted exactly.
inline Scaled<cplx> scaled_exp(cplx w) noexcept {
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  const double x = std::clamp(w.real(), -7e5, 7e5);
  const double j = std::nearbyint(x / 0.6931471805599453);
  const double r = (x - j * kLn2Hi) - j * kLn2Lo;
  return normalized(std::exp(cplx{r, w.imag()}), static_cast<std::int64_t>(j));
}

}  // namespace quorix_core::numerics
