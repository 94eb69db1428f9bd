// Cylindrical wave modes and their transverse wavenumber.
#pragma once

#include <complex>
#include <cstdint>

#include "core/numerics/jet.hpp"

namespace quorix_core::cw {

inline constexpr std::int32_t kMaxOrder = 128;

// Axial wavenumber kz (finite), order |m| <= 128, polarisation index 0 or 1.
struct Mode {
  double kz = 0.0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// kz finite, |m| <= 128 (m = -2^31 included) and pol <= 1.
bool is_valid(const Mode& mode) noexcept;

// krho = sqrt(k^2 - kz^2) on the principal branch, negated when its imaginary
// part is negative so that Im krho >= 0 (the wave decays away from the axis).
// A real root of a lossless medium with Re k < 0 takes the sign of Re k, the
// limit of a small loss, so the waves are continuous in the medium.
std::complex<double> transverse_wavenumber(std::complex<double> k, double kz) noexcept;

namespace detail {

// A real root of a lossless medium with Re k < 0 (a negative-index medium):
// the limit of a small loss, k = k' + i0, puts k^2 - kz^2 just below the
// positive axis, whose root decays with Re krho < 0.
inline bool backward(std::complex<double> k, std::complex<double> root) noexcept {
  return root.imag() == 0.0 && root.real() > 0.0 && k.real() < 0.0 && !(k.imag() < 0.0);
}

}  // namespace detail

// The same on jets: the derivatives follow 1 / (2 krho) and flip with the value.
template <std::size_t N>
numerics::jet::Jet<N> transverse(const numerics::jet::Jet<N>& k, const numerics::jet::Jet<N>& kz) noexcept {
  const numerics::jet::Jet<N> s = (k * k - kz * kz).sqrt();
  if (!detail::backward(k.value, s.value) && !(s.value.imag() < 0.0)) return s;
  numerics::jet::Jet<N> flipped = -s;
  if (flipped.value.imag() == 0.0) flipped.value.imag(0.0);  // a real root keeps +0
  return flipped;
}

}  // namespace quorix_core::cw
