#include "core/numerics/complex.hpp"

namespace quorix_core::numerics {

cplx complex_sqrt(cplx z) noexcept {
  const double x = z.real(), y = z.imag();
  if (y == 0.0) {
    if (!std::signbit(x)) return {std::sqrt(x), y};
    return {0.0, std::copysign(std::sqrt(-x), y)};
  }
  if (std::isfinite(x) && std::isfinite(y)) {
    const double m = std::fmax(std::fabs(x), std::fabs(y));
    // Outside [1e-150, 1e150] x^2 + y^2 would over- or underflow: scale so the
    // larger part is exactly 1 (one level of recursion at most).
    if (m < 1e-150 || m > 1e150) {
      const cplx w = complex_sqrt({x / m, y / m});
      const double sm = std::sqrt(m);
      return {w.real() * sm, w.imag() * sm};
    }
    const double rho = std::sqrt(std::fma(x, x, y * y));
    const double s = std::sqrt((std::fabs(x) + rho) * 0.5);
    if (x >= 0.0) return {s, y / (2.0 * s)};
    return {std::fabs(y) / (2.0 * s), std::copysign(s, y)};
  }
  if (x == 0.0) {
    const double s = std::sqrt(std::fabs(y) * 0.5);
    return {s, std::copysign(s, y)};
  }
  // Non-finite input only: polar form.
  const double r = std::hypot(x, y);
  const double theta = std::atan2(y, x);
  const double s = std::sqrt(r);
  double sn, cs;
  ::sincos(theta * 0.5, &sn, &cs);
  return {s * cs, s * sn};
}

}  // namespace quorix_core::numerics
