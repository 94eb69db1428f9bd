// A proof that a Kambe integral lies beyond the double range, from bounds
// of its path in the t-plane alone, decided before any quadrature: a value
// out of range is then not sought.
#pragma once

#include <cstdint>

#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {

// True when |I_n(z, eta)| certainly lies beyond the double range by a wide
// margin (a factor e^16). Decided from the endpoint term E = eta^(n+3)
// exp(1/(2 eta^2) - z^2 eta^2 / 2) of the radial path from eta out to
// |t| = |zeta|^(-1/2): with x = 1 - eta^2/t^2 that leg is eta^(n+1) e^v times
// a Laplace integral of e^(-v x) h(x), which one integration by parts puts
// within |E|/2 of E where Re v is large (the bounds of h and h' on [0, x0]
// and beyond, for a few splits x0); the arc at that radius through the turn
// to -arg zeta and the ray beyond it are bounded by their largest integrand.
// False wherever this does not prove |I| > e^16 times the largest double, and
// for z = 0.
bool kambe_overflows(std::int32_t n, cplx z, cplx eta) noexcept;

}  // namespace quorix_core::special::integrals::kambe
