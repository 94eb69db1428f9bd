// Wigner rotation functions of integer degree l and orders m, k for complex
// Euler angles:
//   d^l_mk(theta) = <l m| exp(-i theta J_y) |l k>,
//   D^l_mk(phi, theta, psi) = exp(-i m phi) d^l_mk(theta) exp(-i k psi).
// Both are entire in the angles. d^1_10 = -sin(theta)/sqrt(2),
// d^1_11 = (1 + cos theta)/2.
//
// Method: the symmetries d_mk = (-1)^(m-k) d_km = d_-k,-m reduce to
// M >= |K|; then, in the Jacobi-polynomial form of d (Edmonds, Angular
// Momentum in Quantum Mechanics, ch. 4),
//   d^l_MK = s sqrt((l+M)! (l-M)! / ((l+K)! (l-K)!))
//            sin(theta/2)^(M-K) cos(theta/2)^(M+K) P_(l-M)^(M-K, M+K)(cos theta)
// with the Jacobi polynomial from its three-term recurrence (DLMF 18.9.1-2).
// The derivative in theta runs the same code on first-order jets.
#pragma once

#include <complex>
#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::special::wigner {

using cplx = std::complex<double>;

inline constexpr std::int32_t kMaxWignerDegree = 128;
inline constexpr const char* kWignerDegreeOrAngle = "require 0 <= l <= 128 and finite Wigner angle";
inline constexpr const char* kWignerAnglesNotFinite = "Wigner angles must be finite";
inline constexpr const char* kWignerNonFiniteResult = "non-finite Wigner result";
inline constexpr const char* kWignerNonFiniteDerivative = "non-finite Wigner derivative";

// d^l_mk(theta). l outside [0, 128] or a non-finite theta is InvalidInput;
// |m| > l or |k| > l gives 0.
Result<cplx> wigner_small_d(std::int32_t l, std::int32_t m, std::int32_t k, cplx theta);

// D^l_mk(phi, theta, psi); non-finite angles fail first.
Result<cplx> wigner_d(std::int32_t l, std::int32_t m, std::int32_t k, cplx phi, cplx theta, cplx psi);

// What the derivatives of D need at one point: the phase e, d(theta) and the
// holomorphic derivative d'(theta); D = e d. zero marks orders outside the
// degree (every part 0). Unlike the value path this reports no non-finite
// result: callers test what they form from it.
struct WignerDParts {
  cplx phase{}, d{}, d_theta{};
  bool zero = false;
};

// The checks of wigner_d in its order, so that a derivative fails where the
// value fails and with its message (labels may come from outside, unchecked):
// non-finite angles give "Wigner angles must be finite", then a degree outside
// [0, 128] "require 0 <= l <= 128 and finite Wigner angle", both before any
// arithmetic on the labels; then orders outside the degree give zero parts.
Result<WignerDParts> wigner_d_parts(std::int32_t l, std::int32_t m, std::int32_t k, cplx phi, cplx theta, cplx psi);

}  // namespace quorix_core::special::wigner
