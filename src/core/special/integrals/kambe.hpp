// Kambe integrals of the Ewald lattice sums,
//
//   I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2 / 2 + 1 / (2 t^2)) dt,
//
// for a signed integer order n and complex z, eta (path from eta to +inf).
//
// Algorithm map (zeta = +-z with Re zeta >= 0, v = 1/(2 eta^2),
// w = z^2 eta^2 / 2, Q = exp(v - w), c = sqrt(pi/8)):
//   n = -2, 0      closed forms in erfc:  I_-2 = -i c (T1 - T2),
//                  I_0 = c (T1 + T2) / zeta, T1,2 = e^(-+i zeta)
//                  erfc((zeta eta -+ i/eta)/sqrt 2)
//   n = -3, -1     series in scaled incomplete gamma functions,
//                  I_n = eta^(n+1)/2 sum_m v^m/m! g((n+1)/2 - m),
//                  g(a) = w^(-a) Gamma(a, w)
//   n above these  upward three-term recurrence from the base pair
//                  z^2 I_(n+2) = (n+1) I_n - I_(n-2) + eta^(n+1) Q
//   n below these  the series or the downward recurrence, whichever the
//                  excess |v| - Re v (growth of the series terms) and the
//                  rounding bounds favour.
//   any n          (kambe_or_path only) the first value that its method
//                  certifies (a bound, spread by 1 + |n| + |v| + |w| + |z|
//                  for the above, of at most 1e-8 / u times |I|, u the unit
//                  roundoff): the above (beyond |z| = 64 only where the
//                  descent agrees); at z = 0 the series and the closed form
//                  of kambe_origin.hpp; else the steepest descent of
//                  kambe_descent.hpp; NaN where none does, and beyond the
//                  double range (kambe_overflow.hpp) the above's value if
//                  it is not finite.
// Every value comes with a bound: its rounding error is about the unit
// roundoff times the bound, and up to that spread more where the powers,
// exponentials and erfc values that the methods form round by more than a
// unit (the bound counts each term as rounded once).
//
// The order range of the system is |n| <= 260; callers enforce it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/numerics/complex.hpp"

namespace quorix_core::special::integrals::kambe {

using numerics::cplx;

// sqrt(pi/8).
inline constexpr double kC = 0.6266570686577502;

struct BoundedKambe {
  cplx value;
  double bound;
};

// Two orders of one parity, the lower first.
struct KambePair {
  BoundedKambe low;
  BoundedKambe high;
};

struct EvenTerms {
  cplx t1;
  cplx t2;
  cplx zeta;
};

// Optional coefficient table v^m / m! of the series.
using Table = std::optional<std::span<const cplx>>;

cplx kambe(std::int32_t n, cplx z, cplx eta) noexcept;
BoundedKambe kambe_with_bound(std::int32_t n, cplx z, cplx eta) noexcept;
// The value that the first method to certify it gives (see the map above),
// or NaN: never a value that its own bound disowns. The function's own faces
// take it (ufunc, scalar, arrays, records and their derivatives); the
// lattice sums keep kambe and kambe_with_bound and weigh the bound in their
// own accuracy tests (a descent per lattice point would cost them a
// hundredfold).
cplx kambe_or_path(std::int32_t n, cplx z, cplx eta) noexcept;

// True where kambe_or_path may take its descent, at about a hundred times
// the cost of an ordinary element: from |v| = 16 on. False for a NaN.
inline bool costly_split(cplx eta) noexcept {
  return 32.0 * (eta.real() * eta.real() + eta.imag() * eta.imag()) < 1.0;
}

EvenTerms even_terms(cplx z, cplx eta) noexcept;
// Orders (-2, 0) when odd is false, (-3, -1) when it is true.
KambePair base_pair(bool odd, cplx z, cplx eta) noexcept;
// n above the base's high order, of its parity.
BoundedKambe kambe_upward(std::int32_t n, cplx z, cplx eta, const KambePair& base, double weight) noexcept;
// (I_(n-2), I_n) for n >= 1 odd or n >= 2 even by the upward recurrence of
// kambe_with_bound, as mantissas and bounds times one power of two
// 2^exponent: at a small |z| the integrals grow like (n - 1)!! / z^(n+1)
// past the double range while the lattice terms they weigh (beside a solid
// harmonic of size |p|^l) do not. Each step adds about one rounding of the
// value to the bounds, so a ratio of bound to value near the number of steps
// is no loss; a far larger one is the cancellation for which kambe_with_bound
// turns to the series. Nothing for an order below that range.
struct ScaledKambePair {
  KambePair pair;
  std::int64_t exponent = 0;
};
std::optional<ScaledKambePair> kambe_upward_scaled(std::int32_t n, cplx z, cplx eta) noexcept;
// The same pair from the series (one ladder), for the splits where the
// recurrence cancels: its terms stay in range as mantissas of the scaled
// ladder.
std::optional<ScaledKambePair> kambe_series_scaled(std::int32_t n, cplx z, cplx eta) noexcept;
// n below the base's low order, of its parity.
BoundedKambe kambe_downward(std::int32_t n, cplx z, cplx eta, const KambePair& base) noexcept;
BoundedKambe kambe_series_with(std::int32_t n, Table table, cplx z, cplx eta) noexcept;
// Orders (n1, n2) of one parity, returned in that order.
KambePair kambe_series_with(std::pair<std::int32_t, std::int32_t> orders, Table table, cplx z, cplx eta) noexcept;

// Helpers shared with the prepared tables.
namespace detail {
// zeta: z when Re z >= 0 (or NaN), else -z.
cplx zeta_of(cplx z) noexcept;
// v = 1/(2 eta^2).
cplx half_inverse_square(cplx eta) noexcept;
// Exponent 1/(2 eta^2) - z^2 eta^2 / 2 of Q.
cplx boundary_exponent(cplx z, cplx eta) noexcept;
// The closed forms of orders -2 and 0 from the erfc terms.
cplx closed_minus_two(const EvenTerms& t) noexcept;
cplx closed_zero(const EvenTerms& t) noexcept;
// Even terms with the erfc arguments u1, u2.
EvenTerms even_terms(cplx z, cplx eta, cplx& u1, cplx& u2) noexcept;
// eta^k Q with Q = e^x (x the boundary exponent): the plain product where
// both factors are normal doubles, else formed from mantissas and exponents,
// so that a power that overflows beside an exponential that underflows (or
// the reverse) still gives a product in range.
cplx boundary_term(cplx eta, std::int64_t k, cplx q, cplx x) noexcept;
// I_(j) = (j+3) I_(j+2) - z^2 I_(j+4) + eta^(j+3) Q.
cplx downward_step(std::int64_t j, cplx i2, cplx i4, cplx z2, cplx eta, cplx q) noexcept;
}  // namespace detail

}  // namespace quorix_core::special::integrals::kambe
