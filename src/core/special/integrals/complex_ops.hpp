// Small complex operations shared by the incomplete gamma function and the
// Kambe integrals: 1-norms, scaled reciprocals, integer powers by repeated
// squaring, the C99 Annex G exponential and the complex erfc.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "core/numerics/complex.hpp"
#include "core/numerics/scaled.hpp"

namespace quorix_core::special::integrals {

using numerics::cplx;

// |Re a| + |Im a|: the magnitude that the summing methods accumulate.
inline double norm1(cplx a) noexcept { return std::fabs(a.real()) + std::fabs(a.imag()); }

// Modulus without overflow.
inline double modulus(cplx a) noexcept { return std::hypot(a.real(), a.imag()); }

// modulus(a) <= t exactly as the hypot call decides it, for t > 0 finite.
// hypot is faithfully rounded and max(|x|, |y|) <= |a| <= |x| + |y|, so a part
// beyond t settles false, and a 1-norm below t by more than its rounding
// settles true; only near-ties call hypot.
inline bool modulus_at_most(cplx a, double t) noexcept {
  const double x = std::fabs(a.real()), y = std::fabs(a.imag());
  if (x > t || y > t) return false;
  if (x + y <= t * (1.0 - 0x1p-50)) return true;
  return modulus(a) <= t;
}

// 1/z with both parts scaled by the larger one, so that |z|^2 neither
// overflows nor underflows: 1/z = (1/t) conj(z/t) / |z/t|^2.
inline cplx scaled_reciprocal(cplx z) noexcept {
  const double t = std::fmax(std::fabs(z.real()), std::fabs(z.imag()));
  const double a = z.real() / t, b = z.imag() / t;
  const double q = a * a + b * b;
  return {(1.0 / t) * (a / q), (1.0 / t) * (-b / q)};
}

// 1/z as conj(z)/|z|^2 (sum of the squared parts, no scaling).
inline cplx plain_reciprocal(cplx z) noexcept {
  const double q = z.real() * z.real() + z.imag() * z.imag();
  return {z.real() / q, -z.imag() / q};
}

// a / b for the Kambe recurrences: a conj(b) with both parts divided by the
// sum of the squared parts of b.
inline cplx divide_by(cplx a, cplx b) noexcept {
  const double q = b.real() * b.real() + b.imag() * b.imag();
  const cplx p = numerics::mul(a, std::conj(b));
  return {p.real() / q, p.imag() / q};
}

// base^n by repeated squaring (1 for n = 0).
inline cplx power_u(cplx base, std::uint64_t n) noexcept {
  cplx result{1.0, 0.0};
  while (n != 0) {
    if (n & 1u) result = numerics::mul(result, base);
    n >>= 1;
    if (n != 0) base = numerics::mul(base, base);
  }
  return result;
}

// eta^k for a signed k; a negative exponent takes conj(eta)/|eta|^2 first.
inline cplx power_i(cplx eta, std::int64_t k) noexcept {
  if (k < 0) return power_u(plain_reciprocal(eta), static_cast<std::uint64_t>(-k));
  return power_u(eta, static_cast<std::uint64_t>(k));
}

// Complex exponential with the C99 Annex G special values (glibc's cexp).
inline cplx cexp(cplx w) noexcept { return std::exp(w); }

// Extended-range values (numerics/scaled.hpp).
using ScaledComplex = numerics::Scaled<cplx>;
using numerics::normal_size;
using numerics::normalized;
using numerics::scaled_exp;
using numerics::unscaled;

// base^k for a signed k by repeated squaring, renormalised at every step;
// a negative exponent takes the scaled reciprocal first.
inline ScaledComplex scaled_power(cplx base, std::int64_t k) noexcept {
  return numerics::scaled_power(normalized(k < 0 ? scaled_reciprocal(base) : base),
                                k < 0 ? static_cast<std::uint64_t>(-k) : static_cast<std::uint64_t>(k));
}

// Complementary error function of complex argument, full double precision.
cplx erfc(cplx u) noexcept;

}  // namespace quorix_core::special::integrals
