// The root of k^2 - q^2 that a passive medium of wavenumber k propagates: a
// propagation constant (axial, transverse or normal) with Im >= 0, so the
// wave decays in the direction it travels. A real root of a lossless medium
// with Re k < 0 (a negative-index medium) is the limit of a small loss,
// k = k' + i0: k^2 - q^2 lies just below the positive axis, whose root decays
// with a negative real part. For Re k >= 0 or a root off the real axis this
// is the principal root, negated when its imaginary part is negative.
#pragma once

#include <complex>

#include "core/numerics/jet.hpp"

namespace quorix_core::numerics {

// A real positive principal root of a lossless medium with Re k < 0.
inline bool backward_root(std::complex<double> k, std::complex<double> root) noexcept {
  return root.imag() == 0.0 && root.real() > 0.0 && k.real() < 0.0 && !(k.imag() < 0.0);
}

// Whether the principal root `root` of k^2 - q^2 is negated.
inline bool negated_root(std::complex<double> k, std::complex<double> root) noexcept {
  return root.imag() < 0.0 || backward_root(k, root);
}

// The passive root from the principal one; a negated real root keeps +0i.
inline std::complex<double> passive_root(std::complex<double> k, std::complex<double> root) noexcept {
  if (backward_root(k, root)) return {-root.real(), 0.0};
  return root.imag() < 0.0 ? -root : root;
}

// The same on jets: the derivatives flip with the value.
template <std::size_t N>
jet::Jet<N> passive_root(std::complex<double> k, const jet::Jet<N>& root) noexcept {
  if (!negated_root(k, root.value)) return root;
  jet::Jet<N> flipped = -root;
  if (flipped.value.imag() == 0.0) flipped.value.imag(0.0);
  return flipped;
}

// sin t = k_rho / k of a wave with cos t = kz / k, from the principal root s
// of 1 - cos^2 t. For an evanescent wave of a lossless medium with Re k < 0 a
// small loss moves 1 - cos^2 t below the negative axis (its imaginary part is
// 2 kz^2 Im k / k^3 < 0), so the limit is -s: the passive k_rho over k. Every
// other sine is s.
inline std::complex<double> passive_sine(std::complex<double> k, std::complex<double> s) noexcept {
  if (s.real() == 0.0 && s.imag() > 0.0 && k.real() < 0.0 && k.imag() == 0.0) return {0.0, -s.imag()};
  return s;
}

}  // namespace quorix_core::numerics
