#include "core/special/integrals/gamma.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals::gamma {

namespace {

using numerics::mul;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEuler = 0.5772156649015329;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kPi = 3.141592653589793;

// Accepted cancellation factor (magnitude sum over value) and growth limit of
// the recurrence.
constexpr double kCancellation = 10.0;
// Largest |z| for the power series.
constexpr double kSeriesRadius = 600.0;
// E1 base: the continued fraction for |z| >= 40 or |z| + Re z > 4.
constexpr double kE1FractionRadius = 40.0;
constexpr double kE1FractionSum = 4.0;
constexpr int kE1SeriesTerms = 500;
constexpr int kFractionSteps = 1000;
constexpr double kFractionTolerance = 3e-15;
constexpr double kE1Tolerance = 2e-16;
constexpr double kSeriesTolerance = 1e-17;
constexpr double kTiny = 1e-300;
constexpr double kHuge = 1e300;

using numerics::is_zero;

// z^s e^(-z) h with the power and exponential merged into one exponential:
// exp((s ln r - Re z) + i (s arg z - Im z)).
cplx fraction_result(double s, cplx z, cplx h) noexcept {
  const double r = modulus(z);
  const cplx w{s * std::log(r) - z.real(), s * std::atan2(z.imag(), z.real()) - z.imag()};
  return mul(cexp(w), h);
}

// A size well inside the double range (by the larger part or the modulus).
bool in_range(double max_part, double abs_value) noexcept {
  return (max_part >= 2e-290 && max_part < 7e289) || (abs_value >= 1e-290 && abs_value < 1e290);
}

double max_part(cplx v) noexcept {
  const double re = std::fabs(v.real()), im = std::fabs(v.imag());
  return std::isnan(re) ? im : std::fmax(re, im);
}

// a / x for real a: a conj(x) / |x|^2 with one division while |x|^2 stays
// normal, else the scaled quotient.
cplx real_over(double a, cplx x) noexcept {
  const double m = std::fmax(std::fabs(x.real()), std::fabs(x.imag()));
  if (!(m >= 1e-150 && m <= 1e150)) return numerics::ratio({a, 0.0}, x);
  const double t = a / (x.real() * x.real() + x.imag() * x.imag());
  return {x.real() * t, -x.imag() * t};
}

// |v| < t, with the modulus formed only when both parts are below t.
bool below(cplx v, double t) noexcept {
  return std::fabs(v.real()) < t && std::fabs(v.imag()) < t && modulus(v) < t;
}

}  // namespace

cplx half_power(cplx z, double s) noexcept {
  const double f = std::floor(s);
  double n;
  cplx base;
  if (f < 0.0) {
    n = -f;
    base = scaled_reciprocal(z);
  } else {
    n = f;
    base = z;
  }
  n = std::clamp(n, 0.0, 4294967295.0);
  cplx result = power_u(base, static_cast<std::uint32_t>(n));
  if (s != f) result = mul(result, numerics::complex_sqrt(z));
  return result;
}

GammaFraction continued_fraction(double s, cplx z) noexcept {
  cplx b = z + 1.0 - s;
  cplx c{kHuge, 0.0};
  cplx d = numerics::ratio({1.0, 0.0}, b);
  cplx h = d;
  for (int i = 1; i <= kFractionSteps; ++i) {
    const double a = -static_cast<double>(i) * (static_cast<double>(i) - s);
    b += 2.0;
    d = a * d + b;
    c = b + real_over(a, c);
    if (below(d, kTiny)) d = {kTiny, 0.0};
    if (below(c, kTiny)) c = {kTiny, 0.0};
    d = real_over(1.0, d);
    const cplx delta = mul(c, d);
    h = mul(h, delta);
    if (below(delta - 1.0, kFractionTolerance)) return {h, true};
  }
  return {h, false};
}

SummedGamma gamma_series(double s, cplx z) noexcept {
  const double r = modulus(z);
  cplx u{1.0, 0.0};
  cplx sum{0.0, 0.0};
  double mag = 0.0;
  double k = 0.0;
  for (;;) {
    if (s + k != 0.0) {
      const cplx term = u / (s + k);
      sum += term;
      mag += norm1(term);
    }
    if (k > 2.0 * r && modulus(u) <= kSeriesTolerance * modulus(sum)) break;
    k += 1.0;
    u = mul(u, -z) / k;
    if (k > 2.0 * r + 200.0) break;
  }

  // z^s S, split into two powers when z^s alone would leave the range.
  cplx lower;
  const cplx p = half_power(z, s);
  const double pn = norm1(p);
  if (pn >= kTiny && pn < kHuge) {
    lower = mul(p, sum);
    mag *= pn;
  } else {
    const double s1 = std::trunc(s / 2.0);
    const cplx p1 = half_power(z, s1);
    const cplx p2 = half_power(z, s - s1);
    lower = mul(mul(sum, p2), p1);
    mag = mag * norm1(p2) * norm1(p1);
  }

  cplx g;
  double gmag;
  if (s > 0.0 || s != std::trunc(s)) {
    const double t = std::tgamma(s);
    g = {t, 0.0};
    gmag = std::fabs(t);
  } else {
    // DLMF 8.4.15: Gamma(-n, z) = (-1)^n/n! (psi(n+1) - ln z) - sum over k != n.
    const int n = static_cast<int>(-s);
    double coef = 1.0;
    double h = -kEuler;
    for (int j = 1; j <= n; ++j) {
      h += 1.0 / j;
      coef = coef / -static_cast<double>(j);
    }
    const double lr = std::log(r), arg = std::atan2(z.imag(), z.real());
    g = coef * (cplx{h - lr, -arg});
    gmag = (std::hypot(lr, arg) + std::fabs(h)) * std::fabs(coef);
  }
  return {g - lower, mag + gmag};
}

SummedGamma gamma_kummer(double s, cplx z) noexcept {
  cplx t{1.0 / s, 0.0};
  cplx sum = t;
  double mag = std::fabs(1.0 / s);
  double k = 0.0;
  const double limit = 9.0 * std::sqrt(s) + 40.0;
  while (limit > k) {
    if (modulus(t) <= kSeriesTolerance * modulus(sum)) break;
    k += 1.0;
    t = mul(t, z) / (s + k);
    sum += t;
    mag += norm1(t);
  }
  const cplx e = cexp(-z);
  const cplx q = mul(sum, e);
  const cplx p = half_power(z, s);
  const double gs = std::tgamma(s);
  return {gs - mul(p, q), mag * modulus(e) * modulus(p) + gs};
}

cplx upper_gamma(double s, cplx z) noexcept {
  if (is_zero(z)) return s > 0.0 ? cplx{std::tgamma(s), 0.0} : cplx{kInf, 0.0};
  const double r = modulus(z);

  if (z.real() > 4.0 && r > std::fabs(s) + 2.0) return fraction_result(s, z, continued_fraction(s, z).value);
  const cplx e = cexp(-z);
  if (s == 2.0) return mul(1.0 + z, e);

  const double s0 = (s - std::trunc(s) == 0.0) ? 0.0 : 0.5;

  // Downward steps multiply the value by about r/|sigma|: when that grows
  // past the limit, the recurrence would lose the value; evaluate directly.
  bool direct = false;
  {
    double p = 1.0;
    for (double sigma = s0 - 1.0; sigma >= s; sigma -= 1.0) {
      p *= std::fmax(r / std::fabs(sigma), 1.0);
      if (p > kCancellation) {
        direct = true;
        break;
      }
    }
  }
  if (direct) {
    if (r <= kSeriesRadius && z.real() + r <= 1.0) return gamma_series(s, z).value;
    const GammaFraction f = continued_fraction(s, z);
    if (f.converged) return fraction_result(s, z, f.value);
  }

  // Base value at s0 with its magnitude sum, and z^s0.
  cplx value;
  double mag;
  cplx power;
  if (s0 == 0.5) {
    const cplx root = numerics::complex_sqrt(z);
    value = kSqrtPi * erfc(root);  // DLMF 8.4.6
    mag = norm1(value) * (1.0 + r);
    power = root;
  } else if (r >= kE1FractionRadius || r + z.real() > kE1FractionSum) {
    value = mul(e, continued_fraction(0.0, z).value);
    // E1(-x +- i0) = -Ei(x) -+ i pi: the sign of the zero picks the side of the cut.
    if (z.real() < 0.0 && z.imag() == 0.0) value.imag(std::signbit(z.imag()) ? kPi : -kPi);
    mag = norm1(value);
    power = {1.0, 0.0};
  } else {
    // DLMF 6.6.2: E1(z) = -gamma - ln z - sum_{k>=1} (-z)^k / (k k!).
    cplx t = -z;
    cplx sum = t;
    for (int k = 2; k <= kE1SeriesTerms; ++k) {
      t = mul(t, -z) / static_cast<double>(k);
      const cplx term = t / static_cast<double>(k);
      sum += term;
      if (modulus(term) <= kE1Tolerance * modulus(sum)) break;
    }
    const cplx ln{std::log(r), std::atan2(z.imag(), z.real())};
    value = -kEuler - ln - sum;
    mag = norm1(value);
    power = {1.0, 0.0};
  }

  double a = s0;
  if (a < s) {
    while (a < s) {
      const cplx t = mul(power, e);
      value = a * value + t;
      mag = a * mag + norm1(t);
      power = mul(power, z);
      a += 1.0;
    }
  } else if (a > s) {
    const cplx inv = scaled_reciprocal(z);
    // For |z| below about 5.6e-309, 1/z overflows while z^(1/2) / z, the
    // one step that can stay in range, does not: divide by z instead.
    const bool reciprocal = numerics::is_finite(inv);
    while (a > s) {
      a -= 1.0;
      power = reciprocal ? mul(power, inv) : numerics::ratio(power, z);
      const cplx t = mul(power, e);
      value = (value - t) / a;
      mag = (mag + norm1(t)) / std::fabs(a);
    }
  }

  // A NaN comparison also accepts.
  if (!(mag > kCancellation * max_part(value)) || !(mag > kCancellation * modulus(value))) return value;

  if (s > 0.0 && s > r) {
    const SummedGamma k = gamma_kummer(s, z);
    if (mag > k.magnitude) {
      value = k.value;
      mag = k.magnitude;
    }
  }
  if (r <= kSeriesRadius && mag > std::exp(z.real() + r) * modulus(value)) {
    const SummedGamma q = gamma_series(s, z);
    if (mag > q.magnitude) return q.value;
  }
  return value;
}

namespace {

// (-z)^n / n! for n = -s >= 0 as a running product, rescaled by 1e250 while
// it is large so that a large middle factor does not overflow a small result.
cplx falling_power_ratio(cplx z, double n) noexcept {
  constexpr double kScale = 1e250;
  cplx t{1.0, 0.0};
  int scaled = 0;
  for (double k = 1.0; k <= n; k += 1.0) {
    t = mul(t, -z) / k;
    const double m = max_part(t);
    if (m > kScale) {
      t /= kScale;
      ++scaled;
    } else if (m < 1.0 / kScale && scaled > 0) {
      t *= kScale;
      --scaled;
    }
  }
  for (; scaled > 0; --scaled) t *= kScale;
  return t;
}

}  // namespace

cplx ScaledGammaLadder::seed(double s) const noexcept {
  const cplx principal = principal_seed(s);
  if (turns == 0 || s > 0.0 || s != std::trunc(s)) return principal;
  // Gamma(-n, z e^(2 pi i t)) = Gamma(-n, z) - 2 pi i t (-1)^n / n!; divided
  // by z^(-n) the added term is -2 pi i t (-z)^n / n!.
  cplx p = falling_power_ratio(z, -s);
  if (scale != 0) p = unscaled(normalized(p, -scale));
  const double c = -2.0 * kPi * static_cast<double>(turns);
  return principal + cplx{-c * p.imag(), c * p.real()};
}

ScaledComplex ScaledGammaLadder::extended_seed(double s) const noexcept {
  // Where upper_gamma takes the continued fraction, g = e^(-z) h directly,
  // with e^(-z) as mantissa and exponent.
  if (!flip && z.real() > 4.0 && modulus(z) > std::fabs(s) + 2.0) {
    return scaled_exp(-z) * normalized(continued_fraction(s, z).value);
  }
  cplx g = upper_gamma(s, z);
  if (flip) g.real(g.real() - 2.0 * std::tgamma(s));
  const double f = std::floor(s);
  ScaledComplex p = scaled_power(z, static_cast<std::int64_t>(f));
  if (s != f) p = p * normalized(numerics::complex_sqrt(z));
  const ScaledComplex q = normalized(g, 0);
  return normalized(numerics::ratio(q.mantissa, p.mantissa), q.exponent - p.exponent);
}

cplx ScaledGammaLadder::principal_seed(double s) const noexcept {
  if (is_zero(z)) return s < 0.0 ? cplx{-1.0 / s, 0.0} : cplx{kInf, 0.0};
  if (scale != 0) {
    ScaledComplex g = extended_seed(s);
    g.exponent -= scale;
    return unscaled(g);
  }
  // Where upper_gamma takes the continued fraction, g = e^(-z) h without
  // forming z^s twice.
  if (!flip && z.real() > 4.0 && modulus(z) > std::fabs(s) + 2.0) {
    const GammaFraction f = continued_fraction(s, z);
    if (f.converged) return mul(exp_minus_z, f.value);
  }
  const cplx p = half_power(z, s);
  cplx g = upper_gamma(s, z);
  if (flip) g.real(g.real() - 2.0 * std::tgamma(s));

  bool divide = true;
  const bool g_usable = numerics::is_finite(g) && (in_range(max_part(g), modulus(g)) || s == 2.0);
  if (!g_usable) {
    divide = flip;
  } else {
    const bool p_usable = numerics::is_finite(p) && in_range(max_part(p), modulus(p));
    divide = p_usable || flip;
    // Across the cut no continued fraction stands in: z^s past the normal
    // range (rounded toward the subnormals, or infinite) is taken as
    // mantissa and exponent, with the quotient, where it lies in range.
    if (!p_usable && flip) return unscaled(extended_seed(s));
  }
  if (!divide) {
    // Gamma(s, z) or z^s out of range: e^(-z) h from the continued fraction
    // never forms them.
    const GammaFraction f = continued_fraction(s, z);
    if (f.converged) return mul(cexp(-z), f.value);
  }
  // G / P scaled by the larger part of P.
  const double t = max_part(p);
  const cplx gs = g / t, ps = p / t;
  return mul(gs, std::conj(ps)) / (ps.real() * ps.real() + ps.imag() * ps.imag());
}

cplx ScaledGammaLadder::run_down() const noexcept {
  const double l = degree;
  double e = l + std::fmax(0.0, std::floor(std::fmin(1.0 - threshold, -0.5) - l));
  cplx v = seed(e);
  while (e > l) {
    e -= 1.0;
    v = (mul(v, z) - exp_minus_z) / e;
  }
  return v;
}

cplx ScaledGammaLadder::next_lower() noexcept {
  const double l = degree;
  cplx v;
  if (is_zero(z)) {
    v = seed(l);
  } else if (!cache.empty()) {
    v = cache.pop();
  } else if (std::fabs(l) >= threshold) {
    if (l == 2.0) {
      v = seed(2.0);
    } else if (previous) {
      v = (mul(z, *previous) - exp_minus_z) / l;
    } else {
      v = run_down();
    }
  } else {
    // Below the threshold the downward recurrence is unstable: seed lower
    // and build upward, keeping the intermediate values.
    const double n = std::fmin(static_cast<double>(kMaxBuild), std::fmax(0.0, std::ceil(threshold + l) - 1.0));
    const double h = l - n;
    v = seed(h);
    // One reciprocal for the whole build where it is a normal number.
    const cplx inverse = numerics::ratio({1.0, 0.0}, z);
    const double size = max_part(inverse);
    const bool multiply = size >= 1e-300 && size <= 1e300;
    for (double j = h; j < l; j += 1.0) {
      cache.push(v);
      v = multiply ? mul(j * v + exp_minus_z, inverse) : numerics::ratio(j * v + exp_minus_z, z);
    }
  }
  previous = v;
  degree = l - 1.0;
  return v;
}

}  // namespace quorix_core::special::integrals::gamma
