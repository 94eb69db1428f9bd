// Cell measure and reciprocal basis. Both form the determinant by the same
// cofactor expansion along the first row, each product rounded on its own (the
// build never contracts to fma), so the volume of a cell and the determinant
// its reciprocal basis is divided by are the same double.
#include <cmath>

#include "core/lattice/geometry.hpp"

namespace quorix_core::lattice::geometry {

namespace {

bool block_finite(const Matrix3& a, std::uint64_t d) noexcept {
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j)
      if (!std::isfinite(a[i][j])) return false;
  return true;
}

}  // namespace

Result<double> volume(const Matrix3& a, std::uint64_t d) {
  switch (d) {
    case 1:
      return determinant<1>(a);
    case 2:
      return determinant<2>(a);
    case 3:
      return determinant<3>(a);
    default:
      return Error::invalid_input(kCellDimension);
  }
}

Result<Matrix3> reciprocal(const Matrix3& cell, std::uint64_t d) {
  if (d < 1 || d > 3 || !block_finite(cell, d)) return Error::invalid_input(kLatticeNotFinite);
  // The block completed with the identity; entries outside it are not read.
  Matrix3 a{};
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) a[i][j] = i < d && j < d ? cell[i][j] : (i == j ? 1.0 : 0.0);

  const Matrix3 c = {{
      {a[1][1] * a[2][2] - a[1][2] * a[2][1], a[1][2] * a[2][0] - a[1][0] * a[2][2],
       a[1][0] * a[2][1] - a[1][1] * a[2][0]},
      {a[0][2] * a[2][1] - a[0][1] * a[2][2], a[0][0] * a[2][2] - a[0][2] * a[2][0],
       a[0][1] * a[2][0] - a[0][0] * a[2][1]},
      {a[0][1] * a[1][2] - a[0][2] * a[1][1], a[0][2] * a[1][0] - a[0][0] * a[1][2],
       a[0][0] * a[1][1] - a[0][1] * a[1][0]},
  }};
  const double det = (a[0][0] * c[0][0] + a[0][1] * c[0][1]) + a[0][2] * c[0][2];
  if (det == 0.0) return Error::invalid_input(kDependent);

  // A^-1 = C^T / det, so row j of C / det is the dual of a_j.
  Matrix3 b{};
  bool finite = true;
  for (std::uint64_t i = 0; i < 3; ++i) {
    for (std::uint64_t j = 0; j < 3; ++j) {
      const double entry = (c[i][j] / det) * kTwoPi;
      finite = finite && std::isfinite(entry);
      // The complement is 2 pi e_k exactly, signed zeros included.
      b[i][j] = i < d && j < d ? entry : (i == j ? kTwoPi : 0.0);
    }
  }
  if (!finite) return Error::invalid_input(kSingular);
  return b;
}

}  // namespace quorix_core::lattice::geometry
