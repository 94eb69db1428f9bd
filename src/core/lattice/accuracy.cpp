/*
 * Formats the loss for the refusal message and builds that NotConverged error. loss_text trims
 * printf's exponent so the message shows one digit and a bare exponent.
 */
#include "core/lattice/accuracy.hpp"

#include <cstdio>

namespace quorix_core::lattice::accuracy {

std::string loss_text(double loss) {
  if (std::isnan(loss)) return "NaN";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0e", loss);
  // "2e-03" -> "2e-3", "1e+01" -> "1e1"
  std::string text(buffer);
  const std::size_t e = text.find('e');
  // Infinity prints as "inf" or "infinity", neither containing 'e', so it is returned as printf
  // wrote it.
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e + 1);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  const std::size_t first = exponent.find_first_not_of('0');
  // Trace of "2e-03": mantissa "2e", sign "-", exponent "03" becomes "3", giving "2e-3". For
  // "0e+00" the exponent is all zeros and becomes "0", giving "0e0".
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  if (exponent == "0") sign.clear();
  return mantissa + sign + exponent;
}

Error too_small(bool derivative, double loss) {
  std::string message = "Ewald split too small: its cancelling parts lose about ";
  message += loss_text(loss);
  message += derivative ? " of |dS| + max(|S|, 1) s in a derivative" : " of max(|S|, 1)";
  message += "; use a larger split (eta = 0 selects one)";
  return Error::not_converged(std::move(message));
}

}  // namespace quorix_core::lattice::accuracy
