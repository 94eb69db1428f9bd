#include "core/special/wigner/rotation.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/scaled.hpp"
#include "core/special/factorial.hpp"

namespace quorix_core::special::wigner {
namespace {

using numerics::mul;
template <std::size_t W>
using Jet = numerics::jet::Jet<W>;

bool finite(cplx z) { return numerics::is_finite(z); }

bool degree_in_range(std::int32_t l) { return l >= 0 && l <= kMaxWignerDegree; }

// |m| > l or |k| > l, with |m| of a 32-bit label formed in 64 bits.
bool orders_outside(std::int32_t l, std::int32_t m, std::int32_t k) {
  const std::int64_t am = m < 0 ? -static_cast<std::int64_t>(m) : m;
  const std::int64_t ak = k < 0 ? -static_cast<std::int64_t>(k) : k;
  return am > l || ak > l;
}

// cos(x + iy) = cos x cosh y - i sin x sinh y, sin(x + iy) = sin x cosh y + i cos x sinh y.
cplx complex_cos(cplx z) {
  return {std::cos(z.real()) * std::cosh(z.imag()), -(std::sin(z.real()) * std::sinh(z.imag()))};
}
cplx complex_sin(cplx z) {
  return {std::sin(z.real()) * std::cosh(z.imag()), std::cos(z.real()) * std::sinh(z.imag())};
}

// Real coefficients act on the real and imaginary parts alike.
template <std::size_t W>
Jet<W> scale(Jet<W> a, double r) {
  a.value = {a.value.real() * r, a.value.imag() * r};
  for (auto& d : a.derivatives) d = {d.real() * r, d.imag() * r};
  return a;
}
template <std::size_t W>
Jet<W> divide(Jet<W> a, double r) {
  a.value = {a.value.real() / r, a.value.imag() / r};
  for (auto& d : a.derivatives) d = {d.real() / r, d.imag() / r};
  return a;
}
template <std::size_t W>
Jet<W> shift(Jet<W> a, double r) {
  a.value = {a.value.real() + r, a.value.imag()};
  return a;
}

// norm sin(theta/2)^alpha cos(theta/2)^beta P formed again from mantissas
// and exponents, where the plain product may have lost digits to the range;
// numerics::preferred picks between it and the plain one, which stands
// where a base is exactly zero (theta/2 on a zero of the sine or cosine).
template <std::size_t W>
[[gnu::noinline]] Jet<W> scaled_small_d(double norm, const Jet<W>& sin_half, std::int32_t alpha,
                                        const Jet<W>& cos_half, std::int32_t beta, const Jet<W>& p,
                                        const Jet<W>& plain) {
  if ((alpha != 0 && numerics::is_zero(sin_half.value)) || (beta != 0 && numerics::is_zero(cos_half.value))) {
    return plain;
  }
  numerics::Scaled<Jet<W>> t = numerics::normalized(Jet<W>::constant({norm, 0.0}));
  if (alpha != 0) t = t * numerics::scaled_power(numerics::normalized(sin_half), static_cast<std::uint64_t>(alpha));
  if (beta != 0) t = t * numerics::scaled_power(numerics::normalized(cos_half), static_cast<std::uint64_t>(beta));
  return numerics::preferred(plain, numerics::unscaled(t * numerics::normalized(p)));
}

// d^l_mk on jets of width W (W = 0: the value; W = 1: with d/dtheta), for
// 0 <= l <= 128 and |m|, |k| <= l.
template <std::size_t W>
Jet<W> small_d(std::int32_t l, std::int32_t m, std::int32_t k, const Jet<W>& theta) {
  // Reduce to M >= |K| with sign s.
  std::int32_t M = m, K = k;
  double s = 1.0;
  const auto odd = [](std::int32_t n) { return (n & 1) != 0; };
  if (std::abs(k) > std::abs(m)) {
    M = k, K = m;
    s = odd(m - k) ? -1.0 : 1.0;
    if (M < 0) {
      M = -k, K = -m;
      if (odd(k - m)) s = -s;
    }
  } else if (M < 0) {
    M = -m, K = -k;
    s = odd(m - k) ? -1.0 : 1.0;
  }
  const std::int32_t alpha = M - K, beta = M + K, n = l - M;

  const cplx v = theta.value;
  const cplx half{0.5 * v.real(), 0.5 * v.imag()};
  const cplx sh = complex_sin(half), ch = complex_cos(half);
  Jet<W> x = Jet<W>::constant(complex_cos(v));
  if constexpr (W > 0) x = theta.chain(x.value, -complex_sin(v));  // sin(theta) only for derivatives
  const Jet<W> sin_half = theta.chain(sh, 0.5 * ch);
  const Jet<W> cos_half = theta.chain(ch, -0.5 * sh);

  // P_n^(alpha, beta)(x) by DLMF 18.9.1-2.
  const double a = alpha, b = beta;
  Jet<W> p2 = Jet<W>::constant({1.0, 0.0});
  Jet<W> p1 = p2;
  if (n >= 1) {
    p1 = divide(shift(scale(x, a + b + 2.0), a - b), 2.0);
    for (std::int32_t i = 2; i <= n; ++i) {
      const double N = 2.0 * i + a + b;
      const Jet<W> lead = scale(shift(scale(x, N * (N - 2.0)), a * a - b * b), N - 1.0);
      const Jet<W> next = divide(lead * p1 - scale(p2, 2.0 * (i + a - 1.0) * (i + b - 1.0) * N),
                                 2.0 * i * (i + a + b) * (N - 2.0));
      p2 = p1;
      p1 = next;
    }
  }

  if (odd(alpha)) s = -s;
  const double norm =
      s * std::exp(0.5 * (log_factorial(l + M) + log_factorial(l - M) - log_factorial(l + K) - log_factorial(l - K)));
  // A power or the product outside the normal range (sin(theta/2)^256 near
  // 1e-323 at theta = 0.006, beside a norm near 1e37) may have lost digits
  // that the result needs: scaled_small_d decides. (norm >= 1, as M >= |K|:
  // norm times a power in range is in range or past its top.)
  Jet<W> r = Jet<W>::constant({norm, 0.0});
  bool in_range = true;
  if (alpha != 0) {
    const Jet<W> power = sin_half.powi(alpha);
    r = r * power;
    in_range = numerics::surely_normal_size(power.value);
  }
  if (beta != 0) {
    const Jet<W> power = cos_half.powi(beta);
    r = r * power;
    in_range &= numerics::surely_normal_size(power.value);
  }
  Jet<W> plain = r * p1;
  if (in_range & numerics::surely_normal_size(r.value)) return plain;
  return scaled_small_d(norm, sin_half, alpha, cos_half, beta, p1, plain);
}

// exp(-i (m phi + k psi)).
cplx phase(std::int32_t m, std::int32_t k, cplx phi, cplx psi) {
  const cplx w = static_cast<double>(m) * phi + static_cast<double>(k) * psi;
  return numerics::exp({w.imag(), -w.real()});
}

}  // namespace

Result<cplx> wigner_small_d(std::int32_t l, std::int32_t m, std::int32_t k, cplx theta) {
  if (!degree_in_range(l) || !finite(theta)) return Error::invalid_input(kWignerDegreeOrAngle);
  if (orders_outside(l, m, k)) return cplx{};
  const cplx d = small_d<0>(l, m, k, Jet<0>::constant(theta)).value;
  if (!finite(d)) return Error::special_function(kWignerNonFiniteResult);
  return d;
}

Result<cplx> wigner_d(std::int32_t l, std::int32_t m, std::int32_t k, cplx phi, cplx theta, cplx psi) {
  if (!finite(phi) || !finite(theta) || !finite(psi)) return Error::invalid_input(kWignerAnglesNotFinite);
  const cplx e = phase(m, k, phi, psi);
  QX_TRY_ASSIGN(const cplx d, wigner_small_d(l, m, k, theta));
  const cplx D = mul(e, d);
  if (!finite(D)) return Error::special_function(kWignerNonFiniteResult);
  return D;
}

Result<WignerDParts> wigner_d_parts(std::int32_t l, std::int32_t m, std::int32_t k, cplx phi, cplx theta, cplx psi) {
  if (!finite(phi) || !finite(theta) || !finite(psi)) return Error::invalid_input(kWignerAnglesNotFinite);
  if (!degree_in_range(l)) return Error::invalid_input(kWignerDegreeOrAngle);
  WignerDParts parts;
  if (orders_outside(l, m, k)) {
    parts.zero = true;
    return parts;
  }
  parts.phase = phase(m, k, phi, psi);
  const Jet<1> d = small_d<1>(l, m, k, Jet<1>::variable(theta, 0));
  parts.d = d.value;
  parts.d_theta = d.derivatives[0];
  return parts;
}

}  // namespace quorix_core::special::wigner
