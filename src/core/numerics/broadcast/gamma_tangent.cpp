#include "core/numerics/broadcast/gamma_tangent.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"

namespace quorix_core::numerics::broadcast {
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
    d = -exp(a);  // with the edge cases of the jet exponential
  }
  const cplx p = mul(d, dz);
  if (!is_finite(p)) return Error::special_function("gamma derivative is singular or overflowed");
  return p;
}

}  // namespace quorix_core::numerics::broadcast
