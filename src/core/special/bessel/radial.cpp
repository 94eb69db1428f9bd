/*
 * Computes spherical and cylindrical radial functions of integer degree, regular (J type) or
 * outgoing (H1 type), together with their first and second z-derivatives. Near zero the regular
 * kinds come straight from the power series. Elsewhere, two consecutive orders from the kernel
 * give the first derivative by recurrence and the second by the Bessel equation. spherical_hankels
 * runs an upward recurrence for real arguments and otherwise scales a library sequence by the
 * spherical factor.
 */
#include "core/special/bessel/radial.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/bessel/series.hpp"

namespace quorix_core::special::bessel {
namespace {

using numerics::is_finite;
using numerics::mul;
using numerics::ratio;

// Plain quotient: numerator times conjugate over the squared modulus.
cplx plain_div(cplx num, cplx den) noexcept {
  const double q = den.real() * den.real() + den.imag() * den.imag();
  return {(num.real() * den.real() + num.imag() * den.imag()) / q,
          (num.imag() * den.real() - num.real() * den.imag()) / q};
}

}  // namespace

Result<RadialTriple> spherical_radial(std::uint32_t l, bool singular, cplx z) {
  if (l > 256 || !is_finite(z))
    return Error::invalid_input("require finite argument and 0 <= l <= 256");
  cplx a, b;
  if (singular) {
    if (numerics::is_zero(z))
      return Error::invalid_input("outgoing spherical waves are singular at zero");
    // Returns (h1_l, h1_{l+1}) at order l.
    QX_TRY_ASSIGN(std::tie(a, b), spherical_pair(BesselKind::H1, l, z));
  } else {
    // Below |z| = 0.5 the series gives all three values, including at z = 0, where a/z below could
    // not be formed.
    if (std::hypot(z.real(), z.imag()) < 0.5) return regular_spherical_series(l, z);
    QX_TRY_ASSIGN(std::tie(a, b), spherical_pair(BesselKind::J, l, z));
  }
  // f' = l f/z - f_{l+1};  f'' = l(l+1) f/z^2 - 2 f'/z - f  (DLMF 10.51.2, 10.47.1)
  const double ld = l;
  const cplx d1 = ld * ratio(a, z) - b;
  const cplx d2 = (ld * (ld + 1.0)) * ratio(ratio(a, z), z) - 2.0 * ratio(d1, z) - a;
  if (!is_finite(a) || !is_finite(d1) || !is_finite(d2))
    return Error::special_function("radial function or derivative overflow");
  return RadialTriple{a, d1, d2};
}

Result<RadialTriple> cylindrical_radial(std::int32_t m, bool singular, cplx z) {
  const std::int64_t n = std::llabs(static_cast<long long>(m));
  if (n > 256 || !is_finite(z))
    return Error::invalid_input("require finite argument and |m| <= 256");
  // The negative-order sign. For example, m = -3 gives n = 3 and u = -1, while m = -2 gives u = 1.
  // Everything below is computed at n and then scaled by u.
  const double u = (m < 0 && (n & 1)) ? -1.0 : 1.0;  // C_{-n} = (-1)^n C_n
  if (numerics::is_zero(z)) {
    if (singular) return Error::invalid_input("outgoing cylindrical waves are singular at zero");
    switch (n) {
      // These are the series' leading terms at zero. J_0 = 1 with J_0'' = -1/2, J_1' = 1/2, and
      // J_2'' = 2/8 = 1/4. Higher orders vanish through the second derivative.
      case 0: return RadialTriple{1.0, 0.0, -0.5};
      case 1: return RadialTriple{0.0, 0.5 * u, 0.0};
      case 2: return RadialTriple{0.0, 0.0, 0.25};
      default: return RadialTriple{0.0, 0.0, 0.0};
    }
  }
  // Only the regular kind has a series. H1 near zero goes through the sequence.
  if (!singular && std::hypot(z.real(), z.imag()) < 0.5) return regular_cylindrical_series(m, z);
  QX_TRY_ASSIGN(const auto v, sequence(singular ? BesselKind::H1 : BesselKind::J, 2,
                                       static_cast<double>(n), z));
  if (v.size() != 2) return Error::special_function("invalid Bessel sequence length");
  // C' = n C/z - C_{n+1} (10.6.2), C'' = (n^2/z^2 - 1) C - C'/z (10.2.1).
  const double nd = static_cast<double>(n);
  const cplx k = u * v[0];
  const cplx d1 = plain_div(nd * k, z) - u * v[1];
  const double x = z.real(), y = z.imag();
  // z^2 is formed explicitly, and m2 = |z^2|^2 is the denominator for n^2/z^2.
  const cplx z2(x * x - y * y, 2.0 * x * y);
  const double m2 = z2.real() * z2.real() + z2.imag() * z2.imag();
  const double n2 = nd * nd;
  cplx n2_over_z2(n2 * z2.real() / m2, -(n2 * z2.imag()) / m2);
  // For |z| < 1.2e-77, |z^2|^2 is subnormal or zero (NaN for n = 0, where
  // the true D2 = -K - D1/z is finite): (n/z)^2 from the scaled quotient.
  if (m2 < 0x1p-1022) {
    const cplx q = ratio(nd, z);
    n2_over_z2 = mul(q, q);
  }
  // D2 = (n^2/z^2 - 1) K - D1/z.
  const cplx d2 = mul(n2_over_z2 - 1.0, k) - plain_div(d1, z);
  return RadialTriple{k, d1, d2};
}

Result<std::vector<cplx>> spherical_hankels(std::uint32_t lmin, std::uint32_t lmax, cplx z) {
  const double x = z.real();
  // The fast path needs real x in [0.5, 10000], lmax <= 64 and a non-empty range.
  if (lmin <= lmax && lmax <= 64 && z.imag() == 0.0 && x >= 0.5 && x <= 10000.0) {
    // h_{-1} = e^{ix}/x, h_0 = -i e^{ix}/x (DLMF 10.49.6), upward recurrence
    // h_{q+1} = ((2q+1)/x) h_q - h_{q-1} (10.51.1), stable for real x.
    const double r = 1.0 / x;
    const double s = std::sin(x), c = std::cos(x);
    cplx prev(c * r, s * r), cur(s * r, -c * r);
    std::vector<cplx> out;
    out.reserve(lmax - lmin + 1);
    for (std::uint32_t q = 0; q <= lmax; ++q) {
      // Degrees below lmin are stepped through but not stored, so out[0] = h1_lmin and there are
      // lmax - lmin + 1 entries. For example, at q = 0 the step gives h_1 = h_0/x - h_{-1}.
      if (q >= lmin) out.push_back(cur);
      if (q < lmax) {
        const cplx next = (static_cast<double>(2 * q + 1) * r) * cur - prev;
        prev = cur;
        cur = next;
      }
    }
    return out;
  }
  // If lmin > lmax, count is 1 and only h1_lmin is returned.
  const std::uint64_t count = static_cast<std::uint64_t>(lmax > lmin ? lmax - lmin : 0) + 1;
  // h1_l = s(z) H1_{l+1/2}, so the sequence starts at lmin + 0.5 and each value is multiplied by
  // s(z).
  QX_TRY_ASSIGN(auto out, sequence(BesselKind::H1, count, lmin + 0.5, z));
  const cplx s = spherical_factor(z);
  for (cplx& v : out) v = mul(v, s);
  return out;
}

}  // namespace quorix_core::special::bessel
