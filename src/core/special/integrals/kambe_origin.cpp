#include "core/special/integrals/kambe_origin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

constexpr double kNegligible = 2e-16;

BoundedKambe failed() noexcept {
  return {{std::numeric_limits<double>::quiet_NaN(), 0.0}, std::numeric_limits<double>::infinity()};
}

// The series in -v.
BoundedKambe kummer_series(std::int32_t n, cplx eta, cplx v) noexcept {
  const double abs_v = modulus(v);
  // p + 1 = -(n+1)/2; term k is t_(k-1) (-v) / (p + 1 + k).
  const double p1 = -0.5 * (static_cast<double>(n) + 1.0);
  const cplx minus_v{-v.real(), -v.imag()};
  // Past the largest term (k >= |v| - p - 1) the terms fall at least like
  // those of e^|v|, which the series' term limit of kambe.hpp covers.
  const double k_max = 200.0 + 3.0 * std::fmin(abs_v, 1000.0);
  cplx t{1.0 / p1, 0.0};
  cplx sum = t;
  double magnitude = norm1(t);
  for (double k = 1.0; k <= k_max && numerics::is_finite(sum); k += 1.0) {
    const double d = p1 + k;
    t = numerics::mul(t, minus_v);
    t = {t.real() / d, t.imag() / d};
    sum += t;
    magnitude += norm1(t);
    if (k >= 4.0 && d > abs_v && norm1(t) <= kNegligible * norm1(sum)) break;
  }
  if (!numerics::is_finite(sum) || !std::isfinite(magnitude)) return failed();
  // eta^(n+1) e^v / 2 times the sum, formed from mantissas and exponents.
  ScaledComplex f = scaled_power(eta, static_cast<std::int64_t>(n) + 1) * scaled_exp(v);
  f.exponent -= 1;
  const ScaledComplex value = f * normalized(sum);
  const int e = static_cast<int>(std::clamp<std::int64_t>(f.exponent, -1000000, 1000000));
  // The rounding of e^v grows like |v|, that of eta^(n+1) by repeated
  // squaring like |n + 1|.
  const double spread = norm1(v) + std::fabs(static_cast<double>(n) + 1.0);
  const double bound = modulus(f.mantissa) * (magnitude + spread * norm1(sum));
  return {unscaled(value), std::ldexp(bound, e)};
}

// Odd n: the recurrence I_(j-2) = (j+1) I_j + eta^(j+1) e^v down from the
// closed form I_(-3)(0, eta) = e^v - 1, whose rounding each step carries
// forward by (j+1)/|v| relative to the values (stable while p < |v|, where
// the series cancels).
BoundedKambe odd_recurrence(std::int32_t n, cplx eta, cplx v) noexcept {
  const cplx e = cexp(v);
  const BoundedKambe low{{e.real() - 1.0, e.imag()}, norm1(e) * (1.0 + norm1(v)) + 1.0};
  // (At z = 0 the high value of the pair is not read.)
  return kambe_downward(n, {0.0, 0.0}, eta, {low, {{0.0, 0.0}, 0.0}});
}

}  // namespace

BoundedKambe kambe_origin(std::int32_t n, cplx eta) noexcept {
  const cplx v = detail::half_inverse_square(eta);
  const BoundedKambe s = kummer_series(n, eta, v);
  if ((n & 1) == 0) return s;
  // The even orders' recurrence, from the closed form of I_(-2), is
  // kambe_with_bound's own.
  const BoundedKambe r = odd_recurrence(n, eta, v);
  if (!numerics::is_finite(r.value)) return s;
  return numerics::is_finite(s.value) && !(r.bound < s.bound) ? s : r;
}

}  // namespace quorix_core::special::integrals::kambe
