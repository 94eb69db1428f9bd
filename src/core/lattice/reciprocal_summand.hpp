// The reciprocal-space Ewald summand: for each reciprocal vector G the term of
// q = kpar' + G (reciprocal_term) times the phase e^(-i q.r), after refusing a
// vector at the diffraction threshold q.q = k^2. Near the threshold the
// distance q.q - k^2 of the Bloch vector itself is recomputed in twice the
// working precision.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/reciprocal_term.hpp"
#include "core/lattice/rounding.hpp"
#include "core/lattice/spherical_cache.hpp"
#include "core/lattice/visit_cube.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice {

namespace reciprocal {

inline constexpr const char* kThreshold =
    "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber";

// q.q - k^2 as a compensated dot product of exact products (Ogita, Rump and
// Oishi), rounded once.
std::complex<double> compensated_threshold_distance(const std::array<std::complex<double>, 3>& q,
                                                    std::complex<double> k) noexcept;

}  // namespace reciprocal

namespace ewald {

template <std::size_t N>
struct ReciprocalPass {
  const inputs::Inputs<N>* in = nullptr;
  inputs::Rows<N> rows{};   // the reduced reciprocal basis b'
  inputs::Vec3<N> bloch{};  // the reduced Bloch vector kpar', lattice coordinates
  reciprocal::SheetReference branch{};
  std::complex<double> eta{};
  SphericalCache<N>* cache = nullptr;
  std::uint64_t visit = 0;
  Mode mode{};
  bool bloch_shifted = false;
  accuracy::Rounding<N> rounding{};  // rounding of the terms, units of 2^-52
  bool collect_pieces = false;       // fill `mass`
  accuracy::Rounding<N> mass{};      // the rounding mass of the terms' pieces, units of 2^-52
  reciprocal::TermConstants<N> constants{};

  Result<numerics::jet::Jet<N>> operator()(const geometry::visit_cube::Point& n, accuracy::Rounding<N>& bound);
};

}  // namespace ewald
}  // namespace quorix_core::lattice
