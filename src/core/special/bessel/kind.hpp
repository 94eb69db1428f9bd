// The four Bessel functions, in the fixed order every caller uses.
#pragma once

#include <complex>
#include <cstdint>

namespace quorix_core::special::bessel {

using cplx = std::complex<double>;

enum class BesselKind : std::uint8_t {
  J = 0,   // first kind
  Y = 1,   // second kind
  H1 = 2,  // Hankel, first kind: J + iY
  H2 = 3,  // Hankel, second kind: J - iY
};

// A radial function with its first and second derivative with respect to z.
struct RadialTriple {
  cplx value;
  cplx first;
  cplx second;
};

}  // namespace quorix_core::special::bessel
