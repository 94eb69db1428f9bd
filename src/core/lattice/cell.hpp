// The periodic geometry every lattice computation receives: a lattice of
// dimension 1, 2 or 3 along the first d Cartesian axes, its reciprocal basis,
// the Bloch wave vector, the cell measure and size-reduced forms of both bases.
// A plain value, built once and then only read.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/lattice/geometry.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::lattice::cell {

inline constexpr const char* kLatticeShape =
    "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector";
inline constexpr const char* kDimensionOrBloch = "invalid lattice dimension or Bloch vector";

// A unimodular change of basis with integer entries of magnitude at most 2^20:
// the reduced vectors are r_i = sum_k matrix[i][k] a_k, and
// inverse_transpose = (matrix^T)^-1. Identity outside the leading block; never
// the identity as a whole (an absent reduction stands for that).
struct Reduction {
  Matrix3 matrix{};
  Matrix3 inverse_transpose{};

  bool operator==(const Reduction&) const = default;

  // The reduction of the rows of the leading d x d block, or nothing when the
  // basis needs no change or the reduction had to be refused.
  static std::optional<Reduction> make(const Matrix3& basis, std::uint64_t d) noexcept;

  // Coordinates y in the reduced basis to coordinates in the given basis:
  // out_k = sum_{i<d} y_i matrix[i][k]; y itself without a reduction.
  static Vector3 given(const std::optional<Reduction>& reduction, const Vector3& y, std::uint64_t d) noexcept;

  // Real coordinates x in the given basis to the nearest integer coordinates in
  // the reduced basis: round(sum_{k<d} inverse_transpose[i][k] x_k), halves away
  // from zero; each component of x rounded without a reduction.
  static Vector3 round(const std::optional<Reduction>& reduction, const Vector3& x, std::uint64_t d) noexcept;
};

struct BlochLattice {
  std::uint64_t dim = 0;
  Matrix3 lattice{};     // rows a_i; zero outside the leading d x d block
  Matrix3 reciprocal{};  // rows b_j, a_i . b_j = 2 pi delta_ij; 2 pi e_k from row d on
  Vector3 bloch{};       // first d components as given, the others 0
  double volume = 0.0;   // |det| of the leading block
  std::optional<Reduction> lattice_reduction;
  std::optional<Reduction> reciprocal_reduction;

  bool operator==(const BlochLattice&) const = default;

  // Entries outside the leading block and Bloch components from d on are
  // ignored, never validated.
  static Result<BlochLattice> from_array(const Matrix3& lattice, const Vector3& bloch, std::uint64_t d);
  // The same checks and fields without the two reductions (left empty): for a
  // single direct shell, which walks the given basis and reads neither.
  static Result<BlochLattice> unreduced(const Matrix3& lattice, const Vector3& bloch, std::uint64_t d);
  // d = rows.size(); every row and the Bloch vector must have length d.
  static Result<BlochLattice> make(const std::vector<std::vector<double>>& rows, const std::vector<double>& bloch);

  // The saved block: 474 bytes, fields in declared order (see saved.cpp).
  static constexpr std::uint64_t kStateSize = 474;
  void write_state(quorix_core::saved::Writer& out) const;
  // Consumes exactly kStateSize bytes on success; the values are trusted as
  // stored (nothing is recomputed), but every double must be finite.
  static Result<BlochLattice> read_state(quorix_core::saved::Reader& in);
};

// The Ewald split to use: eta unless both of its parts are exactly zero (a NaN
// part counts as not zero); otherwise sqrt(2 pi) / (k L) max(1, |k L| / 8) with
// L the cell's length, the square root of its area or the cube root of its
// volume. The caller guarantees k finite and nonzero and a positive volume.
std::complex<double> resolve_split(std::uint64_t d, std::complex<double> k, double volume, std::complex<double> eta);

}  // namespace quorix_core::lattice::cell
