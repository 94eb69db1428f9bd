#include "core/coeffs/mie/recurrence.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using cplx = std::complex<double>;
using numerics::mul;
using special::bessel::RadialTriple;

constexpr double kRescale = 1e150;

bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
double magnitude(cplx z) noexcept { return std::fabs(z.real()) + std::fabs(z.imag()); }

// (f, f', f'') from f_l and f_(l+1): f' = l f / z - f_(l+1) (DLMF 10.51.2),
// f'' = l (l+1) f / z^2 - 2 f' / z - f (10.47.1).
RadialTriple triple(std::uint32_t l, cplx a, cplx b, cplx inv) noexcept {
  const double ld = l;
  const cplx a_over_z = mul(a, inv);
  const cplx d1 = ld * a_over_z - b;
  const cplx d2 = (ld * (ld + 1.0)) * mul(a_over_z, inv) - 2.0 * mul(d1, inv) - a;
  return {a, d1, d2};
}

}  // namespace

std::optional<std::pair<RadialTriple, RadialTriple>> recurrence_pair(std::uint32_t l, cplx z) {
  const double r = std::hypot(z.real(), z.imag());
  if (!(r >= 0.5 && r <= 40.0) || !(z.imag() >= -1.0 && z.imag() <= 20.0) || l > 128) return std::nullopt;
  const cplx inv = numerics::div(1.0, z);
  // sin z, cos z and e^(iz) from one sincos and one expm1: with
  // e^y = 1 + m (y = Im z), cosh y = (e^y + e^-y) / 2, sinh y = (m + m / e^y) / 2
  // (no cancellation at small y) and e^(iz) = e^-y (cos x + i sin x).
  double sn, cs;
  ::sincos(z.real(), &sn, &cs);
  const double m1 = std::expm1(z.imag()), ey = 1.0 + m1, e_minus_y = 1.0 / ey;
  const double ch = 0.5 * (ey + e_minus_y), sh = 0.5 * (m1 + m1 * e_minus_y);
  const cplx sin_z(sn * ch, cs * sh), cos_z(cs * ch, -sn * sh);

  // j: downward from N with f_(N+1) = 0, f_N = 1, rescaled to stay finite.
  const auto start = static_cast<std::uint32_t>(std::fmax(l, std::ceil(r)) + std::ceil(4.0 * std::cbrt(r)) + 12.0);
  cplx upper = 0.0, cur = 1.0;  // f_(k+1), f_k
  cplx jl = 0.0, jl1 = 0.0;     // f_l, f_(l+1) once reached
  for (std::uint32_t k = start; k > 0; --k) {
    const cplx lower = static_cast<double>(2 * k + 1) * mul(inv, cur) - upper;  // f_(k-1)
    upper = cur;
    cur = lower;
    if (k - 1 == l) {
      jl = cur;
      jl1 = upper;
    }
    if (magnitude(cur) > kRescale) {
      cur /= kRescale;
      upper /= kRescale;
      if (k - 1 <= l) {
        jl /= kRescale;
        jl1 /= kRescale;
      }
    }
  }
  // cur = f_0, upper = f_1
  const cplx j0 = mul(sin_z, inv), j1 = mul(sin_z, mul(inv, inv)) - mul(cos_z, inv);
  const cplx scale = magnitude(cur) >= magnitude(upper) ? numerics::div(j0, cur) : numerics::div(j1, upper);
  const cplx a = mul(jl, scale), b = mul(jl1, scale);

  // h: upward.
  // e^(iz) directly (cos z + i sin z would cancel to e^-y for y > 0)
  const cplx e(e_minus_y * cs, e_minus_y * sn);
  cplx hm = mul(cplx(0.0, -1.0), mul(e, inv));                // h_0
  cplx h = -mul(mul(z + cplx(0.0, 1.0), e), mul(inv, inv));   // h_1
  for (std::uint32_t k = 1; k <= l; ++k) {
    const cplx next = static_cast<double>(2 * k + 1) * mul(inv, h) - hm;
    hm = h;
    h = next;
  }
  // now hm = h_l, h = h_(l+1)
  // near under- or overflow the general functions keep the digits (or report)
  if (!(magnitude(a) > 1e-250) || !(magnitude(h) < 1e250)) return std::nullopt;
  const RadialTriple regular = triple(l, a, b, inv), outgoing = triple(l, hm, h, inv);
  for (const cplx& v : {regular.value, regular.first, regular.second, outgoing.value, outgoing.first, outgoing.second})
    if (!finite(v)) return std::nullopt;
  return std::pair{regular, outgoing};
}

}  // namespace quorix_core::coeffs::mie
