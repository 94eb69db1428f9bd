// The real-space Ewald summand: at the image p = -(r + R) of a lattice point,
//   spherical    -i sqrt(2/pi) k^l N_lm R_l^m(p) I_2l(k |p|, eta) e^(i kpar.R),
//   cylindrical  -(2i/pi) s (k (x +- i y))^|m| I_(2|m|-1)(k |p|, eta) e^(i kpar.R),
// with the Kambe integral I_n, N_lm the orthonormal factor and s = -1 for odd
// negative m. At a small split the Kambe factors come from the prepared table
// and carry rounding bounds; a guarded pass compares the accumulated term
// magnitudes with the sum at the automatic split and refuses a split whose
// parts cancel too far. A Kambe factor past the double range (a near image at
// a high order) is carried as mantissas and a power of two into the term.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>

#include "core/lattice/accuracy.hpp"
#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/part.hpp"
#include "core/lattice/spherical_cache.hpp"
#include "core/lattice/visit_cube.hpp"
#include "core/special/integrals/kambe_tables.hpp"

namespace quorix_core::lattice::real {

using accuracy::LossChecks;
using numerics::jet::Jet;

enum class KambeMode { Plain, SmallSplit, SplitDerivative };

// The state of one real-space pass that its terms share.
template <std::size_t N>
struct RealPass {
  Part part = Part::Whole;
  std::uint64_t shell = 0;
  const cell::BlochLattice* lattice = nullptr;
  std::complex<double> k{};
  Vector3 shift{};  // as the caller passed it
  Mode mode{};
  const special::integrals::kambe::SmallSplitKambe* table = nullptr;
  const LossChecks<N>* checks = nullptr;
  accuracy::Rounding<N> scale{};      // running max of |A K|_1 per component
  accuracy::Rounding<N> cancelled{};  // term magnitudes, units of 2^-52
  bool reference_done = false;
  std::optional<Jet<N>> reference;  // the sum at the automatic split
  bool guarded = false;
  // Sum the rounding bounds of the plain Kambe factors through the term into
  // kambe_mass (cylindrical terms at an explicit split that is not small).
  bool weigh_kambe = false;
  accuracy::Rounding<N> kambe_mass{};
};

// The summand over the points of the reduced basis `rows`.
template <std::size_t N>
struct RealSummand {
  const inputs::Inputs<N>* in = nullptr;
  inputs::Rows<N> rows{};
  RealPass<N>* pass = nullptr;
  std::complex<double> eta{};
  ewald::SphericalCache<N>* cache = nullptr;
  std::uint64_t visit = 0;
  Mode mode{};

  Result<Jet<N>> operator()(const geometry::visit_cube::Point& n, accuracy::Rounding<N>& bound);
};

}  // namespace quorix_core::lattice::real
