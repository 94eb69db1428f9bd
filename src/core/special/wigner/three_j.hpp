// Wigner 3j symbols (j1 j2 j3; m1 m2 m3) of integer labels, Condon-Shortley
// phase: (0 0 0; 0 0 0) = 1, (j j 0; m -m 0) = (-1)^(j-m) / sqrt(2j + 1).
//
// Algorithm map. For fixed j1, j2, m1, m2 (m3 = -m1 - m2) the symbols f(j)
// obey the three-term recurrence in the third degree (Schulten & Gordon,
// J. Math. Phys. 16, 1961 (1975)):
//   j A(j+1) f(j+1) + d(j) f(j) + (j+1) A(j) f(j-1) = 0.
// It is stable in the classically allowed middle and unstable towards the
// edges, so it runs upward from the exact lowest value and downward from the
// exact highest value; the two sides meet at a turning index found from the
// ratios of consecutive values. No rescaling at the meeting index and no
// normalisation by the sum rule: each value is a product of recurrence steps
// applied to one exact closed form. A symbol that vanishes exactly (a
// selection rule or an accidental zero of the Racah sum) is a step whose two
// terms cancel below their accumulated rounding; it is returned as exactly 0,
// so callers that skip zero terms skip it.
#pragma once

#include <cstdint>
#include <vector>

namespace quorix_core::special::wigner {

// One symbol; 0 whenever a selection rule fails. Never fails; label
// arithmetic that overflows 32 bits is an internal error.
double wigner3j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                std::int32_t m3);

// The whole row over the third degree j = jmin..j1 + j2 for fixed j1, j2, m1,
// m2. Immutable once built; may be read from several threads.
class Wigner3jRow {
 public:
  Wigner3jRow() = default;
  Wigner3jRow(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);

  // f(j) for j in the row, 0 for every other degree (also for an empty row).
  double value(std::int32_t j) const noexcept {
    const std::int64_t k = static_cast<std::int64_t>(j) - first_;
    return (k >= 0 && k < static_cast<std::int64_t>(values_.size())) ? values_[static_cast<std::size_t>(k)] : 0.0;
  }
  const std::vector<double>& values() const noexcept { return values_; }
  std::int32_t first() const noexcept { return first_; }

 private:
  std::vector<double> values_;
  std::int32_t first_ = 0;
};

namespace detail {

// The middle recurrence coefficient
// d(j) = (2j + 1) (m3 (j2(j2+1) - j1(j1+1)) + (m2 - m1) j(j+1)).
double d(std::int32_t j1, std::int32_t j2, std::int32_t j, std::int32_t m1, std::int32_t m2, std::int32_t m3);

// The degree at which the downward side takes over, for the requested range
// [lo, hi] within [jmin, jmax].
std::int32_t turn(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin,
                  std::int32_t jmax, std::int32_t lo, std::int32_t hi);

// Exact f(jmin) and f(jmax) from log-factorials.
double lowest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin);
double highest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);

}  // namespace detail
}  // namespace quorix_core::special::wigner
