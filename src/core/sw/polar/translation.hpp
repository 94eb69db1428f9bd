// The spherical translation coefficient of one mode pair at a displacement in
// polar form (k r, theta, phi), all three complex:
//   T = sum over the coupling terms of c_t z_p(k r) P_p^q(cos theta) e^(i q phi),
// q = source order - destination order, z_p = j_p (regular) or h_p (outgoing).
// P_p^q = s^|q| L_p with L_p a polynomial in cos theta (the Condon-Shortley
// recurrence divided by the sine power), and s = sin theta taken with a
// non-negative real part, exactly 0 on the axis, so that the sine power is
// applied once through F = s^|q| e^(i q phi).
//
// Terms whose unnormalised factors leave the double range are summed from
// reduced coefficients and normalised Legendre functions; where F or a radial
// value itself leaves it (s^|q| below 1e-308 near the axis beside h_p near
// 1e300, h_p below 1e-308 at a large Im(k r)), from those with F and z_p as
// mantissa and exponent (numerics/scaled.hpp, coeffs/scaled_radial.hpp).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/basis/spherical.hpp"
#include "core/result.hpp"
#include "core/sw/coupling.hpp"

namespace quorix_core::sw::polar {

using cplx = std::complex<double>;

// k r, theta, phi.
using PolarArgument = std::array<cplx, 3>;

class PolarTranslation {
 public:
  std::vector<coupling::TranslationTerm> terms;
  // Over the terms whose coefficient is in range (coupling::in_range); none: 2^31 - 1 and 0.
  std::int32_t lowest_degree = 2147483647;
  std::int32_t highest_degree = 0;
  std::int32_t q = 0;                       // source order - destination order
  bool singular = false;
  // Every coefficient is in range (coupling::in_range): none is a lost term.
  bool coefficients_in_range = true;

  // "invalid spherical mode" unless both modes are valid (destination first).
  static Result<PolarTranslation> prepare(const Mode& destination, const Mode& source, bool helicity, bool singular);

  Result<cplx> value(const PolarArgument& arguments) const;
  // conj(dT/da) cotangent for a = k r, theta, phi. A zero cotangent still
  // validates the arguments through value.
  Result<PolarArgument> pullback(const PolarArgument& arguments, cplx cotangent) const;
  // dT along the argument tangents; the arguments must be finite.
  Result<cplx> pushforward(const PolarArgument& arguments, const PolarArgument& tangents) const;
};

inline constexpr const char* kNonFiniteTranslation = "non-finite translation or derivative";

}  // namespace quorix_core::sw::polar
