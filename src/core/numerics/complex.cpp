#include "core/numerics/complex.hpp"

#include <limits>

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

cplx exp(cplx z) noexcept {
  const double x = z.real(), y = z.imag();
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (x == -inf) {
    if (!std::isfinite(y)) return {0.0, 0.0};
    // e^-inf = +0 times cos y, sin y keeps the signs of the zeros.
    double sn, cs;
    ::sincos(y, &sn, &cs);
    return {0.0 * cs, 0.0 * sn};
  }
  if (x == inf) {
    if (std::isinf(y)) return {inf, std::numeric_limits<double>::quiet_NaN()};
    if (y == 0.0 || std::isnan(y)) return z;
    double sn, cs;
    ::sincos(y, &sn, &cs);
    return {inf * cs, inf * sn};
  }
  if (std::isnan(x) && y == 0.0) return z;
  const double ex = std::exp(x);
  double sn, cs;
  ::sincos(y, &sn, &cs);
  return {ex * cs, ex * sn};
}

namespace {

// base^e for e >= 1: square away the trailing zero bits, then accumulate,
// so that no product with 1 + 0i is formed (that would turn an infinite part
// into NaN through 0 * inf).
cplx pow_unsigned(cplx base, std::uint32_t e) noexcept {
  while ((e & 1u) == 0) {
    base = mul(base, base);
    e >>= 1;
  }
  cplx acc = base;
  while (e > 1) {
    e >>= 1;
    base = mul(base, base);
    if (e & 1u) acc = mul(acc, base);
  }
  return acc;
}

}  // namespace

cplx powi(cplx z, std::int32_t n) noexcept {
  if (n == 0) return {1.0, 0.0};
  if (n > 0) return pow_unsigned(z, static_cast<std::uint32_t>(n));
  const double n2 = z.real() * z.real() + z.imag() * z.imag();
  const cplx inv{z.real() / n2, -z.imag() / n2};
  // |n| as unsigned: well defined for n = -2^31 as well.
  return pow_unsigned(inv, 0u - static_cast<std::uint32_t>(n));
}

}  // namespace quorix_core::numerics
