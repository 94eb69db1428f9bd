// Complex scalar helpers: the principal square root with range scaling, the
// scaled quotient, and the plain product/quotient used where formulas say
// "plain" (libstdc++'s operator* and operator/ recover infinities through
// __muldc3/__divdc3, which changes results).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

namespace quorix_core::numerics {

using cplx = std::complex<double>;

// Principal square root; a -0 imaginary part on the negative axis gives the
// lower side. Finite input costs one fma and two square roots.
cplx complex_sqrt(cplx z) noexcept;

// numerator / denominator with both scaled by the larger part of the
// denominator (NaN parts ignored in the scale); no zero/infinity tests.
inline cplx ratio(cplx num, cplx den) noexcept {
  const double ac = std::fabs(den.real()), ad = std::fabs(den.imag());
  const double s = std::fmax(ac, ad);
  const double a = num.real() / s, b = num.imag() / s;
  const double c = den.real() / s, d = den.imag() / s;
  const double q = c * c + d * d;
  return {(a * c + b * d) / q, (b * c - a * d) / q};
}

// (a + bi)(c + di) = (ac - bd) + (ad + bc)i, no recovery of infinities.
inline cplx mul(cplx x, cplx y) noexcept {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// num / den as num conj(den) / |den|^2, no scaling and no recovery of
// infinities (|den| beyond 1e154 or below 1e-154 over- or underflows).
inline cplx div(cplx num, cplx den) noexcept {
  const double q = den.real() * den.real() + den.imag() * den.imag();
  return {(num.real() * den.real() + num.imag() * den.imag()) / q,
          (num.imag() * den.real() - num.real() * den.imag()) / q};
}

// Complex exponential e^x (cos y + i sin y) with the C99 special cases at
// x = +-inf and x = NaN (signed zeros at -inf, v unchanged for +inf + 0i).
cplx exp(cplx z) noexcept;

// z^n by repeated squaring with plain products; for n < 0 the power |n| of
// the reciprocal conj(z) / |z|^2. n = 0 gives exactly 1 + 0i.
cplx powi(cplx z, std::int32_t n) noexcept;

inline bool is_finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
inline bool is_zero(cplx z) noexcept { return z.real() == 0.0 && z.imag() == 0.0; }

}  // namespace quorix_core::numerics
