#include "core/basis/cylindrical.hpp"

#include <cmath>

namespace quorix_core::cw {

using numerics::cplx;

bool is_valid(const Mode& mode) noexcept {
  const std::int64_t abs_m = mode.m < 0 ? -std::int64_t{mode.m} : std::int64_t{mode.m};
  return std::isfinite(mode.kz) && abs_m <= kMaxOrder && mode.pol <= 1;
}

cplx transverse_wavenumber(cplx k, double kz) noexcept {
  // k^2 - (kz + 0i)^2 in plain complex arithmetic, as the jet form computes it.
  const cplx kz_c{kz, 0.0};
  const cplx q = numerics::mul(k, k) - numerics::mul(kz_c, kz_c);
  const cplx s = numerics::complex_sqrt(q);
  return numerics::passive_root(k, s);
}

}  // namespace quorix_core::cw
