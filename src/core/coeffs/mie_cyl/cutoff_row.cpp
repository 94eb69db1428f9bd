#include "core/coeffs/mie_cyl/cutoff_row.hpp"

#include <algorithm>

#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie_cyl::cutoff {

using numerics::div;
using numerics::mul;
using scaled::log2_size;

bool cancels(cplx r0, cplx t1, cplx t2, cplx r1) noexcept {
  const int terms = std::max(log2_size(t1), log2_size(t2));
  const int column = std::max(log2_size(r0), log2_size(r1));
  return terms - column > kLossBits;
}

Result<Row> row(bool singular, std::int32_t m, double s, cplx f, cplx k, cplx kr, cplx x, double kz) {
  Row out;
  out.sigma = kz * k.real() >= 0.0 ? 1.0 : -1.0;
  out.e = out.sigma * s;
  // g = -f_(m+1) = -f r (e = 1), f_(m-1) = f r (e = -1), r the neighbour's ratio
  QX_TRY_ASSIGN(const cplx r, scaled::neighbour_ratio(singular, m, out.e > 0.0 ? 1 : -1, x));
  out.g = -out.e * mul(r, f);
  // (sigma - c) m/x = sigma m k_rho^2 / (k (k + sigma kz) x), with k_rho/x = 1/r
  // first: k_rho^2 and x may both underflow
  out.a = div(mul(numerics::ratio(kr, x), (out.sigma * m) * kr), mul(k, k + out.sigma * kz));
  return out;
}

}  // namespace quorix_core::coeffs::mie_cyl::cutoff
