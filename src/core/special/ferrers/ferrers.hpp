// Ferrers functions of the first kind P_nu^m(x) (Condon-Shortley phase) of
// non-integer degree 0 < nu <= 128, integer order |m| < nu and -1 < x < 1,
// with dP/dx on request, computed in extended range (Scaled).
//
// Algorithm map (the caller, the angular evaluation, picks the region):
//   |x| <= 0.25 (x > 0) or |x| <= 0.5 (x <= 0), nu < 16, |m| < 21 and
//   (nu + 1/2)|x| <= 2.5   -> central: Maclaurin series of
//                              (1 - x^2)^(-m/2) P_nu^-m (DLMF 14.3.1 at 0)
//   x >= 0                 -> regular: F(m - nu, m + nu + 1; m + 1; (1 - x)/2)
//                              (DLMF 14.3.1) at a lower degree with the same
//                              fractional part, raised by the recurrence in
//                              degree (DLMF 14.10.4, 14.10.5)
//   x < 0                  -> reflected: the logarithmic connection formula
//                              about x = -1 (DLMF 15.8.10) or the reflection
//                              P(-t) = cos P(t) - (2/pi) sin Q(t) (DLMF 14.9.10)
//
// central and regular return P_nu^-m and the weighted derivative
// (1 - x^2) dP_nu^-m/dx; the caller turns them into P_nu^m with
// (-1)^m gamma_ratio(m, nu) and converts with finish. reflected does both
// itself.
#pragma once

#include <cstdint>
#include <utility>

#include "core/result.hpp"
#include "core/special/ferrers/gamma.hpp"
#include "core/special/ferrers/scaled.hpp"

namespace quorix_core::special::ferrers {

// (value, weighted derivative): P_nu^-m(x) and (1 - x^2) dP_nu^-m/dx.
struct Pair {
  Scaled value;
  Scaled weighted;
};

enum class Want : std::uint8_t {
  Value,               // the weighted derivative is returned as zero
  ValueAndDerivative,
};

// Series about x = 0; m >= 0 below 21 by the region rule.
Result<Pair> central(std::int32_t m, double nu, double x, Want want);
// Series about x = 1 with the recurrence in degree; 0 <= m <= 130, x >= 0.
Result<Pair> regular(std::int32_t m, double nu, double x);
// P_nu^m(-t) for 0 < t < 1 and signed m, finished.
Result<double> reflected(std::int32_t m, double nu, double t);
// (P_nu^m(-t), dP_nu^m/dx at x = -t), finished.
Result<std::pair<double, double>> reflected_with_derivative(std::int32_t m, double nu, double t);

// 2^-54: a series term below this fraction of the running total is small.
inline constexpr double kTermTolerance = 5.551115123125783e-17;
// Every series loop gives up after this many terms.
inline constexpr int kTermBudget = 20001;

}  // namespace quorix_core::special::ferrers
