// The Legendre kernels shared by every caller, written once for complex
// arguments and for jets of any width (derivatives by the chain rule).
//
// All recurrences run on the reduced function p_l^m(x) = P_l^m(x) / (1 -
// x^2)^(|m|/2), a polynomial of degree l - |m|, with the Condon-Shortley
// phase: p_m^m = (-1)^m (2m - 1)!!, p_|m|^-|m| = 1 / (2^|m| |m|!). The sine
// sqrt(1 - x^2) is the principal root of w = 1 - x^2, so its real part is
// non-negative and for real |x| > 1 it is +i sqrt(x^2 - 1): complex and
// out-of-range arguments get the analytic continuation through that root.
//
// The sine power leaves the double range where the value need not: near x =
// +-1 at a high order ((1 - x^2)^64 < 1e-308 from 1 - x^2 < 1.6e-5 on, beside
// p_l^m up to 1e250) and at a negative order for large |x| (p_l^-m down to
// 1e-254 beside (x^2 - 1)^(m/2) past 1e308). There the product is formed from
// mantissas and exponents (numerics/scaled.hpp), with 1 - x^2 rounded once
// from exact products: the plain 1 - fl(x^2) keeps only the digits of x^2
// beyond the cancellation, which the power magnifies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/scaled.hpp"
#include "core/special/ferrers/scaled.hpp"

namespace quorix_core::special::legendre {

using numerics::cplx;
using numerics::jet::Jet;

namespace scalar {

// Plain products and real scalings that act on complex numbers and jets alike.
inline cplx times(cplx a, cplx b) noexcept { return numerics::mul(a, b); }
template <std::size_t K>
Jet<K> times(const Jet<K>& a, const Jet<K>& b) noexcept {
  return a * b;
}
inline cplx scaled(cplx a, double r) noexcept { return {a.real() * r, a.imag() * r}; }
template <std::size_t K>
Jet<K> scaled(const Jet<K>& a, double r) noexcept {
  Jet<K> out{scaled(a.value, r), {}};
  for (std::size_t i = 0; i < K; ++i) out.derivatives[i] = scaled(a.derivatives[i], r);
  return out;
}

template <class T>
T constant(double v) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return cplx{v, 0.0};
  } else {
    return T::constant(cplx{v, 0.0});
  }
}

inline const cplx& value_of(const cplx& x) noexcept { return x; }
template <std::size_t K>
const cplx& value_of(const Jet<K>& x) noexcept {
  return x.value;
}

// w = 1 - x^2 with real part (Im x)^2 - (Re x)^2 + 1 and imaginary part
// 0 - 2 Re x Im x, so a real x gives an imaginary part of +0.
inline cplx one_minus_square(cplx x) noexcept {
  const double re = x.real(), im = x.imag();
  return {im * im - re * re + 1.0, 0.0 - 2.0 * re * im};
}
template <std::size_t K>
Jet<K> one_minus_square(const Jet<K>& x) noexcept {
  Jet<K> w{one_minus_square(x.value), {}};
  for (std::size_t i = 0; i < K; ++i) w.derivatives[i] = scaled(numerics::mul(x.value, x.derivatives[i]), -2.0);
  return w;
}

// Replaces the value, keeping the derivatives.
inline void set_value(cplx& x, cplx v) noexcept { x = v; }
template <std::size_t K>
void set_value(Jet<K>& x, cplx v) noexcept {
  x.value = v;
}

inline cplx power(cplx w, std::int32_t n) noexcept { return numerics::powi(w, n); }
template <std::size_t K>
Jet<K> power(const Jet<K>& w, std::int32_t n) noexcept {
  return w.powi(n);
}
inline cplx root(cplx w) noexcept { return numerics::complex_sqrt(w); }
template <std::size_t K>
Jet<K> root(const Jet<K>& w) noexcept {
  return w.sqrt();
}

}  // namespace scalar

template <class T>
using FactorPair = std::pair<T, T>;

// |m| without overflow, also for m = INT32_MIN.
inline std::int64_t order_magnitude(std::int32_t m) noexcept { return m < 0 ? -std::int64_t{m} : m; }

// (p_l^m(x), p_{l-1}^m(x)); (0, 0) when l < |m|, second member 0 when l = |m|.
// Upward recurrence in degree (DLMF 14.10.3):
//   (l - m) p_l = (2l - 1) x p_{l-1} - (l + m - 1) p_{l-2}.
template <class T>
FactorPair<T> legendre_factor_pair(std::int32_t l, std::int32_t m, const T& x) noexcept {
  using scalar::scaled;
  using scalar::times;
  // Labels in 64 bits: |INT32_MIN| and the counters past INT32_MAX stay defined.
  const std::int64_t a = order_magnitude(m);
  if (l < a) return {scalar::constant<T>(0.0), scalar::constant<T>(0.0)};
  double q = 1.0;
  if (m < 0) {
    for (std::int64_t i = 1; i <= a; ++i) q *= 1.0 / (2.0 * static_cast<double>(i));
  } else {
    for (std::int64_t i = 1; i <= m; ++i) q *= -(2.0 * static_cast<double>(i) - 1.0);
  }
  const T start = scalar::constant<T>(q);
  if (l == a) return {start, scalar::constant<T>(0.0)};
  const double g = (2.0 * a + 1.0) / (static_cast<double>(a) - m + 1.0);
  T previous = start;
  T current = scaled(scaled(x, g), q);
  for (std::int64_t i = a + 2; i <= l; ++i) {
    const double id = static_cast<double>(i);
    const double inverse = 1.0 / (id - m);
    T next = scaled(times(scaled(x, 2.0 * id - 1.0), current) - scaled(previous, id + m - 1.0), inverse);
    previous = std::move(current);
    current = std::move(next);
  }
  return {current, previous};
}

// (1 - x^2)^(n/2) through the principal root of w = 1 - x^2.
template <class T>
T sine_power(std::uint32_t n, const T& x) noexcept {
  if (n == 0) return scalar::constant<T>(1.0);
  const T w = scalar::one_minus_square(x);
  const auto half = static_cast<std::int32_t>(n / 2);
  if (n % 2 == 0) return scalar::power(w, half);
  if (n == 1) return scalar::root(w);
  // At w = 0 the root's derivative is infinite but the power vanishes to
  // higher order: value and derivatives are exactly 0.
  if (numerics::is_zero(scalar::value_of(w))) return scalar::constant<T>(0.0);
  return scalar::times(scalar::power(w, half), scalar::root(w));
}

// 1 - x^2 as mantissa and exponent for the scaled sine power: the real part
// 1 - a^2 + b^2 (x = a + ib) rounded once from exact products (Dekker
// splitting, two-sum), so that near |x| = 1 it has the digits of the exact
// value; beyond |x| = 2^500 in units of 2^(2e), x = 2^e x', so that it stays
// finite.
template <class T>
numerics::Scaled<T> scaled_one_minus_square(const T& x) noexcept {
  const cplx v = scalar::value_of(x);
  const double size = std::fmax(std::fabs(v.real()), std::fabs(v.imag()));
  int e = 0;
  if (size > 0x1p500) std::frexp(size, &e);
  const T xs = e == 0 ? x : numerics::times_two_to(x, -e);
  T w = scalar::one_minus_square(xs);  // -2 x' dx' in the derivatives
  const double a = scalar::value_of(xs).real(), b = scalar::value_of(xs).imag();
  const auto [a2, a2_error] = ferrers::two_product(a, a);
  const auto [b2, b2_error] = ferrers::two_product(b, b);
  const auto [d, d_error] = ferrers::two_sum(std::ldexp(1.0, -2 * e), -a2);
  const auto [r, r_error] = ferrers::two_sum(d, b2);
  scalar::set_value(w, {r + (r_error + (d_error + (b2_error - a2_error))), scalar::value_of(w).imag()});
  return numerics::normalized(w, 2 * static_cast<std::int64_t>(e));
}

// (1 - x^2)^(n/2) as mantissa and exponent, for 1 - x^2 != 0: the root of
// w = u 2^E taken as sqrt(u 2^(E mod 2)) 2^((E - E mod 2)/2), which keeps the
// principal branch.
template <class T>
numerics::Scaled<T> scaled_sine_power(std::uint32_t n, const T& x) noexcept {
  const numerics::Scaled<T> w = scaled_one_minus_square(x);
  const numerics::Scaled<T> even = numerics::scaled_power(w, n / 2);
  if (n % 2 == 0) return even;
  const std::int64_t odd = w.exponent & 1;
  const T root = scalar::root(numerics::times_two_to(w.mantissa, odd));
  return even * numerics::normalized(root, (w.exponent - odd) / 2);
}

namespace detail {

// The plain product where the sine power is exactly zero (x = +-1), else
// the one numerics::preferred picks between it and the scaled product.
template <class T>
[[gnu::noinline]] T times_sine_power_past_range(const T& f, std::uint32_t n, const T& x, const T& plain) noexcept {
  if (numerics::is_zero(scalar::value_of(scalar::one_minus_square(x)))) return plain;
  return numerics::preferred(plain, numerics::unscaled(numerics::normalized(f) * scaled_sine_power(n, x)));
}

}  // namespace detail

// f (1 - x^2)^(n/2): the plain product where the sine power is a normal
// double, else times_sine_power_past_range.
template <class T>
[[gnu::always_inline]] inline T times_sine_power(const T& f, std::uint32_t n, const T& x) noexcept {
  const T s = sine_power(n, x);
  T plain = scalar::times(f, s);
  if (numerics::surely_normal_size(scalar::value_of(s))) return plain;
  return detail::times_sine_power_past_range(f, n, x, plain);
}

// l x p_l - (l + m) p_{l-1} = -(1 - x^2)^(1 - |m|/2) dP_l^m/dx; times
// sine_power(|m| - 1, x) it is tau_lm for m != 0.
template <class T>
[[gnu::always_inline]] inline T tau_factor(std::int32_t l, std::int32_t m, const FactorPair<T>& pair,
                                           const T& x) noexcept {
  const double ld = l;
  return scalar::scaled(scalar::times(x, pair.first), ld) - scalar::scaled(pair.second, ld + m);
}

namespace detail {

// tau + (2 other - 1) pi (helicity basis), else tau for pol = other and pi.
template <class T>
T polarized_combination(const T& pi, const T& tau, std::pair<std::uint8_t, std::uint8_t> pols, bool helicity) {
  const auto [pol, other] = pols;
  if (helicity) return tau + scalar::scaled(pi, 2.0 * other - 1.0);
  return pol == other ? tau : pi;
}

}  // namespace detail

// The angular factor of a vector spherical wave component at (cos, sin) of
// the polar angle: helicity basis tau + (2 other - 1) pi, parity basis tau when
// pol = other and pi otherwise, with pi_lm = m p_l^m sin^(|m| - 1) and tau_lm =
// tau_factor sin^(|m| - 1) (m != 0) or sin p_l^1 (m = 0). No validation.
//
// With `outside` given, it is set where the sine power or the result leaves
// the double range with a nonzero sine (near the axis at a high order;
// beside the small p_l^-a of a negative order, which the callers' factor
// sqrt((l + a)!/(l - a)!) brings back); the callers then take
// polarized_angular_scaled through times_angular. A result that is zero by
// cancellation is marked too, and keeps its value there.
template <class T>
T polarized_angular_factor(std::int32_t l, std::int32_t m, const T& c, const T& s,
                           std::pair<std::uint8_t, std::uint8_t> pols, bool helicity, bool* outside = nullptr) {
  using scalar::scaled;
  using scalar::times;
  if (outside != nullptr) *outside = false;
  if (m == 0) {
    return detail::polarized_combination(scalar::constant<T>(0.0), times(s, legendre_factor_pair(l, 1, c).first), pols,
                                         helicity);
  }
  const auto pair = legendre_factor_pair(l, m, c);
  const std::int64_t a = order_magnitude(m);
  const T sp = a == 1 ? scalar::constant<T>(1.0) : scalar::power(s, static_cast<std::int32_t>(a - 1));
  T f = detail::polarized_combination(times(scaled(sp, m), pair.first), times(sp, tau_factor(l, m, pair, c)), pols,
                                      helicity);
  if (outside != nullptr && a > 1) {
    *outside =
        !(numerics::surely_normal_size(scalar::value_of(sp)) && numerics::surely_normal_size(scalar::value_of(f))) &&
        !numerics::is_zero(scalar::value_of(s));
  }
  return f;
}

// The same factor with the sine power s^(|m| - 1) as mantissa and exponent,
// for |m| > 1. Out of line: the ordinary path never takes it.
template <class T>
[[gnu::noinline]] numerics::Scaled<T> polarized_angular_scaled(std::int32_t l, std::int32_t m, const T& c, const T& s,
                                                               std::pair<std::uint8_t, std::uint8_t> pols,
                                                               bool helicity) {
  using scalar::times;
  const auto pair = legendre_factor_pair(l, m, c);
  const numerics::Scaled<T> power =
      numerics::scaled_power(numerics::normalized(s), static_cast<std::uint64_t>(order_magnitude(m) - 1));
  const T& u = power.mantissa;
  return {detail::polarized_combination(times(scalar::scaled(u, m), pair.first), times(u, tau_factor(l, m, pair, c)),
                                        pols, helicity),
          power.exponent};
}

// g f for a factor f of polarized_angular_factor and a factor g (complex, or
// of f's type) that may bring it back into range: the plain product (g f,
// or f g for a jet f and a complex g), unless f was outside: then the one
// numerics::preferred picks between it and g times scaled(), the scaled
// form of f.
namespace detail {

// g f, or f g for a jet f and a complex g.
template <class G, class T>
T plain_angular_product(const G& g, const T& f) {
  if constexpr (std::is_same_v<G, T>) {
    return scalar::times(g, f);
  } else {
    return f * g;
  }
}

// g times the scaled form of f, beside the plain product.
template <class G, class T>
T times_scaled_form(const G& g, const T& plain, const numerics::Scaled<T>& f) {
  if constexpr (std::is_same_v<G, T>) {
    return numerics::preferred(plain, numerics::unscaled(numerics::normalized(g) * f));
  } else {
    return numerics::preferred(plain, numerics::unscaled(numerics::normalized(T::constant(g)) * f));
  }
}

template <class G, class T>
[[gnu::noinline]] T times_scaled_polarized(const G& g, const T& f, std::int32_t l, std::int32_t m, const T& c,
                                           const T& s, std::pair<std::uint8_t, std::uint8_t> pols, bool helicity) {
  return times_scaled_form(g, plain_angular_product(g, f), polarized_angular_scaled(l, m, c, s, pols, helicity));
}

}  // namespace detail

template <class G, class T, class ScaledForm>
[[gnu::always_inline]] inline T times_angular(const G& g, const T& f, bool outside, const ScaledForm& scaled_form) {
  T plain = detail::plain_angular_product(g, f);
  if (!outside) return plain;
  return detail::times_scaled_form(g, plain, scaled_form());
}

// g times the angular factor at (c, s) through times_angular, for callers
// that use the factor once.
template <class G, class T>
[[gnu::always_inline]] inline T times_polarized_angular(const G& g, std::int32_t l, std::int32_t m, const T& c,
                                                        const T& s, std::pair<std::uint8_t, std::uint8_t> pols,
                                                        bool helicity) {
  bool outside;
  const T f = polarized_angular_factor(l, m, c, s, pols, helicity, &outside);
  if (!outside) return detail::plain_angular_product(g, f);
  return detail::times_scaled_polarized(g, f, l, m, c, s, pols, helicity);
}

// p_l^m(x) (1 - x^2)^(k/2): P_l^m for k = |m|, P_l^m / sin(theta) for k = |m| - 1.
template <class T>
T angular_legendre(std::int32_t l, std::int32_t m, std::uint32_t k, const T& x) noexcept {
  if (order_magnitude(m) > l) return scalar::constant<T>(0.0);
  return times_sine_power(legendre_factor_pair(l, m, x).first, k, x);
}

}  // namespace quorix_core::special::legendre
