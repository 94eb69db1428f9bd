// Coupling coefficients of vector spherical wave translations.
//
// The coefficient that carries the wave of a source mode (l1, m1) into the
// waves of a destination mode (l2, m2) about a displaced origin is a finite
// sum over degrees p of a coupling coefficient times the radial-times-angular
// harmonic z_p(k r) P_p^q(cos theta) e^(i q phi), q = m1 - m2. Two series:
//   A (equal parity):    C sum_p i^(p+l2-l1) (2p+1) sqrt((p-q)!/(p+q)!)
//                        (l1 l2 p; m1 -m2 -q) (l1 l2 p; 0 0 0)
//                        [l1(l1+1) + l2(l2+1) - p(p+1)]
//   B (opposite parity): the same with (l1 l2 p-1; 0 0 0) and
//                        sqrt((p-l2+l1)(p+l2-l1)(l1+l2+1-p)(l1+l2+1+p))
// with C = +-0.5 sqrt((2l1+1)(2l2+1) / (l1(l1+1) l2(l2+1))), the sign
// (-1)^m1. Only every second degree can contribute (the zero-order 3j symbol
// vanishes for odd l1 + l2 + p - sigma), and exact zeros are dropped.
//
// The factor sqrt((p-q)!/(p+q)!) spans 1e-580 .. 1e580 at degree 256, so each
// term also keeps the coefficient without it (`reduced`, moderate in size):
// c = reduced sqrt((p-q)!/(p+q)!), and reduced times the normalised harmonic
// sqrt((p-q)!/(p+q)!) P_p^q e^(i q phi) stays in range where c and P_p^q do
// not. A term is kept when its reduced coefficient is nonzero; `coefficient`
// may then have underflowed (see `in_range`).
//
// Both share the phase i^(p + l2 - l1), so a series term stores the two real
// magnitudes and the quarter turns (24 bytes, as one complex coefficient
// took): a plan holds every series of a cluster at once.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/basis/spherical.hpp"
#include "core/special/wigner/three_j.hpp"

namespace quorix_core::sw::coupling {

using cplx = std::complex<double>;

// i^n r for an integer exponent of either sign, placed exactly (the other
// part +0). n & 3 is n mod 4 in two's complement; no table of cases, since
// plans rebuild every coefficient this way.
inline cplx times_i_power(std::int32_t n, double r) noexcept {
  const auto k = static_cast<std::uint32_t>(n) & 3u;
  const double s = (k & 2u) != 0 ? -r : r;
  return (k & 1u) != 0 ? cplx{0.0, s} : cplx{s, 0.0};
}

struct SeriesTerm {
  std::int32_t p = 0;
  std::int32_t turns = 0;  // the phase i^turns
  double magnitude = 0.0;  // signed: coefficient = i^turns magnitude
  double reduced_magnitude = 0.0;

  cplx coefficient() const noexcept { return times_i_power(turns, magnitude); }
  cplx reduced() const noexcept { return times_i_power(turns, reduced_magnitude); }
  // in_range(coefficient()): the other part is 0, so |c|^2 is magnitude^2
  bool in_range() const noexcept { return magnitude * magnitude > 0.0; }
};
static_assert(sizeof(SeriesTerm) == 24);

struct TranslationTerm {
  std::int32_t p = 0;
  std::int32_t q = 0;
  cplx coefficient{};
  cplx reduced{};
};

// |c|^2 > 0: the coefficient has not underflowed, so the unnormalised
// evaluation c z_p P_p^q can use it.
inline bool in_range(cplx coefficient) noexcept { return std::norm(coefficient) > 0.0; }

// Both series of one label pair, each by strictly decreasing degree.
struct Coupling {
  std::vector<SeriesTerm> a;
  std::vector<SeriesTerm> b;

  Coupling() = default;
  // Source (l1, m1), destination (l2, m2); zero_row = Wigner3jRow(l1, l2, 0, 0).
  // Labels are trusted (callers validate modes).
  Coupling(std::int32_t l1, std::int32_t m1, std::int32_t l2, std::int32_t m2,
           const special::wigner::Wigner3jRow& zero_row, bool want_a, bool want_b);
};

// The terms of one destination/source mode pair: equal parities couple by A,
// different parities by B; in the helicity basis equal helicities couple by
// A + (2 pol_source - 1) B and different helicities not at all.
std::vector<TranslationTerm> terms(const Mode& destination, const Mode& source, bool helicity);

}  // namespace quorix_core::sw::coupling
