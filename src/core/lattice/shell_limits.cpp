/*
 * Turns the Gaussian cutoffs of the Ewald sums into shell counts. Each function picks a radius,
 * and largest_index converts it to the largest integer coordinate that a point within that radius
 * can have. Real and reciprocal counts add a margin of 2 and pass through capped, which keeps them
 * between D(d) and 4 D(d). Inputs with no Gaussian decay fall back to D(d), as do most NaN inputs.
 */
#include "core/lattice/shell_limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/numerics/complex.hpp"
#include "core/numerics/saturate.hpp"

namespace quorix_core::lattice::shells {

namespace {

double length(const Vector3& v) noexcept { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// ceil(index) + 2 when above D, capped at 4 D; D otherwise (NaN included).
std::int32_t capped(double count, std::int32_t limit) noexcept {
  // NaN, or a count at or below limit, returns limit, so the result is never below the default.
  // Example: limit 16 and count 70 give 64.
  if (count > limit) return static_cast<std::int32_t>(std::fmin(count, 4.0 * limit));
  return limit;
}

}  // namespace

// Any d other than 1 or 2, including 0, gets 16.
std::int32_t default_limit(std::uint64_t d) noexcept { return d == 1 ? 200 : d == 2 ? 32 : 16; }

double largest_index(std::uint64_t d, const Matrix3& rows, const std::optional<cell::Reduction>& reduction,
                     double radius) noexcept {
  double m = 0.0;
  for (std::uint64_t i = 0; i < d; ++i) {
    Vector3 v = rows[i];
    // With a reduction, row i becomes the sum of the first d rows weighted by row i of the inverse
    // transpose.
    if (reduction) {
      v = {0.0, 0.0, 0.0};
      for (std::uint64_t j = 0; j < d; ++j)
        for (std::size_t c = 0; c < 3; ++c) v[c] += reduction->inverse_transpose[i][j] * rows[j][c];
    }
    m = std::fmax(m, length(v));
  }
  return radius * m / kTwoPi;
}

std::int32_t real_shells(const cell::BlochLattice& lattice, std::complex<double> k, std::complex<double> eta) noexcept {
  const std::complex<double> z = numerics::mul(k, eta);
  const double q = z.real() * z.real() - z.imag() * z.imag();
  const std::int32_t limit = default_limit(lattice.dim);
  const std::complex<double> eta2 = numerics::mul(eta, eta);
  const double s = eta2.real() * 0.5 / (eta2.real() * eta2.real() + eta2.imag() * eta2.imag());
  // Gaussian decay exp(-q R^2 / 2) dominates when arg z^2 is within pi/4 (or
  // the split is small, in one and two dimensions).
  const bool decays = !(std::fabs(2.0 * z.real() * z.imag()) > q) || (lattice.dim <= 2 && s > kSmallSplit);
  if (!(q > 0.0) || !decays) return limit;
  // This is the radius at which q R^2 / 2 reaches s + 50, with s clamped at 0. Example: k = eta =
  // 1 gives q = 1 and s = 0.5, so the radius is sqrt(101), about 10.05.
  const double radius = std::sqrt(2.0 * (std::fmax(s, 0.0) + 50.0) / q);
  const double n = std::ceil(largest_index(lattice.dim, lattice.reciprocal, lattice.lattice_reduction, radius)) + 2.0;
  return capped(n, limit);
}

ReciprocalLimits reciprocal_shells(const cell::BlochLattice& lattice, const Vector3& q, std::complex<double> k,
                                   std::complex<double> eta) noexcept {
  const std::complex<double> z = numerics::mul(k, eta);
  const std::complex<double> z2 = numerics::mul(z, z);
  const double w = z2.real() / (z2.real() * z2.real() + z2.imag() * z2.imag());
  const double eta_abs2 = eta.real() * eta.real() + eta.imag() * eta.imag();
  // fma forms 100 |eta|^2 + 1 with a single rounding.
  const double r1 = std::hypot(k.real(), k.imag()) * std::sqrt(std::fma(100.0, eta_abs2, 1.0));
  const double offset = length(q);
  const std::int32_t limit = default_limit(lattice.dim);
  const auto count = [&](double radius) {
    const double n =
        std::ceil(largest_index(lattice.dim, lattice.lattice, lattice.reciprocal_reduction, radius + offset)) + 2.0;
    return capped(n, limit);
  };
  const std::int32_t first = count(r1);
  // When Re(1/z^2) <= 0 there is no second radius, and second equals first.
  const double r2 = w > 0.0 ? std::sqrt(100.0 / w) : 0.0;
  return {first, r2 > r1 ? count(r2) : first};
}

std::int32_t peak_shells(const Mode& mode, std::uint64_t d, bool derivatives, const Matrix3& rows,
                         const std::optional<cell::Reduction>& reduction, double rate, double offset) noexcept {
  if (!(rate > 0.0)) return 0;
  // 64-bit: |m| of a 32-bit label does not overflow.
  const std::int64_t first = mode.first, second = mode.second;
  // Cylindrical modes use |first|, one-dimensional spherical modes use first - |second|, and all
  // others use first.
  const std::int64_t t = mode.cylindrical() ? std::llabs(first) : d == 1 ? first - std::llabs(second) : first;
  const std::int64_t n = t + static_cast<std::int64_t>(d) - 3 + (derivatives ? 2 : 0);
  if (n <= 0) return 0;
  // R^n exp(-rate R^2 / 2) peaks at R = sqrt(n / rate). Example: n = 2 and rate = 0.5 give 2,
  // before the offset is added.
  const double radius = offset + std::sqrt(static_cast<double>(n) / rate);
  // This adds one shell of margin. Unlike the other limits, the count is bounded only by the int32
  // range and not by 4 D(d).
  const double count = std::fmin(std::ceil(largest_index(d, rows, reduction, radius)) + 1.0, 2147483647.0);
  return numerics::saturate<std::int32_t>(count);
}

}  // namespace quorix_core::lattice::shells
