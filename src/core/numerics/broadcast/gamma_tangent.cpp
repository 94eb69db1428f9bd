#include "core/numerics/broadcast/gamma_tangent.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"

namespace quorix_core::numerics::broadcast {
namespace {

// exp(x + iy) = e^x (cos y + i sin y), with the C99 Annex G edge cases that
// the general formula gets wrong (0 * inf, inf * 0).
cplx exp_edge(cplx a) {
  const double x = a.real(), y = a.imag();
  if (std::isinf(x) && x < 0 && !std::isfinite(y)) return {0.0, 0.0};
  if (std::isinf(x) && x > 0) {
    if (y == 0.0 || std::isnan(y)) return a;
    if (std::isinf(y)) return {x, std::nan("")};
  }
  if (std::isnan(x) && y == 0.0) return a;
  const double e = std::exp(x);
  return {e * std::cos(y), e * std::sin(y)};
}

}  // namespace

Result<cplx> gamma_tangent(double s, cplx z, cplx dz) {
  if (is_zero(dz)) return dz;
  cplx d;
  if (s >= 1.0 && is_zero(z)) {
    // z^(s-1) e^(-z) at z = 0: 1 for s = 1, 0 above.
    d = s == 1.0 ? cplx(-1.0, 0.0) : cplx(0.0, 0.0);
  } else {
    // a = (s - 1) log z - z, part by part.
    const double log_abs = std::log(std::hypot(z.real(), z.imag()));
    const double arg = std::atan2(z.imag(), z.real());
    const cplx a((s - 1.0) * log_abs - z.real(), (s - 1.0) * arg - z.imag());
    d = -exp_edge(a);
  }
  const cplx p = mul(d, dz);
  if (!is_finite(p)) return Error::special_function("gamma derivative is singular or overflowed");
  return p;
}

}  // namespace quorix_core::numerics::broadcast
