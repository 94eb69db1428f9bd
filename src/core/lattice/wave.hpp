// Angular factors of a lattice summand at a point given as jets: x +- i y,
// whose powers carry e^(i m phi), and the solid harmonic of a spherical mode.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/lattice/inputs.hpp"
#include "core/special/harmonics.hpp"

namespace quorix_core::lattice::wave {

using numerics::jet::Jet;

// x + i y for m >= 0, x - i y for m < 0, component by component; i s y is a
// full complex product, so an infinite part of y gives NaN parts as in
// ordinary complex arithmetic.
template <std::size_t N>
Jet<N> azimuthal(const Jet<N>& x, const Jet<N>& y, std::int32_t m) noexcept {
  const cplx is{0.0, m < 0 ? -1.0 : 1.0};
  Jet<N> r{x.value + numerics::mul(is, y.value), {}};
  for (std::size_t j = 0; j < N; ++j) r.derivatives[j] = x.derivatives[j] + numerics::mul(is, y.derivatives[j]);
  return r;
}

// R_l^m at the real parts of the point's values (the harmonic of
// special::harmonics::solid_in_range, to be normalised with the order
// normalization_order(l, m)), with derivative j the chain rule
// g_z z_j + (g_y y_j + (g_x x_j + 0)) through the harmonic's gradient.
// The caller guarantees |m| <= l.
template <std::size_t N>
Jet<N> solid_jet(std::int32_t l, std::int32_t m, const inputs::Vec3<N>& p) noexcept {
  const special::harmonics::Point at = {p[0].value.real(), p[1].value.real(), p[2].value.real()};
  if constexpr (N == 0) {
    return Jet<0>::constant(special::harmonics::solid_in_range<special::harmonics::Carry::Values>(l, m, at).value);
  }
  const auto h = special::harmonics::solid_in_range<special::harmonics::Carry::Gradient>(l, m, at);
  Jet<N> r{h.value, {}};
  for (std::size_t j = 0; j < N; ++j) {
    const cplx gx = numerics::mul(h.gradient[0], p[0].derivatives[j]) + cplx{};
    const cplx gy = numerics::mul(h.gradient[1], p[1].derivatives[j]) + gx;
    r.derivatives[j] = numerics::mul(h.gradient[2], p[2].derivatives[j]) + gy;
  }
  return r;
}

// The exponent e with 2^(e - 1) <= max |Re p_i| < 2^e (0 at the origin).
// R_l^m(p) = 2^(e l) R_l^m(2^-e p) holds exactly in floating point while
// neither side leaves the range: R_l^m grows like (2|m| - 1)!! |p|^l, past
// the range at degree 128 from |p| of about 3 on, while the products that
// carry it (k^l R_l^m, R_l^m / k^l with the normalisation) stay in range once
// the power of two moves into the wavenumber.
template <std::size_t N>
int unit_exponent(const inputs::Vec3<N>& p) noexcept {
  const double big = std::fmax(std::fabs(p[0].value.real()), std::fmax(std::fabs(p[1].value.real()),
                                                                       std::fabs(p[2].value.real())));
  int e = 0;
  std::frexp(big, &e);
  return e;
}

// 2^e p, component by component.
template <std::size_t N>
inputs::Vec3<N> times_power_of_two(const inputs::Vec3<N>& p, int e) noexcept {
  const double f = std::ldexp(1.0, e);
  return {inputs::scaled(p[0], f), inputs::scaled(p[1], f), inputs::scaled(p[2], f)};
}

}  // namespace quorix_core::lattice::wave
