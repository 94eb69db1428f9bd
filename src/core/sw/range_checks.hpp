// Tests on the magnitudes of an unnormalised translation sum, deciding when
// it is replaced by the normalised one: a term lost to underflow matters
// unless what was lost is below the rounding error of the sum.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

namespace quorix_core::sw::range {

using cplx = std::complex<double>;

inline double magnitude(cplx z) noexcept { return std::fmax(std::fabs(z.real()), std::fabs(z.imag())); }

// Zero or subnormal.
inline bool below_normal(cplx z) noexcept { return magnitude(z) < std::numeric_limits<double>::min(); }

// |Re z| + |Im z| is at least twice the smallest normal double: then the
// larger part is normal and z is not below_normal (a NaN part fails the
// test). One sum and one comparison, where below_normal takes a NaN-aware
// maximum; a screen before the exact tests in hot loops.
inline bool surely_normal(cplx z) noexcept {
  return std::fabs(z.real()) + std::fabs(z.imag()) >= 2.0 * std::numeric_limits<double>::min();
}

// A product x y that underflowed although neither factor is zero.
inline bool underflowed(cplx x, cplx y, cplx xy) noexcept {
  return magnitude(x) > 0.0 && magnitude(y) > 0.0 && below_normal(xy);
}

// |error| <= 2^-40 |sum|: a lost part of a term this small stays below the
// rounding error that the cancelling sums over p carry anyway (about 1e-13
// relative at high degree), so the sum is as right as it can be.
inline bool negligible(cplx error, cplx sum) noexcept { return magnitude(error) <= 0x1p-40 * magnitude(sum); }

}  // namespace quorix_core::sw::range
