#include "core/special/integrals/kambe_overflow.hpp"

#include <cmath>

#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::is_zero;
using numerics::mul;

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
// ln of the largest double, and the margin by which a bound of |I| must pass
// it.
constexpr double kOverflowLog = 709.782712893384;
constexpr double kOverflowMargin = 16.0;

// ln Gamma(x) for x > 0 (lgamma_r: plain lgamma writes the global signgam).
double log_gamma(double x) noexcept {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

// The turn of the path, seen from 0, from arg eta to the direction
// -arg zeta in which it leaves: -(arg zeta + arg eta), each angle in its
// principal range (the short way -arg(zeta eta) while Re(zeta eta) > 0), the
// continuation that the gamma series follows, up to 3 pi / 2 either way.
double arc_turn(cplx zeta, cplx eta) noexcept {
  const cplx ze = mul(zeta, eta);
  if (ze.real() > 0.0) return -std::atan2(ze.imag(), ze.real());
  return -(std::atan2(eta.imag(), eta.real()) + std::atan2(zeta.imag(), zeta.real()));
}

}  // namespace

bool kambe_overflows(std::int32_t n, cplx z, cplx eta) noexcept {
  if (is_zero(z) || is_zero(eta) || !numerics::is_finite(z) || !numerics::is_finite(eta)) return false;
  const cplx zeta = detail::zeta_of(z);
  const double abs_eta = modulus(eta), abs_z = modulus(zeta);
  const double radius = 1.0 / std::sqrt(abs_z);
  const double stretch = radius / abs_eta;  // S
  const double r = detail::half_inverse_square(eta).real();
  if (!(stretch >= 2.0) || !(r > kOverflowLog)) return false;

  const cplx w = 0.5 * mul(mul(z, z), mul(eta, eta));
  const double abs_w = modulus(w);
  const double nd = static_cast<double>(n);
  const double m = std::fabs(nd + 3.0), p = std::fmax(nd + 3.0, 0.0);
  const double log_e = r - w.real() + (nd + 3.0) * std::log(abs_eta);
  // Relative distance of the leg-A integral from E: on x in [0, x0] within
  // |h'/h|_max |h/h0|_max / Re v, and on the rest of the leg with its end term
  // within e^(-x0 Re v) |h/h0|_max (1 + |h'/h|_max). A split x0 near 1/2 suits
  // low orders, a smaller one high orders, whose (1 - x)^(-(n+3)/2) grows.
  const double s2 = stretch * stretch;
  const double far_slope = std::log1p(0.5 * m * s2 + abs_w * s2 * s2);
  bool close = false;
  for (const double x0 : {0.5, 0.125, 0.03125}) {
    const double q = 1.0 - x0;
    const double near = -std::log(r) - 0.5 * p * std::log(q) + std::fabs(w.real()) * x0 / q +
                        std::log(0.5 * m / q + abs_w / (q * q));
    const double far = -x0 * r + p * std::log(stretch) + 0.5 * abs_z + far_slope;
    close = close || (near <= -2.0 * kLn2 && far <= -2.0 * kLn2);
  }
  // The arc at |t| = |zeta|^(-1/2) through the turn to -arg zeta, and the
  // ray beyond it.
  const double log_radius = std::log(radius);
  const double arc = std::log(std::fmax(0.5 * kPi, std::fabs(arc_turn(zeta, eta)))) + (nd + 1.0) * log_radius + abs_z;
  const double tail = n >= 0 ? 0.5 * abs_z + log_gamma(0.5 * (nd + 1.0)) + 0.5 * (nd - 1.0) * kLn2 -
                                   (nd + 1.0) * std::log(abs_z)
                             : 0.5 * abs_z + nd * log_radius + 0.5 * std::log(0.5 * kPi) - std::log(abs_z);
  const double rest = std::fmax(arc, tail) + kLn2;
  return close && std::isfinite(log_e) && std::isfinite(rest) && rest <= log_e - 3.0 &&
         log_e - 2.0 * kLn2 > kOverflowLog + kOverflowMargin;
}

}  // namespace quorix_core::special::integrals::kambe
