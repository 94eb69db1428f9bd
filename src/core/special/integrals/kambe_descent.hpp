// Kambe integrals along paths of steepest descent, for every argument at
// which the gamma series and the recurrences of kambe.hpp cancel.
//
// With zeta = +-z (Re zeta >= 0), nu = (n + 1)/2 and U = log(zeta t^2),
//   I_n(z, eta) = (1/2) zeta^(-nu) int e^psi(U) dU,  psi(U) = nu U - zeta sinh U,
// an entire integrand (an incomplete Schlaefli integral of the Bessel
// functions of order nu, DLMF 10.9.18). The path runs from
//   U0 = ln|zeta eta^2| + i (arg zeta + 2 arg eta)
// to Re U = +inf along Im U = -arg zeta: the continuation of the real path
// from a positive eta and a positive z through the turn -(arg zeta + arg eta)
// that the gamma series and the recurrences follow. In the U-plane any path
// between these ends is the same integral; the valleys where Re psi falls to
// -inf are R_k (Re U -> +inf, Im U = -arg zeta + 2 pi k) and L_k (Re U ->
// -inf, Im U = arg zeta + pi + 2 pi k).
//
// Method (numerical steepest descent): the saddles cosh U = nu/zeta come in
// two classes, U = +-acosh(nu/zeta) + 2 pi i k (one class with three descent
// directions where the two coalesce, nu = +-zeta). From a saddle of each
// class, and from U0, the path of steepest descent (Im psi constant) is
// traced until Re psi has fallen far below its top and one exponential of
// sinh U dominates inside a valley, which then holds it; a descent that runs
// into another saddle ends there. The valleys and saddles with these paths
// form a graph, periodic in k (psi(U + 2 pi i) = psi(U) + 2 pi i nu); a
// search through it joins the valley or saddle where the descent from U0
// ends to R_0. The integral is the sum of the paths on that chain, each
// path of a class shifted by k weighing e^(2 pi i nu k) = +-1 times the
// path at k = 0, so that shifted paths passed both ways cancel exactly.
// Along a descent path the integrand keeps its phase: the sum does not
// cancel, whatever the size of 1/eta^2 or of z eta. Each path is cut into
// chords along which psi is nearly linear (it changes by at most 8, its
// quadratic term by a half unit), each with a 14-point Gauss-Legendre rule.
// The descent from U0 is summed in coordinates local to its exact start,
// psi from v = 1/(2 eta^2) and w = z^2 eta^2 / 2 as given, so that U0 as a
// rounded logarithm does not move it (|psi'(U0)| |U0| units at a small
// split); it is weighed by (1/2) eta^(n+1) e^(v - w), the saddles' paths by
// (1/2) zeta^(-nu) e^top, and the two parts added as mantissas and exponents.
#pragma once

#include <cstdint>

#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {

// I_n(z, eta) for z != 0 and eta != 0, finite, with its rounding bound: the
// error of the value is about the unit roundoff times the bound, which
// counts the rounding of psi at each node (from the sizes of its terms) and
// of the nodes' positions, the rule's, that of the two factors, the parts
// of the paths left out, and where the descent from U0 meets a saddle's the
// rounding of U0.
// Where a descent cannot be followed (no chain, too many steps), the value
// is NaN and the bound infinite; a value beyond the double range is not
// finite. With `relative`, also bound / |I| there: finite where |I| bound
// overflows near the top of the range, and 0 where a bound of the descent
// from U0 alone proves |I| beyond the range by e^16 (value +inf).
BoundedKambe kambe_descent(std::int32_t n, cplx z, cplx eta, double* relative = nullptr) noexcept;

}  // namespace quorix_core::special::integrals::kambe
