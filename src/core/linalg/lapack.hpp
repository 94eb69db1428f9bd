// The LAPACK drivers taken from the serial OpenBLAS build (its LAPACK runs its
// BLAS calls on the calling thread): Schur form with eigenvectors and the thin
// singular value decomposition. Column-major, on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/linalg/matrix.hpp"

namespace quorix_core::linalg::lapack {

// A = Q T Q^H (zgees, no reordering): eigenvalues in the order of T's
// diagonal and the eigenvectors Q X of T (ztrevc3, back-transformed).
struct Schur {
  std::vector<cplx> values;
  Matrix vectors;
};
// NotConverged "eigendecomposition: NoConvergence" when the QR iteration fails.
Result<Schur> schur_eigenvectors(const Matrix& a);

// Thin SVD (zgesdd): U m x k, s nonincreasing, V n x k with A = U diag(s) V^H.
struct Svd {
  Matrix u;
  std::vector<double> s;
  Matrix v;
};
// NotConverged "singular-value decomposition: NoConvergence" when it fails.
Result<Svd> thin_svd(const Matrix& a);

}  // namespace quorix_core::linalg::lapack
