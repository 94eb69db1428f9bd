#include "core/special/bessel/series.hpp"

#include <cmath>
#include <cstdlib>

#include "core/numerics/complex.hpp"
#include "core/special/factorial.hpp"

namespace quorix_core::special::bessel {
namespace {

using numerics::mul;

// z^n by repeated squaring.
cplx power(cplx z, std::uint32_t n) noexcept {
  cplx result = 1.0, base = z;
  while (n != 0) {
    if (n & 1u) result = mul(result, base);
    n >>= 1;
    if (n != 0) base = mul(base, base);
  }
  return result;
}

// Sums the series from its leading triple: with coefficients c_k,
//   t_k = c_k z^2 t_{k-1},
//   u_k = c_k (2z t_{k-1} + z^2 u_{k-1}),
//   w_k = c_k (2 t_{k-1} + 4z u_{k-1} + z^2 w_{k-1}),
// the termwise first and second derivatives of t_k. Sixteen terms reach full
// precision for |z| < 0.5; coef(k) gives c_k.
template <class Coef>
RadialTriple sum_series(cplx z, cplx t, cplx u, cplx w, Coef coef) noexcept {
  const cplx z2 = mul(z, z);
  const cplx two_z = 2.0 * z, four_z = 4.0 * z;
  RadialTriple sum{t, u, w};
  for (int k = 1; k <= 15; ++k) {
    const double c = coef(k);
    const cplx tn = mul(c * z2, t);
    const cplx un = c * (mul(two_z, t) + mul(z2, u));
    const cplx wn = c * (2.0 * t + mul(four_z, u) + mul(z2, w));
    t = tn;
    u = un;
    w = wn;
    sum.value += t;
    sum.first += u;
    sum.second += w;
  }
  return sum;
}

}  // namespace

RadialTriple regular_spherical_series(std::uint32_t l, cplx z) noexcept {
  double d = 1.0;  // (2l + 1)!!, in increasing order
  for (std::uint32_t i = 3; i <= 2 * l + 1; i += 2) d *= static_cast<double>(i);
  const double c0 = 1.0 / d;
  const double ld = static_cast<double>(l);
  const cplx t0 = l == 0 ? cplx(1.0) : c0 * power(z, l);
  const cplx u0 = l >= 1 ? (ld * c0) * power(z, l - 1) : cplx(0.0);
  const cplx w0 = l >= 2 ? (ld * (ld - 1.0) * c0) * power(z, l - 2) : cplx(0.0);
  return sum_series(z, t0, u0, w0, [ld](int k) {
    return -1.0 / (2.0 * k * (2.0 * (ld + k) + 1.0));
  });
}

RadialTriple regular_cylindrical_series(std::int32_t m, cplx z) noexcept {
  const std::uint32_t n = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(m)));
  const double nd = static_cast<double>(n);
  const double sign = (m < 0 && (n & 1u)) ? -1.0 : 1.0;
  // G = U / (2^n n!)
  const double g = sign * std::exp(-log_factorial(static_cast<std::int32_t>(n))) / std::exp2(nd);
  const cplx t0 = g * power(z, n);
  const cplx u0 = n >= 1 ? (nd * g) * power(z, n - 1) : cplx(0.0);
  const cplx w0 = n >= 2 ? (nd * (nd - 1.0) * g) * power(z, n - 2) : cplx(0.0);
  return sum_series(z, t0, u0, w0, [nd](int k) { return -1.0 / (4.0 * k * (nd + k)); });
}

}  // namespace quorix_core::special::bessel
