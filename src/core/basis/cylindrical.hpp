// Cylindrical wave modes and their transverse wavenumber.
#pragma once

#include <complex>
#include <cstdint>

#include "core/numerics/jet.hpp"
#include "core/numerics/passive_root.hpp"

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

// The same on jets: the derivatives follow 1 / (2 krho) and flip with the value.
template <std::size_t N>
numerics::jet::Jet<N> transverse(const numerics::jet::Jet<N>& k, const numerics::jet::Jet<N>& kz) noexcept {
  return numerics::passive_root(k.value, (k * k - kz * kz).sqrt());
}

}  // namespace quorix_core::cw
