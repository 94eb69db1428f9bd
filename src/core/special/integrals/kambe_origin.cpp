#include "core/special/integrals/kambe_origin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/gamma.hpp"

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

BoundedKambe kambe_origin_gamma(std::int32_t n, cplx eta, double* relative) noexcept {
  if (relative) *relative = std::numeric_limits<double>::infinity();
  const cplx v = detail::half_inverse_square(eta);
  if (eta.imag() == 0.0 || !numerics::is_finite(v)) return failed();
  // 2a = -(n+1) >= 1, and 2 arg eta + arg(-v), an odd multiple of pi up to
  // rounding, taken as one: e^(-i pi a (2k+1)) is then the power of i that
  // 2a (2k+1) mod 4 picks.
  const std::int64_t twice_a = -(static_cast<std::int64_t>(n) + 1);
  const double a = 0.5 * static_cast<double>(twice_a);
  const double turns = (2.0 * std::atan2(eta.imag(), eta.real()) + std::atan2(-v.imag(), -v.real())) / 3.141592653589793;
  const auto odd = static_cast<std::int64_t>(2.0 * std::floor(0.5 * turns) + 1.0);
  const std::int64_t quarter = ((-twice_a * odd) % 4 + 4) % 4;
  constexpr cplx kQuarters[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
  const double whole = std::tgamma(a);
  const cplx upper = gamma::upper_gamma(a, {-v.real(), -v.imag()});
  const cplx sum = cplx{whole, 0.0} - upper;
  if (!numerics::is_finite(sum)) return failed();
  // 2^(a-1) = 2^(floor(a) - 1) (sqrt 2 for a half-integer a).
  const double power = std::ldexp(1.0, static_cast<int>(twice_a / 2) - 1) * (twice_a % 2 == 0 ? 1.0 : 1.4142135623730951);
  const cplx value = power * numerics::mul(kQuarters[quarter], sum);
  // tgamma within a few units; Gamma(a, -v) a unit per |a| and |v|; the sum's
  // own rounding and the power's.
  const double scale = 1.5 * (4.0 * whole + (8.0 + a + norm1(v)) * norm1(upper) + norm1(sum));
  if (relative) *relative = scale / modulus(sum);
  return {value, power * scale};
}

}  // namespace quorix_core::special::integrals::kambe
