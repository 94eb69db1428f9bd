/*
 * Formats a double in scientific notation for messages. Non-finite values use fixed words, and the
 * exponent that to_chars writes loses its plus sign and leading zeros.
 */
#include "core/numerics/format.hpp"

#include <charconv>
#include <cmath>

namespace quorix_core::numerics {

std::string scientific(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  // If to_chars fails the string is empty, and since it has no 'e' it is returned as it is.
  std::string s(buffer, ec == std::errc{} ? end : buffer);
  // to_chars writes e+07 / e-07: drop the plus sign and the exponent's leading zeros.
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const std::size_t digit = exponent.find_first_not_of('0');
  // For "1.5e-07" the exponent "07" becomes "7", giving "1.5e-7". For "3e+00" every digit is zero,
  // so the exponent becomes "0", giving "3e0".
  exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace quorix_core::numerics
