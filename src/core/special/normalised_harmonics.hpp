// Recurrences of the normalised Legendre functions
//   N_l^q = sqrt((l - q)! / (l + q)!) P_l^q,
// which stay within [-1, 1] for real arguments at every degree, where P_l^q
// itself leaves the double range from (l + |q|)! / (l - |q|)! ~ 1e308 on.
// With a = |q|, N_l^-a = (-1)^a N_l^a; written as N_l^q = s^a M_l:
//   M_a     = (-1)^a prod_(k=1..a) sqrt((2k - 1) / (2k))  for q >= 0
//             (without the sign (-1)^a for q < 0),
//   M_l     = alpha_l c M_(l-1) - beta_l W M_(l-2),
//   alpha_l = (2l - 1) / sqrt((l - a)(l + a)),
//   beta_l  = sqrt((l + a - 1)(l - a - 1) / ((l - a)(l + a))),
// with c = cos theta and W = 1 (W = |u|^2 for the solid form at a unit
// vector u, where the sectoral step is -sqrt((2m - 1)/(2m)) (x + iy)).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/special/harmonics.hpp"

namespace quorix_core::special::harmonics::normalised {

// M_a of the order q; the product of sqrt((2k - 1)/(2k)) stays above
// 1/sqrt(pi a + 1), so no scaling is needed.
inline double start(std::int32_t q) noexcept {
  const std::int32_t a = q < 0 ? -q : q;
  double f = 1.0;
  for (std::int32_t k = 1; k <= a; ++k) f *= (2.0 * k - 1.0) / (2.0 * k);
  const double m = std::sqrt(f);
  return (q > 0 && (a & 1)) ? -m : m;
}

// -sqrt((2m - 1) / (2m)), the sectoral factor of (x + iy).
inline double sectoral(std::int32_t m) noexcept { return -std::sqrt((2.0 * m - 1.0) / (2.0 * m)); }

struct DegreeStep {
  double alpha = 0.0, beta = 0.0;
};

// alpha_l and beta_l of degree l > a for the order magnitude a.
inline DegreeStep degree_step(std::int32_t l, std::int32_t a) noexcept {
  const double lo = static_cast<double>(l - a), hi = static_cast<double>(l + a);
  const double d = std::sqrt(lo * hi);
  return {(2.0 * l - 1.0) / d, std::sqrt((hi - 1.0) * (lo - 1.0)) / d};
}

// One normalised solid harmonic sqrt((l - |m|)! / (l + |m|)!) R_l^m at p, by
// the recurrences of visit_solid; |m| > l gives all zeros.
template <Carry C = Carry::Gradient>
SolidHarmonic solid(std::int32_t l, std::int32_t m, const Point& p) noexcept {
  const std::int32_t a = m < 0 ? -m : m;
  if (l < a) return {};
  const SolidHarmonic r1 = detail::order_recurrence<C>(l, a, p, sectoral, degree_step);
  if (m < 0) return detail::conj_scaled(r1, (a & 1) ? -1.0 : 1.0);
  return r1;
}

// The normalised solid harmonics sqrt((l - |m|)! / (l + |m|)!) R_l^m at a
// point p, by the recurrences of SolidTable::visit with the normalised
// factors; callback(index, l, harmonic) for index = l(l + 1) + m in its
// order. R_l^-m = (-1)^m conj(R_l^m) in this normalisation.
template <Carry C, class Callback>
void visit_solid(std::int32_t degree, const Point& p, Callback&& callback) {
  detail::visit_orders<C>(
      degree, p, sectoral, degree_step, [](std::size_t, std::int32_t m) { return (m & 1) ? -1.0 : 1.0; }, callback);
}

}  // namespace quorix_core::special::harmonics::normalised
