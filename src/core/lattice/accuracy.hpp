// The cancellation test of an Ewald sum: the real-space and reciprocal-space
// parts may be far larger than their sum when the split is small, and their
// rounding then swamps it. The rounding mass of every part (its compensated
// bound plus |S_c|_1, the rounding of storing S itself) is compared, in units
// of 2^-52, with max(|S|, 1) for the value and with
// |dS_j| + max(|S|, 1) s_j for derivative j; a loss above 1e-3 refuses the
// split.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "core/lattice/rounding.hpp"
#include "core/lattice/shells.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::accuracy {

// Which tests run: per derivative direction an optional scale s_j (absent: not
// tested), then the value test.
template <std::size_t N>
struct LossChecks {
  std::array<std::optional<double>, N> scales{};
  bool value = true;
};

// NotConverged "Ewald split too small: its cancelling parts lose about <loss>
// <qualifier>; use a larger split (eta = 0 selects one)", the loss printed
// with one significant digit (2e-3, 5e-1, 1e1, NaN).
Error too_small(bool derivative, double loss);

// The loss as the message prints it.
std::string loss_text(double loss);

// The masses U_c = 8 |extra_c|_1 + sum over parts of (bound_c + |total_c|_1),
// propagated into derivative j as D_j = |w_j| U_value + U_j (w_j the factor by
// which the value's rounding reaches derivative j); the tests run value first,
// then the derivatives in order, each adding `estimate` unscaled. Returns the
// masses (value U_value, derivatives D_j) or the first failing test's error.
template <std::size_t N>
Result<Rounding<N>> cancellation(std::span<const shells::Shells<N>* const> parts, const numerics::jet::Jet<N>& extra,
                                 const numerics::jet::Jet<N>& sum, const std::array<std::complex<double>, N>& factors,
                                 const LossChecks<N>& checks, double estimate) {
  Rounding<N> u;
  for (std::size_t c = 0; c <= N; ++c) {
    double mass = 8.0 * one_norm(component(extra, c));
    for (const shells::Shells<N>* part : parts) mass = mass + part->bound[c] + one_norm(component(part->total, c));
    u[c] = mass;
  }
  Rounding<N> masses;
  masses[0] = u[0];
  for (std::size_t j = 0; j < N; ++j) {
    masses[j + 1] = std::fma(std::hypot(factors[j].real(), factors[j].imag()), u[0], u[j + 1]);
  }
  double scale = 1.0;
  if (checks.value) {
    scale = std::fmax(std::hypot(sum.value.real(), sum.value.imag()), 1.0);
    const double loss = std::fma(u[0], kUnitRoundoff, estimate) / scale;
    if (std::isnan(loss) || loss > kLossThreshold) return too_small(false, loss);
  }
  for (std::size_t j = 0; j < N; ++j) {
    if (!checks.scales[j]) continue;
    const auto& dj = sum.derivatives[j];
    const double denominator = std::fma(scale, *checks.scales[j], std::hypot(dj.real(), dj.imag()));
    const double loss = std::fma(masses[j + 1], kUnitRoundoff, estimate) / denominator;
    if (std::isnan(loss) || loss > kLossThreshold) return too_small(true, loss);
  }
  return masses;
}

}  // namespace quorix_core::lattice::accuracy
