// Small helpers shared by the core tests.
#pragma once

#include <cmath>
#include <complex>
#include <string>

namespace quorix_test {

// Equal bit for bit up to the payload of NaNs: signed zeros must match.
inline bool same_double(double x, double y) {
  return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
}

inline bool same_bits(std::complex<double> a, std::complex<double> b) {
  return same_double(a.real(), b.real()) && same_double(a.imag(), b.imag());
}

// The display text of a failed Result, or "<ok>".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().display();
}

}  // namespace quorix_test
