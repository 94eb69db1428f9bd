// Prepared Kambe integrals for the lattice sums.
//
// SmallSplitKambe: the series coefficients v^m/m! of one split eta, computed
// once in double-double arithmetic, and pairs of orders at many z from the
// closed forms (with the upward recurrence) or the tabulated series,
// whichever has the smaller rounding bound.
//
// EvenKambe: I_0, I_-2, I_-4, ... of one (z, eta), extended downward on
// demand, and the rounding bound of a weighted sum of them.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {

class SmallSplitKambe {
 public:
  explicit SmallSplitKambe(cplx eta);

  // Order n (even n >= -2 or odd n >= -3) from the closed forms, the odd base
  // pair's bounds multiplied by scale.
  BoundedKambe closed(std::int32_t n, cplx z, double scale) const noexcept;
  // Orders (n1, n2) of one parity; the first order's bound decides between
  // the closed forms and the tabulated series.
  KambePair get(std::pair<std::int32_t, std::int32_t> orders, cplx z, double tolerance) const noexcept;

  std::span<const cplx> coefficients() const noexcept { return coefficients_; }
  cplx eta() const noexcept { return eta_; }
  double excess() const noexcept { return excess_; }

 private:
  KambePair closed_base(bool odd, cplx z, double scale) const noexcept;
  BoundedKambe from_base(std::int32_t n, const KambePair& base, cplx z) const noexcept;

  std::vector<cplx> coefficients_;
  cplx eta_;
  double excess_;
};

class EvenKambe {
 public:
  EvenKambe(cplx z, cplx eta);

  // I_n for even n <= 0 (appending to the cache as needed) or n = 2.
  cplx get(std::int32_t n);
  // (bound, magnitude) of sum_k w_k I_(-2k) for weights w_0 ... w_(N-1), N >= 1.
  std::pair<double, double> sum_bounds(std::span<const cplx> weights) const;

  std::span<const cplx> values() const noexcept { return values_; }

 private:
  std::vector<cplx> values_;  // entry k holds I_(-2k)
  cplx zeta_;
  cplx z_squared_;
  cplx eta_;
  cplx boundary_;
  double erfc_moduli_[2];
};

}  // namespace quorix_core::special::integrals::kambe
