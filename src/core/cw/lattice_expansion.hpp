// The cylindrical expansion over a lattice in the xy plane: every source mode
// is repeated at the lattice points with the Bloch phase, so a coupled entry
// is a cylindrical lattice sum at the transverse wavenumber
// k_rho = sqrt(k^2 - kz^2) (Im k_rho >= 0) times the axial phase
// exp(-i kz dz). Pairs couple as in the plain expansion and each distinct
// coupling is evaluated once.
#pragma once

#include "core/cw/expansion.hpp"
#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"

namespace quorix_core::cw::expansion {

inline constexpr const char* kPeriodicCotangent = "invalid periodic expansion cotangent";

struct CouplingGeometry {
  cplx k{};
  cplx k_rho{};
  std::array<double, 2> shift{};  // source - destination position in the plane
  double dz = 0.0;                // source - destination axial offset
  cplx phase{};                   // exp(-i kz dz)
};

struct LatticeExpansionResidual {
  lattice::cell::BlochLattice lattice;
  CwBasis destination;
  CwBasis source;
  Couplings couplings;
  Wavenumbers ks{};
  cplx eta{};

  CouplingGeometry geometry(std::uint64_t coupling) const noexcept;

  // kpar_tangent: d entries; lattice_tangent: d x d, row-major; the axial
  // tangent, when given, one entry per axial group.
  Result<Matrix> pushforward_impl(std::span<const basis::Position> destination_tangents,
                                  std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent,
                                  std::span<const double> kpar_tangent, std::span<const double> lattice_tangent,
                                  std::optional<std::span<const double>> axial_tangent) const;
  Result<basis::LatticeExpansionGradient> pullback(const Matrix& cotangent) const;
  Result<std::pair<basis::LatticeExpansionGradient, std::vector<double>>> pullback_axial(
      const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions);
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionResidual> from_state(saved::ByteView bytes);
};

Result<std::pair<Matrix, LatticeExpansionResidual>> lattice_expansion(CwBasis destination, CwBasis source,
                                                                      const Wavenumbers& ks,
                                                                      const lattice::cell::BlochLattice& lattice,
                                                                      cplx eta);

}  // namespace quorix_core::cw::expansion
