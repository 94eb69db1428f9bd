// Shared pieces of the derivatives of expansion matrices between two bases:
// the cotangent accumulators of a pullback, the check of the tangents of a
// pushforward, and the tangent of one matrix entry from its partials.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Dense>

#include "core/basis/basis.hpp"
#include "core/result.hpp"

namespace quorix_core::basis {

// Cotangents of the inputs of an expansion from a source to a destination basis.
struct ExpansionGradient {
  std::vector<Position> destination_positions;
  std::vector<Position> source_positions;
  std::array<std::complex<double>, 2> ks{};

  // Zero-filled lists of the given lengths, or OutOfMemory.
  static Result<ExpansionGradient> zeros(std::uint64_t destinations, std::uint64_t sources);
  // Adds every field of a gradient of the same shape.
  void add(const ExpansionGradient& other) noexcept;
};

// The lattice part of one block's cotangent as the lattice sums produce it:
// a 3-vector for the Bloch vector and one row per lattice vector.
struct LatticeCotangent {
  std::array<double, 3> kpar{};
  std::array<std::array<double, 3>, 3> lattice{};
};

// The same on a lattice of dimension d (1, 2 or 3), with the cotangents of the
// first d Bloch components and of the d x d lattice (entry (j, i): component i
// of lattice vector j).
struct LatticeExpansionGradient {
  std::vector<Position> destination_positions;
  std::vector<Position> source_positions;
  std::array<std::complex<double>, 2> ks{};
  std::vector<double> kpar;
  Eigen::MatrixXd lattice;

  static Result<LatticeExpansionGradient> zeros(std::uint64_t destinations, std::uint64_t sources,
                                                std::size_t dim);
  // Adds the leading d components and the leading d x d block of one block's
  // part; blocks are added one after the other in block order.
  void add_lattice(const LatticeCotangent& part) noexcept;
};

// The entry's destination position, source position and wavenumber (0 or 1).
struct EntryPair {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
  std::uint8_t wavenumber = 0;
};

// Both position-tangent lists as long as the bases' position lists and every
// component finite, then both wavenumber tangents finite; else
// "expansion tangents must be finite and match inputs".
Status validate_expansion_tangent(std::span<const Position> destination_tangents,
                                  std::span<const Position> source_tangents,
                                  const std::array<std::complex<double>, 2>& ks_tangent,
                                  std::uint64_t destinations, std::uint64_t sources);

// Tangent of one entry: c t + sum_a (dd_a - ds_a) g_a, with c the entry's
// derivative along the pair's wavenumber (tangent t) and g its gradient with
// respect to the displacement destination - source. Indices come from
// validated bases; one outside the lists is an internal error.
std::complex<double> pair_tangent(std::span<const Position> destination_tangents,
                                  std::span<const Position> source_tangents,
                                  const std::array<std::complex<double>, 2>& ks_tangent, const EntryPair& pair,
                                  std::complex<double> c, const std::array<std::complex<double>, 3>& g);

}  // namespace quorix_core::basis
