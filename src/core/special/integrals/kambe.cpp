#include "core/special/integrals/kambe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe_origin.hpp"
#include "core/special/integrals/kambe_descent.hpp"
#include "core/special/integrals/kambe_overflow.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::mul;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kLn10 = 2.302585092994046;
// Negligible-term tests of the series (past the largest term, after four terms).
constexpr double kNegligible = 2e-16;
constexpr double kNegligibleTable = 1.4e-16;
// The ladder is scaled when |a| (|ln w| + ln(1 + |a|)) + |Re w| at its top
// degree a passes this (w^a, Gamma(a) or e^-w near the edge of the double
// range) and the top value's binary exponent passes the second.
constexpr double kLadderLogRange = 600.0;
constexpr std::int64_t kLadderExponentRange = 900;

using numerics::is_zero;
bool odd(std::int64_t n) noexcept { return (n & 1) != 0; }

double term_limit(double abs_v) noexcept { return 200.0 + 3.0 * std::fmin(abs_v, 1000.0); }

// The larger of two numbers that are not NaN (std::fmax is a libm call).
double larger(double a, double b) noexcept { return a > b ? a : b; }

// |t| <= kNegligible |sum| exactly as the two hypot calls decide it. Since
// max(|x|, |y|) <= |(x, y)| <= |x| + |y|, all but near-ties are settled by
// the cheap bounds (the factor 2 covers every rounding on either side); the
// range guard keeps the scaled sum away from overflow and subnormals.
bool negligible(cplx t, cplx sum) noexcept {
  const double s1 = norm1(sum);
  if (s1 > 0x1p-900 && s1 < 0x1p900) {
    const double t_big = larger(std::fabs(t.real()), std::fabs(t.imag()));
    if (t_big > 2.0 * kNegligible * s1) return false;
    const double s_big = larger(std::fabs(sum.real()), std::fabs(sum.imag()));
    if (2.0 * norm1(t) <= kNegligible * s_big) return true;
  }
  return modulus(t) <= kNegligible * modulus(sum);
}

struct Accumulator {
  std::int64_t order = 0;
  std::int64_t start = 0;
  cplx coefficient{1.0, 0.0};
  cplx sum{0.0, 0.0};
  double magnitude = 0.0;
  bool done = false;
  // Past a negligible term ahead of the continuation's jumps (below), the
  // sum so far is kept here and the rest summed apart in sum.
  bool apart = false;
  cplx kept{0.0, 0.0};
  double kept_magnitude = 0.0;
  // The coefficient v^m/m! ran below the normal range while its term, with
  // a g of the size of the ladder's, still counts: the sum is cut short.
  bool lost = false;
};

// A coefficient v^m/m! below this is rounded (toward the subnormals) or
// zero, while a term c g may still be in range with a large g: the series
// goes on as it would, and where such a term counts its bound is NaN.
constexpr double kCoefficientFloor = 0x1p-960;

// Whether the exact term v^m/m! g at this m would still count beside the
// sum (by more than kNegligible of it), from its logarithm.
bool term_counts(cplx v, double m, cplx g, cplx sum) noexcept {
  int sign = 0;
  const double log_coefficient = m * std::log(modulus(v)) - ::lgamma_r(m + 1.0, &sign);
  return log_coefficient + std::log(modulus(g)) > std::log(kNegligible * modulus(sum));
}

// The gamma series for N orders of one parity sharing one ladder, whose top
// degree belongs to n_max (the largest order):
//   I_n = eta^(n+1)/2 sum_m c_m g((n+1)/2 - m),  c_m = v^m / m!.
// Order n joins at ladder step (n_max - n)/2.
// With `exponents`, every value and bound is left as a mantissa of the
// extended form, its power of two written there.
template <std::size_t N>
std::array<BoundedKambe, N> gamma_series(const std::array<std::int64_t, N>& orders, std::int64_t n_max, Table table,
                                         cplx z, cplx eta,
                                         std::array<std::int64_t, N>* exponents = nullptr) noexcept {
  const cplx eta2 = mul(eta, eta);
  const cplx v = detail::half_inverse_square(eta);
  const double abs_v = modulus(v);

  // The substitution u = z^2 t^2 / 2 maps the path from eta to +inf onto a
  // path from w to infinity that crosses the negative real axis exactly when
  // the principal root of zeta^2 eta^2 is -zeta eta (Re zeta eta < 0). There
  // g must be continued across the cut: for the half-integer degrees of even
  // orders the ladder then yields (Gamma(a, w) - 2 Gamma(a)) / w^a with the
  // powers of zeta eta; for the integer degrees a <= 0 of odd orders it adds
  // the jump of the logarithmic branch, in the direction in which the path
  // turns (the sign of arg zeta + arg eta).
  const cplx zeta = detail::zeta_of(z);
  const cplx ze2 = mul(mul(zeta, zeta), eta2);
  const cplx root = numerics::complex_sqrt(ze2);
  const bool across = mul(root, std::conj(mul(zeta, eta))).real() < 0.0;
  cplx w;
  bool flip = false;
  int turns = 0;
  if (!odd(n_max)) {
    w = 0.5 * ze2;
    flip = across;
  } else {
    w = 0.5 * mul(mul(z, z), eta2);
    if (across) turns = std::atan2(zeta.imag(), zeta.real()) + std::atan2(eta.imag(), eta.real()) > 0.0 ? 1 : -1;
  }

  gamma::ScaledGammaLadder ladder;
  ladder.degree = static_cast<double>(n_max + 1) / 2.0;
  ladder.z = w;
  ladder.threshold = modulus(w);
  ladder.exp_minus_z = cexp({-w.real(), -w.imag()});
  ladder.flip = flip;
  ladder.turns = turns;
  // For a tiny w and a large degree, g = Gamma(a, w) / w^a leaves the double
  // range while the integral need not: the ladder then carries the values
  // divided by the binary size of its top value, and the sum is scaled back
  // in extended form at the end.
  const double a = std::fabs(ladder.degree);
  if (a * (std::fabs(std::log(ladder.threshold)) + std::log1p(a)) + std::fabs(w.real()) > kLadderLogRange) {
    const ScaledComplex top = ladder.extended_seed(ladder.degree);
    if (normal_size(top.mantissa) && std::llabs(top.exponent) > kLadderExponentRange) {
      ladder.scale = top.exponent;
      ScaledComplex e = scaled_exp({-w.real(), -w.imag()});
      e.exponent -= ladder.scale;
      ladder.exp_minus_z = unscaled(e);
    }
  }

  const double k_max = term_limit(abs_v);
  std::array<Accumulator, N> acc;
  for (std::size_t j = 0; j < N; ++j) {
    acc[j].order = orders[j];
    acc[j].start = (n_max - orders[j]) / 2;
  }
  // Across the cut, the integer degrees l = -j <= 0 carry the jump
  // 2 pi i (-1)^j w^j / j! of the logarithmic branch: with c_m = v^m / m!
  // these terms go like (v w)^j / (j! (s + j)!), which grows again up to
  // j ~ |v w|^(1/2) = |z| / 2 after the principal terms have become
  // negligible. An order whose terms become negligible before that is
  // summed on apart up to there; the rest joins it unless negligible, so
  // that a sum whose continuation stays below its rounding keeps its bits.
  const double top_degree = static_cast<double>(n_max + 1) / 2.0;
  const double jump_reach = turns != 0 ? 0.5 * modulus(z) + 4.0 : -std::numeric_limits<double>::infinity();

  std::size_t remaining = N;
  for (std::int64_t k = 0; remaining > 0; ++k) {
    const cplx g = ladder.next_lower();
    const double gr = g.real(), gi = g.imag();
    for (auto& a : acc) {
      if (a.done || k < a.start) continue;
      const std::int64_t m = k - a.start;
      const double md = static_cast<double>(m);
      if (table) {
        a.coefficient = static_cast<std::size_t>(m) < table->size() ? (*table)[static_cast<std::size_t>(m)] : cplx{};
      } else if (m > 0) {
        a.coefficient = mul(a.coefficient, cplx{v.real() / md, v.imag() / md});
      }
      // mul(a.coefficient, g) with the imaginary sum commuted (the same
      // bits): each part of g then scales the coefficient as a whole, and
      // the two parts of g, returned in two registers, are never packed
      // through memory (a store the load cannot forward from).
      const double cr = a.coefficient.real(), ci = a.coefficient.imag();
      if (m > 0 && !a.lost && norm1(a.coefficient) < kCoefficientFloor) a.lost = term_counts(v, md, g, a.kept + a.sum);
      const cplx t{cr * gr - ci * gi, ci * gr + cr * gi};
      a.sum += t;
      a.magnitude += norm1(t);
      bool stop = md >= k_max || !numerics::is_finite(a.sum);
      if (!stop && m >= 4 && md > abs_v) {
        if (!a.apart) {
          stop = table ? norm1(t) <= kNegligibleTable * norm1(a.sum) : negligible(t, a.sum);
        } else {
          stop = top_degree - static_cast<double>(k) < -jump_reach && negligible(t, a.kept + a.sum);
        }
      }
      if (stop && !a.apart && top_degree - static_cast<double>(k) >= -jump_reach && md < k_max &&
          numerics::is_finite(a.sum)) {
        a.apart = true;
        a.kept = a.sum;
        a.kept_magnitude = a.magnitude;
        a.sum = {0.0, 0.0};
        a.magnitude = 0.0;
        continue;
      }
      if (stop) {
        a.done = true;
        --remaining;
      }
    }
  }
  for (auto& a : acc) {
    if (!a.apart) continue;
    if (modulus(a.sum) <= kNegligible * modulus(a.kept)) {
      a.sum = a.kept;
      a.magnitude = a.kept_magnitude;
    } else {
      a.sum += a.kept;
      a.magnitude += a.kept_magnitude;
    }
  }

  std::array<BoundedKambe, N> out;
  if (exponents) exponents->fill(0);
  // A sum cut short by an underflowing coefficient keeps its value and has
  // no bound.
  for (auto& a : acc) {
    if (a.lost) a.magnitude = std::numeric_limits<double>::quiet_NaN();
  }
  for (std::size_t j = 0; j < N; ++j) {
    const cplx scale = 0.5 * power_i(eta, acc[j].order + 1);
    if (ladder.scale == 0 && normal_size(scale) && exponents == nullptr) {
      out[j] = {mul(scale, acc[j].sum), modulus(scale) * acc[j].magnitude};
      continue;
    }
    // eta^(n+1) / 2 times the sum, with the ladder's exponent given back.
    ScaledComplex s = scaled_power(eta, acc[j].order + 1);
    s.exponent += ladder.scale - 1;
    const ScaledComplex v = s * normalized(acc[j].sum);
    const std::int64_t shift = exponents ? v.exponent : 0;
    const int e = static_cast<int>(std::clamp<std::int64_t>(s.exponent - shift, -1000000, 1000000));
    out[j] = {unscaled(ScaledComplex{v.mantissa, v.exponent - shift}), std::ldexp(modulus(s.mantissa) * acc[j].magnitude, e)};
    if (exponents) (*exponents)[j] = shift;
  }
  return out;
}

KambePair even_base(cplx z, cplx eta) noexcept {
  const EvenTerms t = even_terms(z, eta);
  const double b = kC * (modulus(t.t1) + modulus(t.t2));
  return {{detail::closed_minus_two(t), b}, {detail::closed_zero(t), b / modulus(t.zeta)}};
}

BoundedKambe single_series(std::int64_t n, cplx z, cplx eta) noexcept {
  return gamma_series<1>({n}, n, std::nullopt, z, eta)[0];
}

bool finite(const BoundedKambe& b) noexcept { return numerics::is_finite(b.value); }

}  // namespace

namespace detail {

cplx zeta_of(cplx z) noexcept { return z.real() < 0.0 ? cplx{-z.real(), -z.imag()} : z; }

cplx half_inverse_square(cplx eta) noexcept {
  const cplx e2 = mul(eta, eta);
  const double q = e2.real() * e2.real() + e2.imag() * e2.imag();
  return {0.5 * e2.real() / q, -0.5 * e2.imag() / q};
}

cplx boundary_exponent(cplx z, cplx eta) noexcept {
  const cplx e2 = mul(eta, eta);
  const cplx inv = plain_reciprocal(e2);
  const cplx ze = mul(mul(z, z), e2);
  return {(inv.real() - ze.real()) / 2.0, (inv.imag() - ze.imag()) / 2.0};
}

cplx closed_minus_two(const EvenTerms& t) noexcept {
  // (-0 - c i) (T1 - T2) as a full complex product, so that signed zeros
  // and non-finite parts propagate.
  const cplx d = t.t1 - t.t2;
  return {-0.0 * d.real() + kC * d.imag(), -0.0 * d.imag() - kC * d.real()};
}

cplx closed_zero(const EvenTerms& t) noexcept {
  const cplx s = kC * (t.t1 + t.t2);
  const cplx p = mul(s, std::conj(t.zeta));
  const double q = t.zeta.real() * t.zeta.real() + t.zeta.imag() * t.zeta.imag();
  return {p.real() / q, p.imag() / q};
}

EvenTerms even_terms(cplx z, cplx eta, cplx& u1, cplx& u2) noexcept {
  const cplx zeta = zeta_of(z);
  const cplx ze = mul(zeta, eta);
  const double q = eta.real() * eta.real() + eta.imag() * eta.imag();
  const cplx i_over_eta{eta.imag() / q, eta.real() / q};
  u1 = kInvSqrt2 * (ze - i_over_eta);
  u2 = kInvSqrt2 * (ze + i_over_eta);
  const cplx e_minus = cexp({zeta.imag(), -zeta.real()});
  const cplx e_plus = cexp({-zeta.imag(), zeta.real()});
  return {mul(e_minus, erfc(u1)), mul(e_plus, erfc(u2)), zeta};
}

cplx boundary_term(cplx eta, std::int64_t k, cplx q, cplx x) noexcept {
  const cplx p = power_i(eta, k);
  if (normal_size(p) && normal_size(q)) return mul(p, q);
  return unscaled(scaled_power(eta, k) * scaled_exp(x));
}

cplx downward_step(std::int64_t j, cplx i2, cplx i4, cplx z2, cplx eta, cplx q) noexcept {
  return static_cast<double>(j + 3) * i2 - mul(z2, i4) + mul(power_i(eta, j + 3), q);
}

}  // namespace detail

EvenTerms even_terms(cplx z, cplx eta) noexcept {
  cplx u1, u2;
  return detail::even_terms(z, eta, u1, u2);
}

KambePair base_pair(bool odd_parity, cplx z, cplx eta) noexcept {
  if (!odd_parity) return even_base(z, eta);
  return kambe_series_with(std::pair<std::int32_t, std::int32_t>{-3, -1}, std::nullopt, z, eta);
}

namespace {

// The upper value's bound past which a rescaling recurrence divides its pair
// by 2^600: a step multiplies it by about (i - 1) / |z|^2, which keeps it far
// below the top of the range for any |z|^2 above 2^-400 i.
constexpr double kRescaleAbove = 0x1p600;
constexpr int kRescaleStep = 600;

BoundedKambe times_two_to(const BoundedKambe& b, int e) noexcept {
  return {{std::ldexp(b.value.real(), e), std::ldexp(b.value.imag(), e)}, std::ldexp(b.bound, e)};
}

// The upward recurrence from the base pair to (I_(n-2), I_n). With
// `Rescale`, both values and bounds are divided by 2^600 whenever the upper
// bound passes 2^600 (exact, for their ratio is about |z|^2 / n), the source
// terms eta^(i-1) Q join at the same scale and `exponent` keeps the power of
// two; without it the steps are the plain ones.
template <bool Rescale>
KambePair upward(std::int32_t n, cplx z, cplx eta, const KambePair& base, double weight,
                 std::int64_t& exponent) noexcept {
  const cplx z2 = mul(z, z);
  const double abs_z2 = modulus(z2);
  const cplx x = detail::boundary_exponent(z, eta);
  const cplx q = cexp(x);
  BoundedKambe lo = base.low, hi = base.high;
  exponent = 0;
  for (std::int64_t i = 2 - (odd(n) ? 1 : 0); i <= n; i += 2) {
    cplx source;
    if constexpr (Rescale) {
      if (hi.bound > kRescaleAbove) {
        lo = times_two_to(lo, -kRescaleStep);
        hi = times_two_to(hi, -kRescaleStep);
        exponent += kRescaleStep;
      }
    }
    if (!Rescale || exponent == 0) {
      source = detail::boundary_term(eta, i - 1, q, x);
    } else {
      ScaledComplex s = scaled_power(eta, i - 1) * scaled_exp(x);
      s.exponent -= exponent;
      source = unscaled(s);
    }
    const cplx num = static_cast<double>(i - 1) * hi.value - lo.value + source;
    const cplx value = divide_by(num, z2);
    const double bound =
        norm1(value) + (std::fabs(static_cast<double>(i - 1)) * hi.bound + lo.bound + weight * norm1(source)) / abs_z2;
    lo = hi;
    hi = {value, bound};
  }
  return {lo, hi};
}

}  // namespace

BoundedKambe kambe_upward(std::int32_t n, cplx z, cplx eta, const KambePair& base, double weight) noexcept {
  std::int64_t exponent = 0;
  return upward<false>(n, z, eta, base, weight, exponent).high;
}

std::optional<ScaledKambePair> kambe_upward_scaled(std::int32_t n, cplx z, cplx eta) noexcept {
  const bool odd_n = odd(n);
  if (n < (odd_n ? 1 : 2)) return std::nullopt;
  ScaledKambePair r;
  r.pair = upward<true>(n, z, eta, base_pair(odd_n, z, eta), 1.0, r.exponent);
  return r;
}

std::optional<ScaledKambePair> kambe_series_scaled(std::int32_t n, cplx z, cplx eta) noexcept {
  if (n < (odd(n) ? 1 : 2)) return std::nullopt;
  std::array<std::int64_t, 2> e{};
  const auto r = gamma_series<2>({n - 2, n}, n, std::nullopt, z, eta, &e);
  // One power of two for both: the larger, the other mantissa shifted down.
  ScaledKambePair out;
  out.exponent = std::max(e[0], e[1]);
  const auto at = [&](const BoundedKambe& b, std::int64_t from) {
    return times_two_to(b, static_cast<int>(std::max<std::int64_t>(from - out.exponent, -1100)));
  };
  out.pair = {at(r[0], e[0]), at(r[1], e[1])};
  return out;
}

BoundedKambe kambe_downward(std::int32_t n, cplx z, cplx eta, const KambePair& base) noexcept {
  const cplx z2 = mul(z, z);
  const double abs_z2 = modulus(z2);
  const cplx x = detail::boundary_exponent(z, eta);
  const cplx q = cexp(x);
  // hi holds I_(j+4), lo holds I_(j+2).
  BoundedKambe lo = base.low, hi = base.high;
  // At z = 0 the high base value may be infinite; its weight z^2 is zero.
  if (is_zero(z)) hi = {{0.0, 0.0}, 0.0};
  for (std::int64_t j = -4 - (odd(n) ? 1 : 0); j >= n; j -= 2) {
    const cplx source = detail::boundary_term(eta, j + 3, q, x);
    const cplx value = static_cast<double>(j + 3) * lo.value - mul(z2, hi.value) + source;
    const double bound = std::fabs(static_cast<double>(j + 3)) * lo.bound + abs_z2 * hi.bound + norm1(source);
    hi = lo;
    lo = {value, bound};
  }
  return lo;
}

BoundedKambe kambe_series_with(std::int32_t n, Table table, cplx z, cplx eta) noexcept {
  return gamma_series<1>({n}, n, table, z, eta)[0];
}

KambePair kambe_series_with(std::pair<std::int32_t, std::int32_t> orders, Table table, cplx z, cplx eta) noexcept {
  const std::int64_t n_max = std::max<std::int64_t>(orders.first, orders.second);
  const auto r = gamma_series<2>({orders.first, orders.second}, n_max, table, z, eta);
  return {r[0], r[1]};
}

BoundedKambe kambe_with_bound(std::int32_t n, cplx z, cplx eta) noexcept {
  const bool odd_n = odd(n);
  if ((odd_n && n >= 0) || (!odd_n && n >= -2)) {
    const KambePair base = base_pair(odd_n, z, eta);
    const std::int32_t low = odd_n ? -3 : -2;
    const BoundedKambe r = n == low ? base.low : n == low + 2 ? base.high : kambe_upward(n, z, eta, base, 1.0);
    // Where the base is dominated by the neighbourhood of the lower limit
    // (a large excess), the upward recurrence amplifies its rounding by far
    // more than the value grows, and the closed forms overflow where
    // exp(1/(2 eta^2)) does: the bound reports both. The series then decides,
    // with the rule used below the base orders.
    if (modulus(r.value) >= r.bound / 10.0) return r;  // (10 |I| would overflow near the top of the range)
    const BoundedKambe s = single_series(n, z, eta);
    return (!finite(s) || s.bound > r.bound) ? r : s;
  }
  if (n == -1 || n == -3) return single_series(n, z, eta);

  const cplx v = detail::half_inverse_square(eta);
  const double excess = modulus(v) - v.real();

  // Comparisons are written so that a NaN never accepts and a NaN bound
  // never makes the series lose to the recurrence.
  if (!(excess > kLn10)) {
    const BoundedKambe s = single_series(n, z, eta);
    if (10.0 * modulus(s.value) >= s.bound) return s;
    const BoundedKambe d = kambe_downward(n, z, eta, base_pair(odd_n, z, eta));
    return (!finite(s) || s.bound > d.bound) ? d : s;
  }
  if (!odd_n) {
    const BoundedKambe d = kambe_downward(n, z, eta, even_base(z, eta));
    const double ratio = d.bound / modulus(d.value);
    if (10.0 >= ratio || std::exp(excess) >= 10.0 * ratio) return d;
    const BoundedKambe s = single_series(n, z, eta);
    return (!finite(s) || s.bound > d.bound) ? d : s;
  }
  // Odd order with a large excess: one ladder from degree 0 serves the
  // order itself and the base pair (-3, -1) of the downward recurrence.
  const auto r = gamma_series<3>({n, -3, -1}, -1, std::nullopt, z, eta);
  const BoundedKambe d = kambe_downward(n, z, eta, {r[1], r[2]});
  return (!finite(r[0]) || r[0].bound > d.bound) ? d : r[0];
}

namespace {

// Rounding bound beyond this multiple of |I|: more than half of the digits
// lost.
constexpr double kLossyRatio = 1e-8 / 0x1p-52;
// Up to this |z| the bounds of the series and the recurrences hold (seeded
// scans against the descent found none short of its error below |z| = 77).
constexpr double kTrustedZ = 64.0;

// A value its bound, times `spread`, certifies: finite, with a bound that is
// neither NaN (its sums met inf - inf) nor infinite (which |I| kLossyRatio,
// overflowing near the top of the range, would pass) and shows at most half
// of the digits lost. (The series may give inf + NaN i, of infinite modulus,
// for a finite integral.) Near the top of the range, where the spread bound
// overflows, the bound relative to |I| decides.
bool certified(const BoundedKambe& r, double spread = 1.0) noexcept {
  if (!finite(r)) return false;
  const double honest = r.bound * spread;
  if (std::isfinite(honest)) return modulus(r.value) * kLossyRatio >= honest;
  return std::isfinite(r.bound) && r.bound / modulus(r.value) * spread <= kLossyRatio;
}

// The spread of kambe_with_bound's bound: that bound sums the moduli of
// what the method adds as if each were rounded once; the factors formed by
// repeated products and exponentials carry more: eta^k about |k| units, e^v
// and e^-w about |v| and |w|, erfc(u) about |u|^2 <= |v| + |w| + |zeta|, the
// series coefficients v^m/m! near their peak m ~ |v| about |v|.
double spread(std::int32_t n, cplx z, cplx eta) noexcept {
  const cplx v = detail::half_inverse_square(eta);
  const cplx w = 0.5 * mul(mul(z, z), mul(eta, eta));
  return 1.0 + std::fabs(static_cast<double>(n)) + norm1(v) + norm1(w) + norm1(z);
}

// Where the integral lies beyond the double range: the methods' value when it
// is not finite, never a finite one.
cplx beyond_range(const BoundedKambe& r) noexcept {
  return finite(r) ? cplx{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()}
                   : r.value;
}

}  // namespace

cplx kambe(std::int32_t n, cplx z, cplx eta) noexcept {
  if (is_zero(eta)) return {kInf, 0.0};
  if (n >= -1 && is_zero(z)) return {kInf, 0.0};
  return kambe_with_bound(n, z, eta).value;
}

cplx kambe_or_path(std::int32_t n, cplx z, cplx eta) noexcept {
  if (is_zero(eta)) return {kInf, 0.0};
  if (n >= -1 && is_zero(z)) return {kInf, 0.0};
  // The first value that its method certifies: the series, the recurrences
  // and the closed forms; at z = 0 the series of the origin (no Gaussian to
  // turn a path) and its closed form; else the descent, which the others
  // leave where they cancel: a small eta far from the real axis, deep
  // orders, a large z eta.
  const BoundedKambe r = kambe_with_bound(n, z, eta);
  const bool r_certified = certified(r, spread(n, z, eta));
  // Beyond |z| = 64 the bounds of the series and the recurrences fall short
  // of their errors (by up to 1e150 at |z| ~ 100, from recurrences in z^2
  // and ladders of a large w): their value is taken only where the descent,
  // run beside them, certifies and agrees within both bounds.
  if (r_certified && !(modulus(z) > kTrustedZ)) return r.value;
  // (Where no method certifies, the methods' own NaN keeps its bits.)
  const cplx none = std::isnan(r.value.real()) && std::isnan(r.value.imag())
                        ? r.value
                        : cplx{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  if (is_zero(z)) {
    const BoundedKambe o = kambe_origin(n, eta);
    if (certified(o)) return o.value;
    double relative = 0.0;
    const BoundedKambe g = kambe_origin_gamma(n, eta, &relative);
    if (finite(g) && relative <= kLossyRatio) return g.value;
    // (A value beyond the range is infinite, with an infinite bound where
    // the series overflowed.)
    return numerics::is_finite(o.value) || std::isnan(o.value.real()) ? none : beyond_range(r);
  }
  // Beyond the range by a bound of the path: no descent.
  if (kambe_overflows(n, z, eta)) return beyond_range(r);
  double relative = 0.0;
  const BoundedKambe d = kambe_descent(n, z, eta, &relative);
  if (!(relative <= kLossyRatio)) return none;
  // (Relative to the values: near the top of the range the bounds overflow.)
  if (r_certified && finite(d) &&
      (r.value == d.value || modulus(r.value - d.value) / modulus(d.value) <=
                                 0x1p-52 * (r.bound / modulus(r.value) * spread(n, z, eta) + relative))) {
    return r.value;
  }
  // A certified value, or one whose scaled form lies beyond the range.
  if (finite(d)) return d.value;
  if (!std::isnan(d.value.real()) && !std::isnan(d.value.imag())) return beyond_range(r);
  return none;
}

}  // namespace quorix_core::special::integrals::kambe
