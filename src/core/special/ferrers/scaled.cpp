/*
 * Implements the extended-range arithmetic and double-double helpers declared in the header. Each
 * Scaled operation forms a plain double product, scaled value or aligned sum and passes it through
 * normalized, which brings the mantissa to [0.5, 1) and folds its binary exponent into the 32-bit
 * exponent. An exponent outside int32 goes to internal_error. The finish overloads convert back to
 * double once, at the end, and turn a non-finite value or derivative into the Ferrers failure.
 */
#include "core/special/ferrers/scaled.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace quorix_core::special::ferrers {
namespace {

// Exponents are summed in int64 by the callers, so an overflow is caught here before narrowing.
std::int32_t checked_exponent(std::int64_t e) {
  if (e > std::numeric_limits<std::int32_t>::max() || e < std::numeric_limits<std::int32_t>::min()) {
    internal_error("extended-range exponent overflow");
  }
  return static_cast<std::int32_t>(e);
}

constexpr std::uint64_t kExponentMask = 0x7ffULL << 52;
constexpr std::uint64_t kHalfExponent = 1022ULL << 52;  // the exponent field of 0.5

}  // namespace

Scaled Scaled::normalized(double mantissa, std::int64_t exponent) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(mantissa);
  const auto field = static_cast<std::int64_t>((bits & kExponentMask) >> 52);
  if (field != 0 && field != 2047) {
    // Normal number: rewrite the exponent field instead of calling frexp.
    const double m = std::bit_cast<double>((bits & ~kExponentMask) | kHalfExponent);
    // The field is biased by 1023, and a mantissa of 0.5 has field 1022. So 6.0 (field 1025)
    // becomes 0.75 with 3 added to the exponent.
    return {m, checked_exponent(exponent + (field - 1022))};
  }
  if (mantissa == 0.0 || !std::isfinite(mantissa)) return {mantissa, checked_exponent(exponent)};
  int shift = 0;
  const double m = std::frexp(mantissa, &shift);  // subnormal
  return {m, checked_exponent(exponent + shift)};
}

Scaled Scaled::mul(Scaled a, Scaled b) {
  return normalized(a.mantissa * b.mantissa, std::int64_t{a.exponent} + b.exponent);
}

Scaled Scaled::scale(Scaled s, double f) { return normalized(s.mantissa * f, s.exponent); }

Scaled Scaled::add(Scaled a, Scaled b) {
  if (b.mantissa == 0.0) return a;
  if (a.mantissa == 0.0) return b;
  // Both mantissas are normalized, so aligning the smaller operand to the larger exponent only
  // shifts it down, and the sum stays below 2 in magnitude.
  const bool a_larger = a.exponent >= b.exponent;
  const Scaled& larger = a_larger ? a : b;
  const Scaled& smaller = a_larger ? b : a;
  const std::int64_t d = std::int64_t{smaller.exponent} - larger.exponent;
  // scalbn saturates: any shift beyond -2^31 flushes to zero just the same.
  const int shift = d < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : static_cast<int>(d);
  return normalized(larger.mantissa + std::scalbn(smaller.mantissa, shift), larger.exponent);
}

double Scaled::to_double() const { return std::scalbn(mantissa, exponent); }

Error ferrers_failure() { return Error::special_function(kFerrersFailure); }

DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

namespace {
DoubleDouble split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}
}  // namespace

DoubleDouble two_product(double a, double b) {
  const double p = a * b;
  const auto [ah, al] = split(a);
  const auto [bh, bl] = split(b);
  // lo is the exact rounding error a*b - p, so p + lo equals a*b as long as nothing overflows or
  // underflows.
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

DoubleDouble one_minus_square(double x) {
  const auto [p, pe] = two_product(x, x);
  const auto [s, se] = two_sum(1.0, -p);
  // 1 - (p + pe) = (s + se) - pe, so the product's error is folded into the low part.
  return {s, se - pe};
}

Result<double> finish(Scaled v) {
  const double value = v.to_double();
  if (!std::isfinite(value)) return ferrers_failure();
  return value;
}

Result<std::pair<double, double>> finish(Scaled v, Scaled w, double x) {
  const double value = v.to_double();
  if (!std::isfinite(value)) return ferrers_failure();
  const auto [s_hi, s_lo] = one_minus_square(x);
  // The division stays in Scaled form, so a large weighted derivative is rescaled only once, by
  // to_double.
  const double derivative = Scaled::normalized(w.mantissa / (s_hi + s_lo), w.exponent).to_double();
  if (!std::isfinite(derivative)) return ferrers_failure();
  return std::pair{value, derivative};
}

}  // namespace quorix_core::special::ferrers
