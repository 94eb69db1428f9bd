// Associated Legendre functions P_v^m(x) and the angular functions of vector
// spherical waves, pi_lm = m P_l^m / sin(theta) and tau_lm = dP_l^m(cos
// theta)/d theta:
//   integer degree 0..128, complex x  -> the factor-pair recurrence and the
//                                        principal sine (factor_pair.hpp)
//   non-integer degree, real -1 < x <= 1 -> the Ferrers functions (ferrers/)
#pragma once

#include <cstdint>
#include <utility>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/result.hpp"

namespace quorix_core::special::legendre {

using numerics::cplx;

// One byte; every code other than 0 and 1 is treated as Tau.
enum class AngularFunction : std::uint8_t { Legendre = 0, Pi = 1, Tau = 2 };

inline constexpr const char* kAngularDomain =
    "angular functions require 0 <= degree <= 128, integer order and finite argument";
inline constexpr const char* kRealDegreeArgument = "noninteger degrees require real Legendre arguments";
inline constexpr const char* kRealDegreeDomain =
    "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required";
inline constexpr const char* kNonFiniteAngular = "non-finite angular result";
inline constexpr const char* kRealLpmv =
    "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation";

// One validated value of P_v^m(x), pi_lm(x) or tau_lm(x).
Result<cplx> angular_value(AngularFunction function, double degree, double order, cplx x);

// P_v^m(x) at real x: angular_value at x + 0i, kept only when its imaginary
// part is zero (-0 included, NaN not). That fails exactly at an integer
// degree v >= |m| with odd m at |x| > 1, where P_v^m continues across its cut
// with an imaginary part.
Result<double> lpmv_real(double degree, double order, double x);

// cos(theta) and the sine with non-negative real part, with three directional
// derivatives each; a real multiple of pi gives a sine of exactly +0.
std::pair<numerics::jet::Jet<3>, numerics::jet::Jet<3>> polar_trig(const numerics::jet::Jet<3>& theta);

// The angular factor of a vector spherical wave component at (cos, sin) =
// trig: helicity basis tau + (2 other - 1) pi, parity basis tau when
// pol = other and pi otherwise. No validation.
cplx polarized_angular(std::int32_t l, std::int32_t m, std::pair<cplx, cplx> trig,
                       std::pair<std::uint8_t, std::uint8_t> pols, bool helicity);

namespace detail {
// Validation shared by values and argument derivatives; decides between the
// integer path (degree and order as int32) and the non-integer path.
struct Checked {
  bool zero;          // |order| > degree: the answer is 0
  bool integer;       // integer degree
  std::int32_t l, m;  // integer path
  double degree;      // non-integer path
  double x;           // non-integer path: the real argument
};
Result<Checked> check_angular(AngularFunction function, double degree, double order, cplx x);
// df/dx of one element, validated exactly as angular_value.
Result<cplx> angular_derivative(AngularFunction function, double degree, double order, cplx x);
}  // namespace detail

inline constexpr const char* kUndefinedDerivative = "angular argument derivative is undefined or non-finite";

}  // namespace quorix_core::special::legendre
