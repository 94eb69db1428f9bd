// The spherical expansion: the dense matrix that re-expands the waves of a
// source basis about the positions of a destination basis in one medium with
// wavenumbers ks (ks[p] for source modes of polarization p), regular or
// outgoing, in the helicity or the parity basis. Its residual maps position
// and wavenumber tangents to the matrix tangent, a matrix cotangent back to
// position and wavenumber cotangents, and saves itself.
//
// Outgoing blocks at exactly zero displacement (coinciding positions) are
// zero and never evaluated.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/gradient.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "core/sw/expansion/blocks.hpp"

namespace quorix_core::sw::expansion {

using Wavenumbers = std::array<cplx, 2>;

struct ExpansionResidual {
  SwBasis destination;
  SwBasis source;
  std::vector<Block> blocks;
  Wavenumbers ks{};
  bool singular = false;
  bool helicity = false;

  // Validates the bases (destination first), then ks finite (zero allowed),
  // then equal ks unless helicity; builds the blocks and their plans.
  static Result<ExpansionResidual> prepare(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                           bool helicity, bool singular);

  Result<Matrix> pushforward(std::span<const basis::Position> destination_tangents,
                             std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent) const;
  Result<basis::ExpansionGradient> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions);
  void write_state(saved::Writer& w) const;
  Result<saved::Bytes> save_state() const;
  static Result<ExpansionResidual> from_state(saved::ByteView bytes);
};

Result<std::pair<Matrix, ExpansionResidual>> expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                       bool helicity, bool singular);

}  // namespace quorix_core::sw::expansion
