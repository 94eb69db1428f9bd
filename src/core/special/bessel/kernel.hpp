// Bessel and Hankel functions of real order and complex argument, cylindrical
// and spherical, as values or first and second derivatives in z, on top of
// the complex Bessel library (platform/bessel). Pure functions.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::special::bessel {

// Validated entry point: the value (derivative 0) or the first or second
// derivative of C_nu(z) or, when spherical, of f_nu(z) = s(z) C_{nu+1/2}(z).
// The result is always finite.
Result<cplx> bessel(BesselKind kind, bool spherical, std::uint8_t derivative, double order, cplx z);

// bessel() at the orders order + k, k < count <= kRunMax, at one z, from one
// recurrence over the orders. False when the run does not apply (negative,
// subnormal or very large orders, z = 0, the small-argument spherical J series)
// or any member fails or is not finite: the caller then evaluates each
// member by bessel(), which reports the failure.
inline constexpr std::size_t kRunMax = 128;
bool bessel_run(BesselKind kind, bool spherical, std::uint8_t derivative, double order, cplx z,
                std::size_t count, cplx* out) noexcept;

// bessel(H1, false, 0, order[i], z[i]) for i = 0, 1 at once, the recurrences
// of the two side by side, where both take the library's fast path of integer
// orders. False when either does not (out unspecified): the caller then
// evaluates each by bessel(), which reports any failure.
bool hankel1_pair(const double order[2], const cplx z[2], cplx out[2]) noexcept;
// bessel(J, false, 0, order[i], z[i]) for two integer orders: the two
// recurrences side by side where both take the same path of the library
// (besselj_pair_path), else one after the other; false when either fails (or
// an order is not an integer).
bool besselj_pair(const double order[2], const cplx z[2], cplx out[2]) noexcept;
// The library's path for bessel(J, false, 0, order, z): 0 none that pairs, 1
// or 2 (elements of one path are worth pairing).
int besselj_pair_path(double order, cplx z) noexcept;

// One plain value, no validation and no finiteness test.
Result<cplx> bessel_raw(BesselKind kind, bool spherical, double order, cplx z);

// C_nu(z), ..., C_{nu+count-1}(z); nu may be negative and the orders may cross
// zero.
Result<std::vector<cplx>> sequence(BesselKind kind, std::uint64_t count, double order, cplx z);

// (f_nu(z), f_{nu+1}(z)) of the spherical function of the given kind.
Result<std::pair<cplx, cplx>> spherical_pair(BesselKind kind, double order, cplx z);

// (H1_{n-1}(z), H1_n(z)).
Result<std::pair<cplx, cplx>> hankel_below(std::int32_t n, cplx z);

// The spherical factor s(z) = sqrt(pi / (2z)), continuous from above on the
// negative real axis; NaN at z = 0.
cplx spherical_factor(cplx z) noexcept;

// cos(pi a) and sin(pi a) for a >= 0, exact at the quarter points.
double cos_pi(double a) noexcept;
double sin_pi(double a) noexcept;

}  // namespace quorix_core::special::bessel
