// Tests on the magnitudes of an unnormalised translation sum, deciding when
// it is replaced by the normalised one: a term lost to underflow matters
// unless it is below half a unit in the last place of the sum.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

namespace quorix_core::sw::range {

using cplx = std::complex<double>;

inline double magnitude(cplx z) noexcept { return std::fmax(std::fabs(z.real()), std::fabs(z.imag())); }

// Zero or subnormal.
inline bool below_normal(cplx z) noexcept { return magnitude(z) < std::numeric_limits<double>::min(); }

// A product x y that underflowed although neither factor is zero.
inline bool underflowed(cplx x, cplx y, cplx xy) noexcept {
  return magnitude(x) > 0.0 && magnitude(y) > 0.0 && below_normal(xy);
}

// |term| <= 2^-54 |sum| part by part: adding the term cannot change the sum.
inline bool negligible(cplx term, cplx sum) noexcept { return magnitude(term) <= 0x1p-54 * magnitude(sum); }

}  // namespace quorix_core::sw::range
