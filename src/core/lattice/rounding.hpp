// Absolute rounding bounds of a jet: one non-negative double per component
// (the value, then each derivative), in units of the unit roundoff 2^-52 once
// a caller scales them. The size of a complex number in a bound is its 1-norm
// |Re| + |Im|.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "core/numerics/jet.hpp"

namespace quorix_core::lattice {

// Component c of a jet: the value for c = 0, else derivative c - 1.
template <std::size_t N>
inline const std::complex<double>& component(const numerics::jet::Jet<N>& j, std::size_t c) noexcept {
  return c == 0 ? j.value : j.derivatives[c - 1];
}
template <std::size_t N>
inline std::complex<double>& component(numerics::jet::Jet<N>& j, std::size_t c) noexcept {
  return c == 0 ? j.value : j.derivatives[c - 1];
}

inline double one_norm(std::complex<double> z) noexcept { return std::fabs(z.real()) + std::fabs(z.imag()); }

namespace accuracy {

// Unit roundoff of the bounds and the largest relative loss accepted.
inline constexpr double kUnitRoundoff = 2.220446049250313e-16;
inline constexpr double kLossThreshold = 1e-3;

template <std::size_t N>
struct Rounding {
  std::array<double, N + 1> bounds{};  // component order of the jet

  double& operator[](std::size_t c) noexcept { return bounds[c]; }
  double operator[](std::size_t c) const noexcept { return bounds[c]; }

  Rounding& operator+=(const Rounding& other) noexcept {
    for (std::size_t c = 0; c <= N; ++c) bounds[c] += other.bounds[c];
    return *this;
  }

  bool is_zero() const noexcept {
    for (double b : bounds)
      if (b != 0.0) return false;
    return true;
  }

  // The bound of (a quantity bounded by `bound`) times the exact jet x, by the
  // product rule on the bounds. A zero bound stays zero without forming any
  // product, so a non-finite x cannot turn it into NaN.
  static Rounding times(const Rounding& bound, const numerics::jet::Jet<N>& x) noexcept {
    if (bound.is_zero()) return bound;
    const double t = one_norm(x.value);
    Rounding r;
    r[0] = bound[0] * t;
    for (std::size_t j = 1; j <= N; ++j) r[j] = bound[j] * t + bound[0] * one_norm(x.derivatives[j - 1]);
    return r;
  }

  // factor (|Re x_c| + |Im x_c|) for every component.
  static Rounding relative(const numerics::jet::Jet<N>& x, double factor) noexcept {
    Rounding r;
    for (std::size_t c = 0; c <= N; ++c) r[c] = factor * one_norm(component(x, c));
    return r;
  }
};

}  // namespace accuracy
}  // namespace quorix_core::lattice
