// Extended-range reals for the Ferrers functions: mantissa * 2^exponent with a
// 32-bit exponent, so products of up to 130 order factors and powers of
// (1 - x^2) near |x| = 1 neither overflow nor underflow before the final
// conversion. Also the double-double helpers these routines share.
#pragma once

#include <cstdint>
#include <utility>

#include "core/result.hpp"

namespace quorix_core::special::ferrers {

struct Scaled {
  double mantissa = 0.0;
  std::int32_t exponent = 0;

  // Brings a finite non-zero mantissa to magnitude [0.5, 1) (subnormals
  // included) and adds the shift to the exponent; zero, inf and NaN are kept.
  static Scaled normalized(double mantissa, std::int64_t exponent);
  static Scaled of(double value) { return normalized(value, 0); }
  static Scaled mul(Scaled a, Scaled b);
  static Scaled scale(Scaled s, double f);
  static Scaled add(Scaled a, Scaled b);
  // mantissa * 2^exponent rounded once (scalbn): subnormal results are
  // correctly rounded, smaller ones become +-0, larger ones +-inf.
  double to_double() const;
};

// The one failure of the Ferrers routines.
inline constexpr const char* kFerrersFailure = "non-finite real-degree Legendre result or derivative";
Error ferrers_failure();

// Double-double arithmetic (Dekker splitting by 2^27 + 1, Knuth's two-sum).
struct DoubleDouble {
  double hi;
  double lo;
};
DoubleDouble two_sum(double a, double b);
DoubleDouble two_product(double a, double b);
// 1 - x^2 as hi = fl(1 - fl(x x)) plus the exact remainder lo.
DoubleDouble one_minus_square(double x);

// The value as a double, or the error when it is infinite or NaN.
Result<double> finish(Scaled v);
// Value and dP/dx = w / (1 - x^2) from the weighted derivative w; the value
// is tested first. Only x^2 matters, so callers may pass |x|.
Result<std::pair<double, double>> finish(Scaled v, Scaled w, double x);

}  // namespace quorix_core::special::ferrers
