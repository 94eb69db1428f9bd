#include "core/special/integrals/kambe_tables.hpp"

#include <cmath>
#include <cstddef>

#include "core/error.hpp"
#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/double_double.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::mul;

// Closed forms are kept when their bound is within this factor of |I|.
constexpr double kClosedFactor = 64.0;
// Rounding growth expected of the tabulated series: e^excess (32 + |w|) |I|.
constexpr double kSeriesGrowth = 32.0;

bool odd(std::int64_t n) noexcept { return (n & 1) != 0; }

// v^m / m! for m = 0 ... K in double-double, each entry rounded to double.
std::vector<cplx> series_coefficients(cplx eta, std::size_t k) {
  const dd::Real er{eta.real(), 0.0}, ei{eta.imag(), 0.0};
  const dd::Real re2 = dd::sub(dd::two_prod(er.hi, er.hi), dd::two_prod(ei.hi, ei.hi));
  const dd::Real prod = dd::two_prod(er.hi, ei.hi);
  const dd::Real im2{2.0 * prod.hi, 2.0 * prod.lo};
  // v = conj(eta^2) / (2 |eta^2|^2)
  const dd::Real mod2 = dd::add(dd::mul(re2, re2), dd::mul(im2, im2));
  const dd::Real den{2.0 * mod2.hi, 2.0 * mod2.lo};
  const dd::Complex v{dd::div(re2, den), dd::neg(dd::div(im2, den))};

  std::vector<cplx> out;
  out.reserve(k + 1);
  dd::Complex c{{1.0, 0.0}, {0.0, 0.0}};
  out.push_back({1.0, 0.0});
  for (std::size_t m = 1; m <= k; ++m) {
    c = dd::mul(c, v);
    const double md = static_cast<double>(m);
    c = {dd::div(c.re, md), dd::div(c.im, md)};
    out.push_back({c.re.hi, c.im.hi});
  }
  return out;
}

}  // namespace

SmallSplitKambe::SmallSplitKambe(cplx eta) : eta_(eta) {
  const cplx v = detail::half_inverse_square(eta);
  const double abs_v = modulus(v);
  const auto k = static_cast<std::size_t>(200.0 + 3.0 * std::fmin(abs_v, 1000.0));
  coefficients_ = series_coefficients(eta, k);
  excess_ = abs_v - v.real();
}

KambePair SmallSplitKambe::closed_base(bool odd_parity, cplx z, double scale) const noexcept {
  if (odd_parity) {
    KambePair p = kambe_series_with(std::pair<std::int32_t, std::int32_t>{-3, -1}, coefficients(), z, eta_);
    p.low.bound *= scale;
    p.high.bound *= scale;
    return p;
  }
  cplx u1, u2;
  const EvenTerms t = detail::even_terms(z, eta_, u1, u2);
  // The relative condition of erfc at u grows like 2|u|^2 (erfc(u) ~
  // e^(-u^2) / (u sqrt(pi))): the factors 1 + |u|^2 cover the rounding of the
  // arguments u1, u2.
  const double b = kC * (modulus(t.t1) * (1.0 + std::norm(u1)) + modulus(t.t2) * (1.0 + std::norm(u2)));
  return {{detail::closed_minus_two(t), b}, {detail::closed_zero(t), b / modulus(t.zeta)}};
}

BoundedKambe SmallSplitKambe::from_base(std::int32_t n, const KambePair& base, cplx z) const noexcept {
  const std::int32_t b = odd(n) ? -3 : -2;
  if (n <= b + 2) return n == b ? base.low : base.high;
  const cplx f = detail::boundary_exponent(z, eta_);
  return kambe_upward(n, z, eta_, base, 1.0 + modulus(f));
}

BoundedKambe SmallSplitKambe::closed(std::int32_t n, cplx z, double scale) const noexcept {
  return from_base(n, closed_base(odd(n), z, scale), z);
}

KambePair SmallSplitKambe::get(std::pair<std::int32_t, std::int32_t> orders, cplx z, double tolerance) const noexcept {
  const auto [n1, n2] = orders;
  const cplx w = mul(mul(0.5 * mul(z, z), eta_), eta_);
  const double scale = kSeriesGrowth + modulus(w);
  const KambePair base = closed_base(odd(n1), z, scale);
  const KambePair p{from_base(n1, base, z), from_base(n2, base, z)};

  const bool p_finite = numerics::is_finite(p.low.value);
  if (p_finite) {
    const double abs_i = modulus(p.low.value);
    const double t = std::fmax(kClosedFactor * abs_i, tolerance);
    if (t >= p.low.bound) return p;
    if (std::exp(excess_) * scale * abs_i >= p.low.bound) return p;
  }
  KambePair s = kambe_series_with(orders, coefficients(), z, eta_);
  s.low.bound *= scale;
  s.high.bound *= scale;
  if (!numerics::is_finite(s.low.value)) return p;
  if (!p_finite) return s;
  return !(p.low.bound >= s.low.bound) ? p : s;
}

EvenKambe::EvenKambe(cplx z, cplx eta) : eta_(eta) {
  const EvenTerms t = even_terms(z, eta);
  values_.reserve(8);
  values_.push_back(detail::closed_zero(t));
  values_.push_back(detail::closed_minus_two(t));
  zeta_ = t.zeta;
  z_squared_ = mul(z, z);
  boundary_ = cexp(detail::boundary_exponent(z, eta));
  erfc_moduli_[0] = modulus(t.t1);
  erfc_moduli_[1] = modulus(t.t2);
}

cplx EvenKambe::get(std::int32_t n) {
  if (n > 0) {
    // Only the order 2 is served above the cache (upward from I_0, I_-2).
    if (n != 2) internal_error("EvenKambe::get: positive order other than 2");
    return divide_by(values_[0] - values_[1] + mul(eta_, boundary_), z_squared_);
  }
  if (odd(n)) internal_error("EvenKambe::get: odd order");
  for (;;) {
    const auto len = static_cast<std::int64_t>(values_.size());
    const std::int64_t j = -2 * len;
    if (j < n) break;
    values_.push_back(
        detail::downward_step(j, values_[len - 1], values_[len - 2], z_squared_, eta_, boundary_));
  }
  return values_[static_cast<std::size_t>(-n / 2)];
}

std::pair<double, double> EvenKambe::sum_bounds(std::span<const cplx> weights) const {
  const std::size_t n = weights.size();
  const std::size_t len = values_.size();

  double magnitude = -0.0;
  for (std::size_t k = 0; k < n && k < len; ++k) magnitude += norm1(weights[k]) * norm1(values_[k]);

  // Adjoint of the downward recurrence I_(-2k) = (3 - 2k) I_(-2k+2)
  // - z^2 I_(-2k+4) + eta^(3-2k) Q: A_k is the total weight of I_(-2k).
  std::vector<cplx> a(n + 2, cplx{0.0, 0.0});
  for (std::size_t k = n; k-- > 1;) {
    a[k] = weights[k] + static_cast<double>(1 - 2 * static_cast<std::int64_t>(k)) * a[k + 1] - mul(z_squared_, a[k + 2]);
  }
  a[0] = weights[0] - mul(z_squared_, a[2]);

  double bound = 0.0;
  for (std::size_t k = n - 1; k >= 2; --k) {
    if (k > len) continue;
    const auto kk = static_cast<std::int64_t>(k);
    const cplx q = mul(power_i(eta_, 3 - 2 * kk), boundary_);
    bound += norm1(a[k]) * (norm1(static_cast<double>(3 - 2 * kk) * values_[k - 1]) +
                            norm1(mul(z_squared_, values_[k - 2])) + norm1(q));
  }
  // A_0 I_0 + A_1 I_-2 = c ((C - i A_1) T1 + (C + i A_1) T2) with C = A_0 / zeta.
  const cplx c = numerics::ratio(a[0], zeta_);
  const cplx ia1{-a[1].imag(), a[1].real()};
  bound += kC * (norm1(c - ia1) * erfc_moduli_[0] + norm1(c + ia1) * erfc_moduli_[1]);
  return {bound, magnitude};
}

}  // namespace quorix_core::special::integrals::kambe
