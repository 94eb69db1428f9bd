#include "core/coeffs/scaled_radial.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"

namespace quorix_core::coeffs::scaled {

namespace {

using numerics::mul;
using numerics::ratio;
using special::bessel::BesselKind;

constexpr cplx kI{0.0, 1.0};
// Rescale a recurrence once it passes 2^kStep: the next step multiplies by at
// most (2n + 1)/|z|, below 2^(1023 - kStep) unless |z| < 2^-500 (next to a
// cylinder layer's cutoff), where a step that overflows is taken again from
// values rescaled first.
constexpr int kStep = 512;

// e^(iz) = frac e^(i Re z) 2^e with 1 <= frac < 2.
std::pair<cplx, int> scaled_exp_iz(cplx z) noexcept {
  const double t = -z.imag() * std::numbers::log2e;
  const double e = std::floor(t);
  const double frac = std::exp2(t - e);
  return {{frac * std::cos(z.real()), frac * std::sin(z.real())}, static_cast<int>(e)};
}

// Upward recurrence f_(k+1) = (a k + b) / z f_k - f_(k-1) from (f_0, f_1) to
// (f_n, f_(n+1)), rescaled as it grows; the exponent accumulates in e.
void upward(std::uint32_t n, double a, double b, cplx inv, cplx& lower, cplx& upper, int& e) noexcept {
  for (std::uint32_t k = 1; k <= n; ++k) {
    cplx next = (a * k + b) * mul(inv, upper) - lower;
    if (!numerics::is_finite(next)) [[unlikely]] {
      lower = scale2(lower, -kStep);
      upper = scale2(upper, -kStep);
      e += kStep;
      next = (a * k + b) * mul(inv, upper) - lower;
    }
    lower = upper;
    upper = next;
    if (log2_size(upper) > kStep) {
      lower = scale2(lower, -kStep);
      upper = scale2(upper, -kStep);
      e += kStep;
    }
  }
}

// r_n = f_(n+1)/f_n of the regular solution by the backward recurrence
// r_(k-1) = z / ((a k + b) - z r_k), started at zero far above n and |z|.
cplx regular_ratio(std::uint32_t n, double a, double b, cplx z) noexcept {
  const double r = std::hypot(z.real(), z.imag());
  const double start = std::fmax(n, std::ceil(r)) + std::ceil(10.0 * std::cbrt(r)) + 30.0;
  cplx q = 0.0;
  for (auto k = static_cast<std::uint32_t>(start); k > n; --k) q = ratio(z, (a * k + b) - mul(z, q));
  return q;
}

// Shifts the triple's exponent so that its larger leading part is near 1.
ScaledTriple normalised(RadialTriple t, int e) noexcept {
  const int k = std::max(log2_size(t.value), log2_size(t.first));
  if (k < -2000) return {t, e};
  return {{scale2(t.value, -k), scale2(t.first, -k), scale2(t.second, -k)}, e + k};
}

bool finite(const ScaledPair& p) noexcept {
  for (const RadialTriple* t : {&p.regular.triple, &p.outgoing.triple})
    for (const cplx& v : {t->value, t->first, t->second})
      if (!numerics::is_finite(v)) return false;
  return true;
}

Status check(cplx z) {
  if (!numerics::is_finite(z)) return Error::invalid_input("require finite argument");
  if (numerics::is_zero(z)) return Error::invalid_input("outgoing waves are singular at zero");
  return {};
}

}  // namespace

int log2_size(cplx z) noexcept {
  const double s = std::fmax(std::fabs(z.real()), std::fabs(z.imag()));
  return s > 0.0 ? std::ilogb(s) : -1000000;
}

cplx scale2(cplx z, int e) noexcept { return {std::ldexp(z.real(), e), std::ldexp(z.imag(), e)}; }

Result<cplx> neighbour_ratio(bool singular, std::int32_t m, int step, cplx z) {
  QX_TRY(check(z));
  const std::int64_t target = static_cast<std::int64_t>(m) + step;
  const auto n = static_cast<std::uint32_t>(std::llabs(m));
  const auto above = static_cast<std::uint32_t>(std::llabs(target));
  // C_(-n) = (-1)^n C_n
  const double sign = ((m < 0 && (n & 1U)) ? -1.0 : 1.0) * ((target < 0 && (above & 1U)) ? -1.0 : 1.0);
  cplx r;  // C_above / C_n, above = n + 1 or n - 1
  if (!singular) {
    r = above > n ? regular_ratio(n, 2.0, 0.0, z) : ratio(1.0, regular_ratio(above, 2.0, 0.0, z));
  } else {
    QX_TRY_ASSIGN(const cplx h0, special::bessel::bessel_raw(BesselKind::H1, false, 0.0, z));
    QX_TRY_ASSIGN(const cplx h1, special::bessel::bessel_raw(BesselKind::H1, false, 1.0, z));
    if (n == 0) {
      r = ratio(h1, h0);  // above = 1
    } else {
      const cplx inv = ratio(1.0, z);
      cplx t = ratio(h0, h1);  // t_1
      for (std::uint32_t k = 1; k < n; ++k) t = ratio(1.0, (2.0 * k) * inv - t);
      // H_(n+1)/H_n = 2n/z - t_n
      r = above < n ? t : (2.0 * n) * inv - t;
    }
  }
  r *= sign;
  if (!numerics::is_finite(r)) return Error::special_function("radial function or derivative overflow");
  return r;
}

Result<ScaledPair> spherical(std::uint32_t l, cplx z) {
  QX_TRY(check(z));
  const cplx inv = ratio(1.0, z);
  // h_0 = -i e^(iz)/z, h_1 = -(z + i) e^(iz)/z^2 (DLMF 10.49.6)
  auto [ez, e] = scaled_exp_iz(z);
  cplx lower = mul(-kI, mul(ez, inv));
  cplx upper = -mul(mul(z + kI, ez), mul(inv, inv));
  upward(l, 2.0, 1.0, inv, lower, upper, e);  // f_(k-1) + f_(k+1) = (2k+1)/z f_k
  const cplx r = regular_ratio(l, 2.0, 1.0, z);
  const cplx j = ratio(-kI, mul(mul(z, z), upper - mul(r, lower)));
  // f' = l f/z - f_(l+1), f'' = l (l+1) f/z^2 - 2 f'/z - f (DLMF 10.51.2, 10.47.1)
  const double ld = l;
  auto triple = [&](cplx f, cplx next) {
    const cplx d1 = ld * mul(f, inv) - next;
    const cplx d2 = (ld * (ld + 1.0)) * mul(mul(f, inv), inv) - 2.0 * mul(d1, inv) - f;
    return RadialTriple{f, d1, d2};
  };
  ScaledPair p{normalised(triple(j, mul(r, j)), -e), normalised(triple(lower, upper), e)};
  if (!finite(p)) return Error::special_function("radial function or derivative overflow");
  return p;
}

Result<ScaledPair> cylindrical(std::int32_t m, cplx z) {
  QX_TRY(check(z));
  const auto n = static_cast<std::uint32_t>(m < 0 ? -static_cast<std::int64_t>(m) : m);
  const double u = (m < 0 && (n & 1U)) ? -1.0 : 1.0;  // C_(-n) = (-1)^n C_n
  const cplx inv = ratio(1.0, z);
  cplx lower, upper;
  int e = 0;
  if (std::hypot(z.real(), z.imag()) >= 30.0) {
    // H_nu(z) = sqrt(2/(pi z)) e^(i(z - nu pi/2 - pi/4)) sum_k i^k a_k(nu) / z^k,
    // a_k = a_(k-1) (4 nu^2 - (2k - 1)^2) / (8 k) (DLMF 10.17.5, 10.17.1)
    const auto [ez, e0] = scaled_exp_iz(z);
    e = e0;
    const cplx front = mul(numerics::complex_sqrt(ratio(2.0 / std::numbers::pi, z)), ez);
    for (int nu = 0; nu < 2; ++nu) {
      cplx term = 1.0, sum = 1.0;
      const double mu = 4.0 * nu * nu;
      for (int k = 1; k <= 60; ++k) {
        const double odd = 2.0 * k - 1.0;
        const cplx next = mul(term, kI * ((mu - odd * odd) / (8.0 * k))) * inv;
        if (std::abs(next) >= std::abs(term)) break;
        term = next;
        sum += term;
        if (std::abs(term) < 1e-17 * std::abs(sum)) break;
      }
      const double phase = -(nu * 0.5 + 0.25) * std::numbers::pi;
      (nu == 0 ? lower : upper) = mul(mul(front, {std::cos(phase), std::sin(phase)}), sum);
    }
  } else {
    QX_TRY_ASSIGN(lower, special::bessel::bessel_raw(BesselKind::H1, false, 0.0, z));
    QX_TRY_ASSIGN(upper, special::bessel::bessel_raw(BesselKind::H1, false, 1.0, z));
  }
  upward(n, 2.0, 0.0, inv, lower, upper, e);  // C_(k-1) + C_(k+1) = 2k/z C_k
  const cplx r = regular_ratio(n, 2.0, 0.0, z);
  const cplx j = ratio(cplx(0.0, -2.0 / std::numbers::pi), mul(z, upper - mul(r, lower)));
  // C' = n C/z - C_(n+1), C'' = (n^2/z^2 - 1) C - C'/z (DLMF 10.6.2, 10.2.1).
  // The three span C, C n/z, C n^2/z^2, up to 2^1100 at a tiny z (next to a
  // cylinder layer's cutoff): they are formed from C brought near
  // 2^-log2(n/z), where C' is near 1 (exact, and the same values wherever
  // they were in range at C's own scale); where (n/z)^2 itself overflows
  // (|z| < n 2^-511), (n^2/z^2) C is taken as (n/z) ((n/z) C).
  const double nd = n;
  const cplx q = nd * inv, q2 = mul(q, q);
  const bool q2_finite = numerics::is_finite(q2);
  const int spread = std::max(0, log2_size(q));
  auto triple = [&](cplx f, cplx next, int exponent) {
    const int k = log2_size(f) + spread;
    f = scale2(f, -k);
    next = scale2(next, -k);
    const cplx d1 = nd * mul(f, inv) - next;
    const cplx d2 = (q2_finite ? mul(q2 - 1.0, f) : mul(q, mul(q, f)) - f) - mul(d1, inv);
    return normalised(RadialTriple{u * f, u * d1, u * d2}, exponent + k);
  };
  ScaledPair p{triple(j, mul(r, j), -e), triple(lower, upper, e)};
  if (!finite(p)) return Error::special_function("radial function or derivative overflow");
  return p;
}

}  // namespace quorix_core::coeffs::scaled
