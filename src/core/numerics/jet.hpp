// Forward-mode jets: a complex value with its first derivatives along K
// independent input directions. Evaluating a formula once on jets gives its
// tangent by the chain rule. Jet<0> is a plain complex number.
//
// Arithmetic is plain: products are (ac - bd) + (ad + bc)i with no recovery of
// infinities, quotients are numerics::ratio (operands scaled by the larger
// part of the denominator). Nothing fails and nothing allocates: non-finite
// components propagate and callers test the result with finite().
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/error.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::numerics::jet {

namespace detail {

// The scaled quotient x / den of numerics::ratio with the scale of den
// computed once, so that a value and its derivatives share one scale and the
// bits equal those of ratio(x, den) for each numerator.
struct ScaledDivisor {
  double s, c, d, q;
  explicit ScaledDivisor(cplx den) noexcept
      : s(std::fmax(std::fabs(den.real()), std::fabs(den.imag()))),
        c(den.real() / s),
        d(den.imag() / s),
        q(c * c + d * d) {}
  cplx divide(cplx x) const noexcept {
    const double a = x.real() / s, b = x.imag() / s;
    return {(a * c + b * d) / q, (b * c - a * d) / q};
  }
};

}  // namespace detail

template <std::size_t K>
struct Jet {
  cplx value{};
  std::array<cplx, K> derivatives{};

  static constexpr std::size_t width = K;

  // Every part +0.0.
  static Jet zero() noexcept { return {}; }
  // A value with zero derivatives.
  static Jet constant(cplx v) noexcept { return {v, {}}; }
  // Input direction i: value v, derivative i one, the others zero.
  static Jet variable(cplx v, std::size_t i) noexcept {
    Jet j{v, {}};
    j.derivatives[i] = cplx{1.0, 0.0};
    return j;
  }

  // Value and every derivative times the factor f (a complex product each).
  Jet chain(cplx value_out, cplx f) const noexcept {
    Jet r{value_out, {}};
    for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = mul(f, derivatives[i]);
    return r;
  }

  Jet exp() const noexcept {
    const cplx e = numerics::exp(value);
    return chain(e, e);
  }

  // v^n; the derivative factor is n v^(n-1). n = 0 gives exactly 1 + 0i with
  // zero derivatives whatever v is. n = -2^31 (no n - 1) is a caller's fault.
  Jet powi(std::int32_t n) const {
    if (n == 0) return constant({1.0, 0.0});
    if (n == std::numeric_limits<std::int32_t>::min()) internal_error("jet power exponent out of range");
    const cplx p = numerics::powi(value, n);
    if constexpr (K == 0) return Jet{p, {}};  // no derivative factor to form
    const cplx g = numerics::powi(value, n - 1);
    const double dn = static_cast<double>(n);
    return chain(p, {g.real() * dn, g.imag() * dn});
  }

  // Principal root S = complex_sqrt(v); the factor 1 / (2S) is formed as
  // conj(S) / (2 |S|^2). No guard at S = 0: the derivatives become non-finite.
  Jet sqrt() const noexcept {
    const cplx s = complex_sqrt(value);
    const double n2 = s.imag() * s.imag() + s.real() * s.real();
    return chain(s, {0.5 * s.real() / n2, -(0.5 * s.imag() / n2)});
  }

  // Largest modulus among value and derivatives; NaN moduli are skipped
  // (std::fmax), so the result is NaN only when every modulus is NaN.
  double norm() const noexcept {
    double m = std::hypot(value.real(), value.imag());
    for (const cplx& d : derivatives) m = std::fmax(m, std::hypot(d.real(), d.imag()));
    return m;
  }

  bool finite() const noexcept {
    if (!is_finite(value)) return false;
    for (const cplx& d : derivatives)
      if (!is_finite(d)) return false;
    return true;
  }

  // Every part compares equal to 0.0 (-0.0 counts, NaN does not).
  bool is_zero() const noexcept {
    if (!numerics::is_zero(value)) return false;
    for (const cplx& d : derivatives)
      if (!numerics::is_zero(d)) return false;
    return true;
  }

  Jet& operator+=(const Jet& b) noexcept {
    value += b.value;
    for (std::size_t i = 0; i < K; ++i) derivatives[i] += b.derivatives[i];
    return *this;
  }
  Jet& operator-=(const Jet& b) noexcept {
    value -= b.value;
    for (std::size_t i = 0; i < K; ++i) derivatives[i] -= b.derivatives[i];
    return *this;
  }
  friend Jet operator+(Jet a, const Jet& b) noexcept { return a += b; }
  friend Jet operator-(Jet a, const Jet& b) noexcept { return a -= b; }
  friend Jet operator-(const Jet& a) noexcept {
    Jet r{-a.value, {}};
    for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = -a.derivatives[i];
    return r;
  }

  // (ab)' = a b' + a' b.
  friend Jet operator*(const Jet& a, const Jet& b) noexcept {
    Jet r{mul(a.value, b.value), {}};
    for (std::size_t i = 0; i < K; ++i)
      r.derivatives[i] = mul(a.value, b.derivatives[i]) + mul(a.derivatives[i], b.value);
    return r;
  }

  // q = a / b, (a / b)' = (a' - q b') / b, all with the scale of b's value.
  friend Jet operator/(const Jet& a, const Jet& b) noexcept {
    const detail::ScaledDivisor den(b.value);
    Jet r{den.divide(a.value), {}};
    for (std::size_t i = 0; i < K; ++i)
      r.derivatives[i] = den.divide(a.derivatives[i] - mul(r.value, b.derivatives[i]));
    return r;
  }

  friend Jet operator*(const Jet& a, cplx c) noexcept {
    Jet r{mul(a.value, c), {}};
    for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = mul(a.derivatives[i], c);
    return r;
  }

  friend Jet operator/(const Jet& a, cplx c) noexcept {
    const detail::ScaledDivisor den(c);
    Jet r{den.divide(a.value), {}};
    for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = den.divide(a.derivatives[i]);
    return r;
  }

  // Sums start from the zero jet and add in sequence order.
  static Jet sum(std::span<const Jet> items) noexcept {
    Jet r{};
    for (const Jet& j : items) r += j;
    return r;
  }
  // sum of j * j: the squared length of a vector of jets.
  static Jet sum_squares(std::span<const Jet> items) noexcept {
    Jet r{};
    for (const Jet& j : items) r += j * j;
    return r;
  }
  // sum of a_k * b_k up to the end of the shorter sequence.
  static Jet sum_products(std::span<const Jet> a, std::span<const Jet> b) noexcept {
    Jet r{};
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < n; ++k) r += a[k] * b[k];
    return r;
  }
};

}  // namespace quorix_core::numerics::jet
