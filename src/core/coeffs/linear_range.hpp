// Derivatives of the Mie recursions whose intermediates leave the double range.
//
// A pushforward is linear in its tangent and a pullback in its cotangent, and
// a factor 2^-s on the tangent is exact through every product, so it scales
// each intermediate and the result by 2^-s while nothing leaves the normal
// range. The recorded matrices may sit near the ends of that range (a thin
// cylinder's last transfer near 2^1023 beside a P near 2^-510, a sphere's
// interface near 2^1015 beside a P near 2^-415: what the values themselves
// hold), and then the product of one with a tangent's matrix overflows
// although the result would not, and the plain evaluation returns inf or
// NaN. There the
// evaluation runs again with the tangent scaled by 2^-s, s = 64, 128, ...,
// 1024 in turn, and the first finite result is scaled back by 2^s. The
// smallest such scale drops only terms below 2^(s - 1074), far below the
// rounding of the overflowing ones. Every real part of a result that the
// plain evaluation leaves finite keeps its value, and so does every finite
// result.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <span>
#include <type_traits>
#include <utility>

#include "core/coeffs/small_matrix.hpp"

namespace quorix_core::coeffs::scaled {

inline constexpr int kFirstTangentScale = 64;
inline constexpr int kLastTangentScale = 1024;

// The real numbers of a value, complex ones as real and imaginary part: the
// spans that `parts(v)` returns (of const double for a const v).
template <class T>
using RealSpan = std::span<std::conditional_t<std::is_const_v<T>, const double, double>>;

template <class T>
RealSpan<T> reals(T* data, std::size_t count) noexcept {
  return {reinterpret_cast<typename RealSpan<T>::pointer>(data), count * (sizeof(T) / sizeof(double))};
}

template <class Value, class Parts>
bool finite(const Value& v, Parts parts) noexcept {
  for (const auto span : parts(v))
    for (const double x : span)
      if (!std::isfinite(x)) return false;
  return true;
}

// A non-finite `plain` value: the first finite `evaluate(2^-s)` scaled back
// by 2^s, s = 64, 128, ..., 1024, with the finite parts of `plain` kept.
// Whether there was one.
template <class Value, class Evaluate, class Parts>
bool rescaled(Value& plain, Evaluate evaluate, Parts parts) {
  for (int s = kFirstTangentScale; s <= kLastTangentScale; s *= 2) {
    Value v = evaluate(std::ldexp(1.0, -s));
    const auto to = parts(v);
    for (const auto span : to)
      for (double& x : span) x = std::ldexp(x, s);
    if (!finite(v, parts)) continue;
    const auto from = parts(std::as_const(plain));
    for (std::size_t k = 0; k < from.size(); ++k)
      for (std::size_t i = 0; i < from[k].size(); ++i)
        if (std::isfinite(from[k][i])) to[k][i] = from[k][i];
    plain = std::move(v);
    return true;
  }
  return false;
}

// `evaluate(f)` evaluates with the tangent times f (f = 1 exactly for the
// plain evaluation).
template <class Evaluate, class Parts>
auto linear_in_range(Evaluate evaluate, Parts parts) {
  auto value = evaluate(1.0);
  if (!finite(value, parts)) rescaled(value, evaluate, parts);
  return value;
}

// The same for a map bilinear in a cotangent and the directions of the
// inputs it is paired with (a pullback): `evaluate(fc, fd)` with the
// cotangent times fc and each direction times fd. The directions are scaled
// first (a side's derivative along one input overflows where its matrix is
// near 2^1023), then the cotangent (the chain of adjoints overflows).
template <class Evaluate, class Parts>
auto bilinear_in_range(Evaluate evaluate, Parts parts) {
  auto value = evaluate(1.0, 1.0);
  if (finite(value, parts) || rescaled(value, [&](double f) { return evaluate(1.0, f); }, parts)) return value;
  rescaled(value, [&](double f) { return evaluate(f, 1.0); }, parts);
  return value;
}

// The parts of a 2 x 2 block.
struct BlockParts {
  template <class M>
  auto operator()(M& m) const noexcept {
    return std::array{reals(m.v.data(), m.v.size())};
  }
};

}  // namespace quorix_core::coeffs::scaled
