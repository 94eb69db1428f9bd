// Upper incomplete gamma function Gamma(s, z) = int_z^inf t^(s-1) e^(-t) dt,
// principal branch, for integer and half-integer s and complex z; and the
// ladder of scaled values g(l) = Gamma(l, z) / z^l for descending degrees.
//
// Algorithm map of upper_gamma (r = |z|):
//   z = 0                        Gamma(s) for s > 0, +inf otherwise
//   Re z > 4 and r > |s| + 2     continued fraction (DLMF 8.9.2, modified Lentz)
//   s = 2                        (1 + z) e^(-z)
//   recurrence from the base degree s0 in {0, 1/2} to s would grow by more
//   than 10 (downward with r > |sigma|): power series (DLMF 8.7.3) when
//   r <= 600 and Re z + r <= 1, else the continued fraction if it converges
//   otherwise: base value E1(z) (continued fraction or series, DLMF 6.6.2)
//   or sqrt(pi) erfc(sqrt z) (DLMF 8.4.6), then the recurrence
//   Gamma(a+1, z) = a Gamma(a, z) + z^a e^(-z) (DLMF 8.8.2) to s, with a
//   magnitude sum; on cancellation (magnitude > 10 |value|) the Kummer
//   series (DLMF 8.5.1, 8.7.1) and the power series are tried and the one
//   with the smaller magnitude sum wins.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/numerics/complex.hpp"
#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals::gamma {

using numerics::cplx;

// Result of a summed series with the sum of the absolute values of its
// terms (real and imaginary parts counted separately).
struct SummedGamma {
  cplx value;
  double magnitude;
};

// Result of the continued fraction h with Gamma(s, z) = e^(-z) z^s h.
struct GammaFraction {
  cplx value;
  bool converged;
};

// Gamma(s, z) for 2s an integer. Never fails: overflow gives infinities or
// NaN in the result.
cplx upper_gamma(double s, cplx z) noexcept;

// Principal z^s for integer or half-integer s.
cplx half_power(cplx z, double s) noexcept;

GammaFraction continued_fraction(double s, cplx z) noexcept;

// Gamma(s) - z^s sum_k (-z)^k / (k! (s + k)); for integer s = -n <= 0 the
// k = n term is replaced by its limit (DLMF 8.4.15).
SummedGamma gamma_series(double s, cplx z) noexcept;

// Gamma(s) - z^s e^(-z) sum_k z^k / (s (s+1) ... (s+k)), for s > 0.
SummedGamma gamma_kummer(double s, cplx z) noexcept;

// Scaled values g(l) = Gamma(l, z) / z^l (with `flip`:
// (Gamma(l, z) - 2 Gamma(l)) / z^l) for l = degree, degree - 1, ...
// Downward: g(l) = (z g(l+1) - e^(-z)) / l, stable for |l| >= |z|.
// Upward:   g(l+1) = (l g(l) + e^(-z)) / z, stable for |l| < |z|.
// The creator fills the fields; the ladder is advanced by next_lower only.
struct ScaledGammaLadder {
  // Longest upward build below a requested degree.
  static constexpr int kMaxBuild = 16;

  std::optional<cplx> previous;
  // Stack of values built upward; its top is the value for the next lower degree.
  struct Cache {
    std::array<cplx, kMaxBuild> entries{};
    std::size_t size = 0;
    bool empty() const noexcept { return size == 0; }
    void push(cplx v) noexcept { entries[size++] = v; }
    cplx pop() noexcept { return entries[--size]; }
  } cache;
  double degree = 0.0;
  cplx z;
  double threshold = 0.0;
  cplx exp_minus_z;
  bool flip = false;
  // Turns of the path to z around the origin across the negative real axis
  // (+1 counterclockwise, -1 clockwise, 0 none). Gamma(l, .) of an integer
  // l <= 0 is multivalued there (DLMF 8.2(ii)): with turns = t the ladder
  // yields the continued value (Gamma(l, z) - 2 pi i t (-1)^l / (-l)!) / z^l,
  // which obeys the same recurrences. Other degrees are unaffected.
  int turns = 0;
  // Binary exponent divided out of every value (and so of `exp_minus_z`,
  // which the creator supplies divided likewise): the ladder yields
  // g(l) 2^-scale, for arguments where g itself leaves the double range
  // (tiny z with a large degree). Seeds are then formed from the mantissas
  // and exponents of Gamma(s, z) and z^s.
  std::int64_t scale = 0;

  // The scaled value at `degree`; then `degree` falls by one.
  cplx next_lower() noexcept;
  // The scaled value at degree s computed directly.
  cplx seed(double s) const noexcept;
  // The same on the principal branch (turns ignored).
  cplx principal_seed(double s) const noexcept;
  // g(s) on the principal branch as mantissa and exponent (scale ignored);
  // for the creator's choice of `scale`.
  ScaledComplex extended_seed(double s) const noexcept;
  // The scaled value at `degree` from a seed at a higher degree and the
  // downward recurrence.
  cplx run_down() const noexcept;
};

}  // namespace quorix_core::special::integrals::gamma
