// The spherical expansion over a Bloch lattice: every translation
// coefficient becomes a lattice sum of outgoing waves (Ewald split eta, 0 for
// the automatic one). No block is skipped: coinciding positions still see
// the other lattice sites.
#pragma once

#include "core/basis/gradient.hpp"
#include "core/lattice/cell.hpp"
#include "core/sw/expansion/expansion.hpp"

namespace quorix_core::sw::expansion {

inline constexpr const char* kPeriodicCotangent = "invalid periodic expansion cotangent";

struct LatticeExpansionResidual {
  lattice::cell::BlochLattice lattice;
  SwBasis destination;
  SwBasis source;
  std::vector<Block> blocks;
  Wavenumbers ks{};
  cplx eta{};
  bool helicity = false;

  // kpar_tangent: d entries; lattice_tangent: d x d, row-major (row r for
  // lattice vector r).
  Result<Matrix> pushforward(std::span<const basis::Position> destination_tangents,
                             std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent,
                             std::span<const double> kpar_tangent, std::span<const double> lattice_tangent) const;
  Result<basis::LatticeExpansionGradient> pullback(const Matrix& cotangent) const;
};

// The bases (destination first), then ks finite, then equal ks unless helicity.
Status validate_expansion(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, bool helicity);

Result<std::pair<Matrix, LatticeExpansionResidual>> lattice_expansion(SwBasis destination, SwBasis source,
                                                                      const Wavenumbers& ks, bool helicity,
                                                                      const lattice::cell::BlochLattice& lattice,
                                                                      cplx eta);

}  // namespace quorix_core::sw::expansion
