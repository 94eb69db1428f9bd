// Kambe integrals at z = 0, I_n(0, eta) = int_eta^inf t^n e^(1/(2 t^2)) dt
// for n <= -2, by a series that holds where the gamma series and the
// downward recurrence of kambe.hpp both cancel: a small eta away from the
// real axis (Re v < 0 or |v| large, v = 1/(2 eta^2)) at an order deeper
// than |v|.
//
// With t = eta x^(-1/2) the ray from eta outward becomes x in (0, 1], and
// with p = -(n+3)/2 >= -1/2
//   I_n(0, eta) = eta^(n+1)/2 int_0^1 x^p e^(v x) dx
//               = eta^(n+1)/2 e^v sum_k (-v)^k / ((p+1)(p+2)...(p+1+k)),
// the integral being e^v M(1, p+2, -v)/(p+1) (DLMF 13.2.2, 13.4.1). The terms
// shrink from the first one on where p + 1 > |v|, whatever the phase of v:
// the series in v of kambe.hpp instead sums terms up to e^|v| to a value of
// size e^(Re v), and the recurrence in the order grows its rounding by about
// (p + 1)/|v| a step.
#pragma once

#include <cstdint>

#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {

// For odd n the recurrence in the order from the closed form
// I_(-3)(0, eta) = e^v - 1 holds where p < |v| instead (its rounding shrinks
// by (p+1)/|v| a step), which the series of kambe.hpp, cancelling in its base
// value, does not give.
//
// I_n(0, eta) for n <= -2 and eta != 0 with its rounding bound, whichever of
// the two bounds less: for the series the sum of the term moduli and of the
// rounding of e^v and eta^(n+1) ((|v| + |n+1|) |S|), times the factor
// |eta^(n+1) e^v / 2|. A value
// beyond the double range is not finite, with an infinite bound where the
// series overflowed.
BoundedKambe kambe_origin(std::int32_t n, cplx eta) noexcept;

// I_n(0, eta) for n <= -2 in closed form, where both of the above cancel (an
// order shallower than |v| far from the real axis): with a = -(n+1)/2 and
// sigma = -v x,
//   I_n(0, eta) = eta^(n+1)/2 (-v)^(-a) gamma(a, -v)
//               = 2^(a-1) e^(-i pi a (2k+1)) (Gamma(a) - Gamma(a, -v)),
// the principal branches, 2 arg eta + arg(-v) = (2k+1) pi. Where Re v < 0
// and |v| passes a, Gamma(a, -v) ~ (-v)^(a-1) e^v is a small correction to
// Gamma(a). Its bound counts Gamma(a) and a unit per |a| and |v| in
// Gamma(a, -v) (the exponential and the power it forms); NaN with an
// infinite bound on the cut (eta real) or where a part is not finite. With
// `relative`, also bound / |I|, finite where |I| bound overflows.
BoundedKambe kambe_origin_gamma(std::int32_t n, cplx eta, double* relative = nullptr) noexcept;

}  // namespace quorix_core::special::integrals::kambe
