// How many shells the lattice sums take: the real-space and reciprocal-space
// limits (a Gaussian factor that has fallen below e^-50 ends a sum) and the
// minimum count before a convergence test may stop one (past the peak of
// R^n exp(-rate R^2 / 2)). Shell n holds the integer points of largest
// |coordinate| n; the limits never fail: non-finite intermediates fall back to
// the default D(d).
#pragma once

#include <complex>
#include <cstdint>
#include <optional>

#include "core/lattice/cell.hpp"
#include "core/lattice/mode.hpp"

namespace quorix_core::lattice::shells {

// 0.5 Re(eta^2) / |eta^2|^2 = Re(1/eta^2) / 2 above this marks a small split
// (16 / pi enlarged by a relative 1e-12).
inline constexpr double kSmallSplit = 5.092958178945745;

// Default shell limit D(d): 200, 32, 16; a computed limit stays within 4 D(d).
std::int32_t default_limit(std::uint64_t d) noexcept;

// The largest integer coordinate, in the basis dual to `rows` (reduced by the
// reduction's inverse transpose when present), that a lattice point of length
// at most `radius` can have: radius max_i |v_i| / (2 pi), since
// v_i . point = 2 pi coordinate_i.
double largest_index(std::uint64_t d, const Matrix3& rows, const std::optional<cell::Reduction>& reduction,
                     double radius) noexcept;

// Real-space shell limit for the split eta.
std::int32_t real_shells(const cell::BlochLattice& lattice, std::complex<double> k, std::complex<double> eta) noexcept;

// The two reciprocal-space limits: `first` from the radius |k| sqrt(1 + 100 |eta|^2),
// `second` from sqrt(100 / Re(1/(k eta)^2)) when that is larger (else equal to
// first), each offset by |q|.
struct ReciprocalLimits {
  std::int32_t first = 0;
  std::int32_t second = 0;
};
ReciprocalLimits reciprocal_shells(const cell::BlochLattice& lattice, const Vector3& q, std::complex<double> k,
                                   std::complex<double> eta) noexcept;

// The minimum shell count; 0 when rate is not positive or the summand does not
// grow (n = t + d - 3 + 2 derivatives <= 0).
std::int32_t peak_shells(const Mode& mode, std::uint64_t d, bool derivatives, const Matrix3& rows,
                         const std::optional<cell::Reduction>& reduction, double rate, double offset) noexcept;

}  // namespace quorix_core::lattice::shells
