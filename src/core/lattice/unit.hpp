// The unit of length of a spherical lattice sum. The sums are dimensionless,
//   S(k/s, kpar/s, s A, s r; eta) = S(k, kpar, A, r; eta),
// the split eta included, but their terms are not: powers like k^(2l+1),
// |kpar + G|^l and the solid harmonics of lattice points leave the double
// range at high degree once the cell is far from unit size, and the sum loses
// digits or all of them. A sum is therefore evaluated on its lattice scaled
// by s = 2^-e, with e the binary exponent of the largest lattice entry: the
// scaled inputs are exact, e = 0 leaves a cell of size [1, 2) untouched, and
// the partials come back by exact chain factors, 2^e along k and kpar, 2^-e
// along the shift and the lattice.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>

#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"
#include "core/numerics/jet.hpp"

namespace quorix_core::lattice::unit {

// A request moved to the unit cell: its lattice, shift and wavenumber.
struct Scaled {
  int exponent = 0;
  cell::BlochLattice lattice;
  Vector3 shift{};
  std::complex<double> k{};
};

// The request at lattice scale 2^-e, or nothing when e = 0 or when a scaled
// input would leave the double range (the request is then taken as it is).
std::optional<Scaled> to_unit_cell(const cell::BlochLattice& lattice, const Vector3& shift, std::complex<double> k);

// The partials of a sum evaluated at the unit cell, back in the caller's
// unit: the direction layout of inputs.hpp at full width, d/dk at width 1
// (along the dimensionless split: unchanged).
template <std::size_t N>
void restore(numerics::jet::Jet<N>& v, int exponent, std::uint64_t d, inputs::Direction direction) noexcept {
  const auto times = [](std::complex<double>& z, int e) { z = {std::ldexp(z.real(), e), std::ldexp(z.imag(), e)}; };
  if constexpr (N == 1) {
    if (direction == inputs::Direction::Wavenumber) times(v.derivatives[0], exponent);
  } else if constexpr (N > 1) {
    for (std::size_t j = 0; j < N; ++j) {
      const bool inverse_length = j == 0 || (j >= 4 && j < 4 + d);
      times(v.derivatives[j], inverse_length ? exponent : -exponent);
    }
  }
}

}  // namespace quorix_core::lattice::unit
