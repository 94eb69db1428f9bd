// Spherical lattice sums over a one-dimensional lattice on the z axis as a
// series over the diffraction orders j (q_j = kpar + j b,
// k_rho,j = sqrt(k^2 - q_j^2) with Im >= 0, rho = |(x, y)|):
//   S = Phi P0 F sum_j H_|m|(k_rho,j rho) (k_rho,j rho)^|m| Lt_l^m(q_j / k) e^(-i q_j z),
//   P0 = pi N_lm (-i)^(l+|m|) / (k V),  F = ((x + i s y) / (k rho^2))^|m|,
// Lt_l^m the Legendre function divided by (1 - c^2)^(|m|/2). Answers no
// value where it cannot be trusted (on the axis, too many orders, an order at
// its threshold, a failed Hankel value, no convergence); never an error.
// Jets carry every partial; the value is frozen once it has settled while
// further orders settle the partials.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/lattice/rounding.hpp"
#include "core/numerics/jet.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::spectral {

template <std::size_t N>
struct Series {
  numerics::jet::Jet<N> value;
  accuracy::Rounding<N> bound;  // units of 2^-52
};

template <std::size_t N>
struct SeriesInputs {
  using Jet = numerics::jet::Jet<N>;
  std::int32_t l = 0;
  std::int32_t m = 0;
  Jet k{};
  Jet x{}, y{}, z{};             // the reduced shift
  Jet volume{};                  // the pitch length
  Jet kpar{};                    // reduced Bloch wavenumber
  Jet b{};                       // reduced reciprocal pitch
  bool subtract_real = false;    // the reciprocal part: less the real-space part
  Jet phase{};                   // the Bloch phase of the reduction
};

// `real_part` evaluates the real-space part at the reduced shift (read only
// when subtract_real).
template <std::size_t N>
std::optional<Series<N>> diffraction_series(const SeriesInputs<N>& in,
                                            const std::function<Result<numerics::jet::Jet<N>>()>& real_part);

}  // namespace quorix_core::lattice::spectral
