// A jet as a mantissa jet times 2^exponent, for products whose factors stay
// in the double range while their partial products need not (a Kambe
// integral past 1e308 weighing a solid harmonic below 1e-308). Scaling by a
// power of two is exact, so the product rounds as the plain one would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/numerics/jet.hpp"

namespace quorix_core::lattice {

template <std::size_t N>
struct ScaledJet {
  numerics::jet::Jet<N> mantissa;
  std::int64_t exponent = 0;
};

// 2^e j, part by part: exact while in range, then infinite or (gradually)
// zero.
template <std::size_t N>
numerics::jet::Jet<N> times_two_to(const numerics::jet::Jet<N>& j, std::int64_t e) noexcept {
  const int s = static_cast<int>(std::clamp<std::int64_t>(e, -1000000, 1000000));
  const auto part = [s](numerics::cplx z) -> numerics::cplx {
    return {std::ldexp(z.real(), s), std::ldexp(z.imag(), s)};
  };
  numerics::jet::Jet<N> r{part(j.value), {}};
  for (std::size_t i = 0; i < N; ++i) r.derivatives[i] = part(j.derivatives[i]);
  return r;
}

// The larger part of the mantissa's value in [1/2, 1); a zero or non-finite
// value keeps the jet as it is.
template <std::size_t N>
ScaledJet<N> normalized(const numerics::jet::Jet<N>& j, std::int64_t exponent = 0) noexcept {
  const double t = std::fmax(std::fabs(j.value.real()), std::fabs(j.value.imag()));
  if (!(t > 0.0) || !std::isfinite(t)) return {j, exponent};
  int k = 0;
  std::frexp(t, &k);
  return {times_two_to(j, -k), exponent + k};
}

template <std::size_t N>
ScaledJet<N> operator*(const ScaledJet<N>& a, const ScaledJet<N>& b) noexcept {
  return normalized(a.mantissa * b.mantissa, a.exponent + b.exponent);
}

// The nearest jet: infinite or zero parts beyond the range.
template <std::size_t N>
numerics::jet::Jet<N> unscaled(const ScaledJet<N>& a) noexcept {
  return times_two_to(a.mantissa, a.exponent);
}

}  // namespace quorix_core::lattice
