// Reduced integrals of one reciprocal lattice vector,
//   I_n(a, b) = sum_j (b/2)^j / j! G_(n-2j)(a),
//   G_n(z) = Gamma(n/2, z-) (-z-)^(-n/2),
// which for Re a > 0 on the lower sheet equal
//   e^(-i pi n/2) int_1^inf t^(n/2 - 1) exp(-a t - b/(2t)) dt,
// with dI/da = I_(n+2) and dI/db = I_(n-2) / 2. z- is z with a zero
// imaginary part made -0: real arguments lie just below every cut.
//
// Algorithm map of Reduced::value (beta = |b|):
//   b = 0                          gamma_limit (the upper incomplete gamma)
//   even n, beta <= 0.01 (n >= -2) the power series in b over a downward
//        or beta <= 1 (n < -2)     ladder of incomplete gamma values
//   even n otherwise               one Kambe integral (reduced_kambe)
//   odd n, beta <= 1               the series
//   odd n, beta > 1                a table of even-order Kambe integrals
//                                  I_(n-1)(r, v), r = sqrt(-2ab), v = -i/sqrt(b),
//                                  or single Kambe integrals when the weights
//                                  the caller recorded make those more accurate.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/numerics/jet.hpp"
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe_tables.hpp"

namespace quorix_core::lattice::reduced {

using cplx = std::complex<double>;

// The Riemann sheet of the odd and the non-positive even orders.
struct Sheet {
  enum class Kind { Lower, Angle, Plain };
  Kind kind = Kind::Lower;
  double angle = 0.0;  // Angle: the sheet on which arg a lies within pi of it

  static Sheet lower() noexcept { return {Kind::Lower, 0.0}; }
  static Sheet at(double angle) noexcept { return {Kind::Angle, angle}; }
  static Sheet plain() noexcept { return {Kind::Plain, 0.0}; }
};

// c / d as c conj(d) / |d|^2, without scaling.
inline cplx plain_quotient(cplx c, cplx d) noexcept {
  const double n = d.real() * d.real() + d.imag() * d.imag();
  return {(c.real() * d.real() + c.imag() * d.imag()) / n, (c.imag() * d.real() - c.real() * d.imag()) / n};
}

// z with a zero imaginary part (either sign) made -0.
inline cplx below(cplx z) noexcept { return {z.real(), z.imag() == 0.0 ? -0.0 : z.imag()}; }

// The polar square root: real part never negative, signed zeros kept on the
// axes (so the sign of a zero imaginary part picks the side of the cut).
cplx polar_sqrt(cplx z) noexcept;

// The value of G_n continued to the sheet after `turns` turns (adjust set):
// for n = -2k <= 0, G_n - 2 pi i turns z^k / k!; for odd n an odd number of
// turns subtracts 2 Gamma(n/2) / (-z-)^(n/2); odd orders are then negated
// above the real axis, continuing them from below across the positive axis.
cplx on_sheet(std::int32_t n, bool adjust, cplx z, cplx value, double turns) noexcept;

// I_n(a, 0) = G_n(a) on the sheet.
cplx gamma_limit(std::int32_t n, bool adjust, cplx a, double turns) noexcept;

// Even n through one Kambe integral, s = sqrt_b: (value, absolute bound).
struct Bounded {
  cplx value;
  double scale;
};
Bounded reduced_kambe(std::int32_t n, Sheet sheet, cplx a, cplx s) noexcept;

// Gamma limits G_n of one a and sheet for the orders top, top - 2, ... of one
// parity (top 3 for odd orders, 2 for even ones) at index (top - n)/2, shared
// by the records of that a and sheet. The list is filled downward by one
// ladder of scaled incomplete gamma values (DLMF 8.8.2 in its stable
// direction), kept to extend the list: one or two incomplete gamma
// evaluations per argument instead of one per order.
struct PlaneCache {
  std::vector<cplx> values;
  std::optional<special::integrals::gamma::ScaledGammaLadder> ladder;
  std::int32_t top = 0;  // 0 while empty
};

template <std::size_t N>
struct Got {
  numerics::jet::Jet<N> jet;
  double scale = 0.0;             // of the value
  std::array<double, N> scales{};  // of each partial
};

template <std::size_t N>
class Reduced {
 public:
  using Jet = numerics::jet::Jet<N>;

  Reduced(const Jet& a, const Jet& b, Sheet sheet);

  // I_n with its partials (through I_(n+2) and I_(n-2)) and error scales.
  Got<N> get(std::int32_t n);
  // The value of I_n and its error scale; the two latest orders are kept.
  Bounded value(std::int32_t n);
  // I_n when b vanishes, from (and into) the caller's plane cache.
  Jet get_plane_cached(std::int32_t n, PlaneCache& cache);
  // G_n of the record's a and sheet from (and into) a plane cache.
  cplx plane_limit(std::int32_t n, PlaneCache& cache);
  // Records the weight with which the caller combines the odd order n.
  void weigh(std::int32_t n, cplx weight);
  // Switches the odd orders to single Kambe integrals when the recorded
  // weights make those the more accurate; true when it switched.
  bool prefers_single();
  // The rounding bound (units of 2^-52) of the odd orders taken from Kambe
  // integrals, combined with the recorded weights: their recurrence may lose
  // far more than the size of the weighted orders shows. 0 when no odd order
  // came from them.
  double weighted_bound() const;
  // The power series in b: (sum, sum of term moduli).
  Bounded series(std::int32_t n);

 private:
  struct Entry {
    bool filled = false;
    std::int32_t order = 0;
    Bounded result{};
  };
  struct SheetPair {
    bool adjust;
    double turns;
  };
  struct EvenTable {
    special::integrals::kambe::EvenKambe table;
    cplx r;
    cplx v;
    double sign;
  };

  SheetPair sheet_pair();
  void build_even_table();
  // The recorded weights as weights of the table's entries I_(-2i).
  std::vector<cplx> table_weights() const;

  std::array<Entry, 2> recent_{};
  PlaneCache plane_;  // the gamma limits of b = 0
  Sheet sheet_;
  std::optional<special::integrals::gamma::ScaledGammaLadder> ladder_;
  std::vector<cplx> ladder_values_;
  std::int32_t ladder_start_ = 0;
  std::int32_t ladder_next_ = 0;
  std::vector<cplx> weights_;
  std::vector<cplx> single_values_;
  double single_bound_ = 0.0;  // of the weighted single integrals
  std::optional<EvenTable> even_;
  Jet a_;
  Jet b_;
  cplx sqrt_b_;
  std::optional<SheetPair> sheet_turns_;
  bool b_varies_ = false;
  bool use_singles_ = false;
};

}  // namespace quorix_core::lattice::reduced
