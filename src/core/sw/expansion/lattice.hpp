// The spherical expansion over a Bloch lattice: every translation
// coefficient becomes a lattice sum of outgoing waves (Ewald split eta, 0 for
// the automatic one). No block is skipped: coinciding positions still see
// the other lattice sites.
#pragma once

#include <array>
#include <vector>

#include "core/basis/gradient.hpp"
#include "core/lattice/cell.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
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
  // Per block, the pairs whose values were summed from reduced couplings at
  // ks[0] and ks[1], as the value pass found them, so that the derivatives
  // need not evaluate the lattice sums again; not saved: empty after a
  // restore, when the derivatives find them anew.
  std::vector<std::array<std::vector<char>, 2>> replaced;

  // kpar_tangent: d entries; lattice_tangent: d x d, row-major (row r for
  // lattice vector r).
  Result<Matrix> pushforward(std::span<const basis::Position> destination_tangents,
                             std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent,
                             std::span<const double> kpar_tangent, std::span<const double> lattice_tangent) const;
  Result<basis::LatticeExpansionGradient> pullback(const Matrix& cotangent) const;

  static constexpr std::uint64_t kStateTail = 523;
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionResidual> from_state(saved::ByteView bytes);
};

// The expansion from lattice sums the caller has tabulated: per destination
// position a, source position b, channel c and harmonic h (normalised
// harmonics) the value at ((a Ps + b) C + c) H + h, H = (lmax_d + lmax_s + 1)^2.
// With two channels (helicity basis only) a source mode of helicity i uses
// channel i. The map from table to matrix is linear.
struct LatticeExpansionFromTableResidual {
  SwBasis destination;
  SwBasis source;
  std::vector<Block> blocks;  // plans divided by the harmonic normalisation
  std::uint64_t destination_positions = 0;
  std::uint64_t source_positions = 0;
  std::uint64_t channels = 0;
  std::uint64_t harmonics = 0;
  std::uint64_t destination_modes = 0;
  std::uint64_t source_modes = 0;
  bool helicity = false;

  std::uint64_t table_size() const noexcept { return channels * destination_positions * source_positions * harmonics; }
  Result<Matrix> apply_table(std::span<const cplx> table) const;
  Result<Matrix> pushforward(std::span<const cplx> tangent) const;
  Result<std::vector<cplx>> pullback(const Matrix& cotangent) const;

  static constexpr std::uint64_t kStateTail = 33;
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionFromTableResidual> from_state(saved::ByteView bytes);
};

// (lmax_d + lmax_s + 1)^2 in 32-bit arithmetic; negative when it wraps.
std::int32_t table_harmonics(const SwBasis& destination, const SwBasis& source) noexcept;

Result<std::pair<Matrix, LatticeExpansionFromTableResidual>> lattice_expansion_from_table(
    SwBasis destination, SwBasis source, bool helicity, std::uint64_t channels, std::span<const cplx> table);

// The bases (destination first), then ks finite, then equal ks unless helicity.
Status validate_expansion(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, bool helicity);

Result<std::pair<Matrix, LatticeExpansionResidual>> lattice_expansion(SwBasis destination, SwBasis source,
                                                                      const Wavenumbers& ks, bool helicity,
                                                                      const lattice::cell::BlochLattice& lattice,
                                                                      cplx eta);

}  // namespace quorix_core::sw::expansion
