// The entry of every lattice sum: checks the request, builds the jet inputs,
// resolves the split and runs the Ewald driver (or one direct shell).
#pragma once

#include <complex>
#include <cstdint>

#include "core/lattice/cell.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/part.hpp"
#include "core/lattice/spherical_cache.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice {

inline constexpr const char* kInvalidMode = "invalid lattice wave degree or dimension";
inline constexpr const char* kShellIndex = "direct shell index must be in [0, i32::MAX]";
inline constexpr const char* kNonFiniteRequest =
    "lattice wavenumber must be finite and nonzero; shift and eta must be finite";
inline constexpr const char* kCylindricalShift = "scalar cylindrical lattice shifts lie in the xy plane";
inline constexpr const char* kGainMedium = "Ewald sums require Im(k) >= 0; gain media are unsupported";
inline constexpr const char* kNegativeReal = "spherical Ewald sums require Re(k) >= 0";
inline constexpr const char* kSplitSquare = "Ewald split squared must be finite; reduce the split parameter";
inline constexpr const char* kLargerSplit = "; use a larger split (eta = 0 selects one)";

// Widths 0 (values), 6, 10 and 16 (lattices of dimension 1, 2, 3). eta = 0
// selects the automatic split; `shell` is read by part 3 only; part 4 is an
// internal error here.
template <std::size_t N>
Result<numerics::jet::Jet<N>> evaluate_shared(const Mode& mode, const cell::BlochLattice& lattice,
                                              const Vector3& shift, Part part, std::uint64_t shell,
                                              std::complex<double> k, std::complex<double> eta,
                                              ewald::SphericalCache<N>* cache);

// The same with one partial: d/dk for parts 0 to 3, the derivative along the
// split (value 0) for part 4. No cache.
Result<numerics::jet::Jet<1>> evaluate(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift,
                                       Part part, std::uint64_t shell, std::complex<double> k,
                                       std::complex<double> eta);

// The shell-limit failure at a small split gains the advice to enlarge it.
Error larger_split(Error error, std::complex<double> split);

// Re(1 / eta^2) / 2 computed as 0.5 Re(eta^2) / |eta^2|^2.
double half_inverse_square(std::complex<double> eta) noexcept;

}  // namespace quorix_core::lattice
