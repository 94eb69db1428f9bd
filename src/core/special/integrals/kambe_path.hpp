// Kambe integrals by quadrature along a deformed path, for the arguments at
// which the gamma series cancels: a small split eta far from the real axis
// makes the series terms grow like e^(|v| - Re v) (v = 1/(2 eta^2)), and the
// odd orders have no closed form to fall back on.
//
// With zeta = +-z (Re zeta >= 0) of argument alpha and eta of argument
// theta, the path runs
//   A  radially from eta out to the radius r* = max(|eta|, |zeta|^(-1/2)),
//   B  along the circle |t| = r* to the direction -alpha, through the angle
//      -(alpha + theta) (the short way while Re(zeta eta) > 0; up to
//      3 pi / 2 either way beyond),
//   C  radially from there to where the Gaussian e^(-|z|^2 r^2 / 2) has
//      fallen by e^-60 below the largest integrand seen.
// On A the term 1/(2 t^2) only shrinks; on B both exponents are at most
// about |z|/2 in modulus; on C the integrand decays monotonically at the end.
// The path is homotopic in C \ {0} to the continuation of the real path
// from a positive eta and a positive z, with theta in (-pi, pi] and alpha in
// [-pi/2, pi/2]: the continuation that the gamma series and the recurrences
// follow. Each leg is cut into panels on which the logarithm of the integrand
// changes by at most about one unit (adaptive bisection), and each panel
// gets a 16-point Gauss-Legendre rule, far past double precision there.
#pragma once

#include <cstdint>

#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {

// I_n(z, eta) with bound sum |w_i f(t_i) t'_i|_1 (1 + |log f(t_i)|_1) over the
// nodes. Requires z != 0; otherwise, or when the path would need too many
// panels, the value is NaN and the bound infinite.
BoundedKambe kambe_path(std::int32_t n, cplx z, cplx eta) noexcept;

// True when |I_n(z, eta)| certainly lies beyond the double range by a wide
// margin, so that kambe_path could only return a value that is not finite,
// after a quadrature whose cost grows like |1/eta^2|. Decided from the
// endpoint term E = eta^(n+3) exp(1/(2 eta^2) - z^2 eta^2 / 2) of the radial
// leg: with x = 1 - eta^2/t^2 that leg is eta^(n+1) e^v times a Laplace
// integral of e^(-v x) h(x), which one integration by parts puts within
// |E|/2 of E where Re v is large (the bounds of h and h' on [0, x0] and
// beyond, for a few splits x0); the arc and the tail are bounded by their
// largest integrand.
// False wherever this does not prove |I| > e^16 times the largest double.
bool kambe_path_overflows(std::int32_t n, cplx z, cplx eta) noexcept;

}  // namespace quorix_core::special::integrals::kambe
