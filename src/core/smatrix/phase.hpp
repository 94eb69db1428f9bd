// The phase factor exp(a + i b) = e^a (cos b + i sin b), written out so that
// its special values are fixed: a = -inf gives exactly 0 whatever b is, and
// a = +inf or NaN gives a non-finite value (which the callers report).
#pragma once

#include <cmath>
#include <complex>

namespace quorix_core::smatrix {

inline std::complex<double> phase_exp(double a, double b) noexcept {
  if (a == -INFINITY) return {0.0, 0.0};
  const double r = std::exp(a);
  return {r * std::cos(b), r * std::sin(b)};
}

// exp(i z).
inline std::complex<double> phase_exp_i(std::complex<double> z) noexcept { return phase_exp(-z.imag(), z.real()); }

}  // namespace quorix_core::smatrix
