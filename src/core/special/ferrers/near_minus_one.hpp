// Building blocks of the Ferrers functions for -1 < x < 0, exposed for tests.
// With t = -x and z = (1 - t)/2, P_nu(-t) = F(-nu, nu + 1; 1; 1 - z) is
// expanded about z = 0 in its logarithmic form (DLMF 15.8.10); the terms
// where the factor (k - nu) nearly vanishes and psi(nu + 1 - k) has its pole
// are combined analytically, so degrees close to an integer lose nothing.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "core/special/ferrers/scaled.hpp"

namespace quorix_core::special::ferrers {

// Order-zero quantities at t: A = P_nu(t), A' = (1 - t^2) dA/dt,
// B = -(2/pi) Q_nu(t), B' = (1 - t^2) dB/dt.
struct OrderZero {
  double a;
  double a_weighted;
  double b;
  double b_weighted;
};

// What must be accurate: A and B (0), also B' (1), all four (2); the others
// are returned as 0.
enum class OrderZeroKind : std::uint8_t { Values = 0, ValuesAndSecondKindDerivative = 1, All = 2 };

// psi(y) for y > 0: upward shift to y >= 10, then the asymptotic series
// (DLMF 5.11.2).
double digamma(double y);
// psi(2 - f) - psi(1 + f) = (c_f - 1)/f + 1/(1 - f) by reflection (DLMF 5.5.4)
// for f <= 1/2, with c_f = pi f cot(pi f); directly above.
double digamma_reflection_step(double f, double c_f);
// pi f cot(pi f) for the fractional part f of nu, from sin and cos of pi nu.
double pi_f_cot(double f, double sin_pi_nu, double cos_pi_nu);

Result<OrderZero> log_series(double nu, double t, double c_f);
// At a working degree not above 3/(2 sqrt z) - 1/2 and raised to nu by the
// recurrence in degree, so the series stays short for large degrees.
Result<OrderZero> order_zero(double nu, double t, double c_f, OrderZeroKind kind);

struct SingularPart {
  Scaled value;     // -(2/pi) Q_nu^m(t)
  Scaled weighted;  // (1 - t^2) d/dt of it
};
// From order 0 to m >= 1 by the recurrence in order (DLMF 14.10.1).
SingularPart raise_singular(std::int32_t m, double nu, double t, double b, double b_weighted);

}  // namespace quorix_core::special::ferrers
