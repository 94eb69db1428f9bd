// The arithmetic that the channel records and coefficients are written in,
// once for plain complex numbers (the values) and once for jets (values with
// derivatives), so that both forms run the same steps and give the same bits
// in their values. Quotients are numerics::ratio (the jet quotient scales by
// the denominator's value in the same way), integer powers repeated squaring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::channels::scalar {

using numerics::cplx;
using numerics::jet::Jet;
using special::legendre::scalar::scaled;
using special::legendre::scalar::times;
using special::legendre::scalar::value_of;

template <class T>
T constant(cplx v) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return v;
  } else {
    return T::constant(v);
  }
}

// An input of direction i: seeded with derivative 1 in a jet, plain in a value.
template <class T>
T input(double v, std::size_t i) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return cplx{v, 0.0};
  } else {
    return T::variable(cplx{v, 0.0}, i);
  }
}
template <class T>
T input(cplx v, std::size_t i) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return v;
  } else {
    return T::variable(v, i);
  }
}

inline cplx divide(cplx a, cplx b) noexcept { return numerics::ratio(a, b); }
template <std::size_t K>
Jet<K> divide(const Jet<K>& a, const Jet<K>& b) noexcept {
  return a / b;
}

inline cplx root(cplx z) noexcept { return numerics::complex_sqrt(z); }
template <std::size_t K>
Jet<K> root(const Jet<K>& z) noexcept {
  return z.sqrt();
}

inline cplx exponential(cplx z) noexcept { return numerics::exp(z); }
template <std::size_t K>
Jet<K> exponential(const Jet<K>& z) noexcept {
  return z.exp();
}

inline cplx power(cplx z, std::int32_t n) noexcept { return numerics::powi(z, n); }
template <std::size_t K>
Jet<K> power(const Jet<K>& z, std::int32_t n) {
  return z.powi(n);
}

// i^n and (-i)^n, exact: repeated squaring of +-i (of its reciprocal for
// n < 0) only ever meets 0, 1 and -1.
inline cplx i_power(std::int32_t n) noexcept { return numerics::powi(cplx{0.0, 1.0}, n); }
inline cplx minus_i_power(std::int32_t n) noexcept { return numerics::powi(cplx{0.0, -1.0}, n); }

// i z (the plain product, so a jet's derivatives turn with its value).
template <class T>
T times_i(const T& z) noexcept {
  return times(constant<T>(cplx{0.0, 1.0}), z);
}

}  // namespace quorix_core::channels::scalar
