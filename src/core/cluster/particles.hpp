// Clusters of particles given by their T-matrices about their own positions,
// coupled through the expansion of the basis with itself (outgoing source
// waves): spherical waves at any distinct positions, or cylindrical waves of
// parallel cylinders at distinct transverse positions.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "core/cluster/interaction.hpp"
#include "core/cw/expansion.hpp"
#include "core/sw/expansion/expansion.hpp"

namespace quorix_core::cluster::particles {

using interaction::Blocks;
using interaction::cplx;
using interaction::Matrix;
using Wavenumbers = std::array<cplx, 2>;

// Index 0 spherical, 1 cylindrical: the kind byte of the saved state.
using ParticleExpansion = std::variant<sw::expansion::ExpansionResidual, cw::expansion::ExpansionResidual>;

struct ParticleGradient {
  Blocks local;
  std::vector<basis::Position> positions;
  Wavenumbers ks{};
};

struct ParticleClusterResidual {
  interaction::InteractionResidual interaction_residual;
  ParticleExpansion expansion_residual;

  Result<Matrix> pushforward(const Blocks& local_tangents, std::span<const basis::Position> position_tangents,
                             const Wavenumbers& ks_tangent) const;
  Result<ParticleGradient> pullback(const Matrix& cotangent) const;

  // (expansion section, interaction section) byte counts.
  static Result<std::pair<std::uint64_t, std::uint64_t>> section_sizes(const std::vector<std::uint64_t>& orders,
                                                                        bool cylindrical);
  Result<saved::Bytes> save_state() const;
  static Result<ParticleClusterResidual> from_state(saved::ByteView bytes);
};

Result<ParticleClusterResidual> particle_cluster(Blocks local, sw::expansion::SwBasis basis, const Wavenumbers& ks,
                                                 bool helicity);
Result<ParticleClusterResidual> cylindrical_particle_cluster(Blocks local, cw::expansion::CwBasis basis,
                                                             const Wavenumbers& ks, bool helicity);

Error invalid_state();

}  // namespace quorix_core::cluster::particles
