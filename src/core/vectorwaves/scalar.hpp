// The arithmetic that the vector-wave formulas are written in, for the two
// scalar types they run on: complex values (the kernel) and jets (the
// derivative passes). Products are plain, quotients scaled (numerics::ratio),
// as in jet arithmetic, so both instances evaluate the same expressions.
#pragma once

#include <complex>
#include <cstdint>
#include <type_traits>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"

namespace quorix_core::vectorwaves::scalar {

using numerics::cplx;
using numerics::jet::Jet;

template <class S>
inline constexpr bool is_jet = false;
template <std::size_t K>
inline constexpr bool is_jet<Jet<K>> = true;

inline cplx value(cplx a) noexcept { return a; }
template <std::size_t K>
cplx value(const Jet<K>& a) noexcept {
  return a.value;
}

inline cplx constant_like(cplx, cplx v) noexcept { return v; }
template <std::size_t K>
Jet<K> constant_like(const Jet<K>&, cplx v) noexcept {
  return Jet<K>::constant(v);
}

inline cplx prod(cplx a, cplx b) noexcept { return numerics::mul(a, b); }
template <std::size_t K>
Jet<K> prod(const Jet<K>& a, const Jet<K>& b) noexcept {
  return a * b;
}
template <std::size_t K>
Jet<K> prod(const Jet<K>& a, cplx b) noexcept {
  return a * b;
}

inline cplx quot(cplx a, cplx b) noexcept { return numerics::ratio(a, b); }
template <std::size_t K>
Jet<K> quot(const Jet<K>& a, const Jet<K>& b) noexcept {
  return a / b;
}

// Real factor, part by part.
inline cplx scale(cplx a, double f) noexcept { return {a.real() * f, a.imag() * f}; }
template <std::size_t K>
Jet<K> scale(const Jet<K>& a, double f) noexcept {
  Jet<K> r{scale(a.value, f), {}};
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = scale(a.derivatives[i], f);
  return r;
}

// Multiplication by i and by -i, exact (a swap and a sign).
inline cplx times_i(cplx a) noexcept { return {-a.imag(), a.real()}; }
inline cplx times_minus_i(cplx a) noexcept { return {a.imag(), -a.real()}; }
template <std::size_t K>
Jet<K> times_i(const Jet<K>& a) noexcept {
  Jet<K> r{times_i(a.value), {}};
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = times_i(a.derivatives[i]);
  return r;
}
template <std::size_t K>
Jet<K> times_minus_i(const Jet<K>& a) noexcept {
  Jet<K> r{times_minus_i(a.value), {}};
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = times_minus_i(a.derivatives[i]);
  return r;
}

inline cplx exp(cplx a) noexcept { return numerics::exp(a); }
template <std::size_t K>
Jet<K> exp(const Jet<K>& a) noexcept {
  return a.exp();
}

// Integer power n >= 1 (plain products).
inline cplx powi(cplx a, std::int32_t n) noexcept { return numerics::powi(a, n); }
template <std::size_t K>
Jet<K> powi(const Jet<K>& a, std::int32_t n) {
  return a.powi(n);
}

inline cplx sqrt(cplx a) noexcept { return numerics::complex_sqrt(a); }
template <std::size_t K>
Jet<K> sqrt(const Jet<K>& a) noexcept {
  return a.sqrt();
}

// A function f of the argument x, given its value f(x) and derivative f'(x):
// the value alone, or the jet (f; f' dx).
inline cplx lift(cplx, cplx f, cplx) noexcept { return f; }
template <std::size_t K>
Jet<K> lift(const Jet<K>& x, cplx f, cplx df) noexcept {
  return x.chain(f, df);
}

inline bool finite(cplx a) noexcept { return numerics::is_finite(a); }
template <std::size_t K>
bool finite(const Jet<K>& a) noexcept {
  return a.finite();
}

}  // namespace quorix_core::vectorwaves::scalar
