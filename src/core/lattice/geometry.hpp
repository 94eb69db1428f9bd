// Lattice cells: the signed cell measure, the reciprocal basis, the integer
// points of a cube, the first Brillouin zone and the diffraction orders of a
// two-dimensional lattice. A cell is a 3 x 3 row-major array whose rows are the
// lattice vectors; in dimension d only its leading d x d block is read.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::lattice {

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;

// 2 pi as the lattice code writes it.
inline constexpr double kTwoPi = 6.283185307179586;

namespace geometry {

inline constexpr const char* kCellDimension = "cell dimension must be 1, 2 or 3";
inline constexpr const char* kLatticeNotFinite = "require finite lattice vectors in dimension 1, 2 or 3";
inline constexpr const char* kDependent = "lattice vectors must be independent";
inline constexpr const char* kSingular = "lattice is numerically singular";
inline constexpr const char* kCubeSize = "cube requires dimension 1, 2 or 3 and nonnegative size";

// The determinant of the leading D x D block of a row-major 3 x 3 array, in the
// fixed grouping of `volume`; over uint64_t it is the exact determinant modulo
// 2^64 (what NumPy's integer arithmetic gives).
template <std::uint64_t D, class T>
constexpr T determinant(const std::array<std::array<T, 3>, 3>& a) noexcept {
  static_assert(D >= 1 && D <= 3);
  if constexpr (D == 1) {
    return a[0][0];
  } else if constexpr (D == 2) {
    return a[0][0] * a[1][1] - a[0][1] * a[1][0];
  } else {
    return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) + a[0][1] * (a[1][2] * a[2][0] - a[1][0] * a[2][2])) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  }
}

// The signed length, area or volume of the leading d x d block: a00;
// a00 a11 - a01 a10; the triple product a_0 . (a_1 x a_2) as
// (a00 C00 + a01 C01) + a02 C02 with each cofactor one rounded difference of
// two rounded products. Entries are not checked.
Result<double> volume(const Matrix3& cell, std::uint64_t d);

// Rows b_j with a_i . b_j = 2 pi delta_ij over the leading d x d block, the
// rest 2 pi on the diagonal and 0 elsewhere: 2 pi times the cofactor matrix of
// the block (completed with the identity) over its determinant.
Result<Matrix3> reciprocal(const Matrix3& cell, std::uint64_t d);

// The integer points of [-n, n]^d, or of its boundary, as d integers per point
// in lexicographic order (first coordinate slowest).
Result<std::vector<std::int64_t>> cube(std::uint64_t d, std::int64_t n, bool boundary);

// k reduced to the first Brillouin zone of the reciprocal rows b (d = 2, 3)
// by at most n + 1 passes; on success also written back into k.
Result<Vector3> first_brillouin(Vector3& k, const Matrix3& b, std::uint64_t d, std::uint64_t n);

// The orders (i, j) with |i b_0 + j b_1| <= radius, b = (b00, b01, b10, b11):
// (0, 0) first, then pairs of opposite orders, i ascending.
Result<std::vector<std::int64_t>> diffraction_orders(const std::array<double, 4>& b, double radius);

}  // namespace geometry
}  // namespace quorix_core::lattice
