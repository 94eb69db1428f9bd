// The LU factor with row partial pivoting of a finite, nonempty, square
// complex matrix, taken after an optional two-sided scaling (equilibration),
// with plain (A X = B) and adjoint (A^H X = B) solves for many right-hand
// sides at once. Immutable after construction; any number of threads may
// solve with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/linalg/matrix.hpp"
#include "core/linalg/saved.hpp"

namespace quorix_core::linalg {

// The factored matrix is A' = R A C with R = diag(row_scales) and
// C = diag(column_scales), every scale in [2^-1022, 2^1022].
struct Equilibration {
  std::vector<double> row_scales;
  std::vector<double> column_scales;
};

// Validates the matrix ("require a finite nonempty square operator") and,
// when its entries are spread too widely, scales it in place. Absent when it
// is left unscaled; Singular for a zero row or column found on the way.
Result<std::optional<Equilibration>> equilibrate(Matrix& matrix);

// The same for a 2 x 2 matrix without heap storage: true when scaled, with
// the scales in `rows` and `columns`.
using Matrix2 = Eigen::Matrix<cplx, 2, 2>;
Result<bool> equilibrate(Matrix2& matrix, std::array<double, 2>& rows, std::array<double, 2>& columns);

struct Lu {
  // P A' = L U: the unit lower L strictly below the diagonal, U on and above.
  Matrix factors;
  std::optional<Equilibration> equilibration;
  // Row i of P A' is row perm[i] of A'; perm_inv[perm[i]] = i.
  std::vector<std::uint64_t> perm;
  std::vector<std::uint64_t> perm_inv;

  std::uint64_t order() const { return static_cast<std::uint64_t>(factors.rows()); }

  static Result<Lu> create(Matrix matrix);

  // rhs (n x m, any strides) becomes X with A X = rhs, or A^H X = rhs when
  // adjoint. Only OutOfMemory can fail; the right-hand side is then spoiled.
  Status solve_with(MutView rhs, bool adjoint) const;

  // The LU section of order n: 16 n^2 + 24 n bytes.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  void write_state(saved::Writer& out) const;
  static Result<Lu> read_state(saved::Reader& in, std::uint64_t n);
};

// In-place LU with row partial pivoting of the n x n column-major a (leading
// dimension lda), blocked right-looking with the block of panels::lu_block;
// ipiv[i] is the row swapped with row i at step i. `workers` take the
// factorization's steps; the result does not depend on it. Exposed for tests
// of the invariance.
void factor_in_place(cplx* a, std::uint64_t n, std::uint64_t lda, std::uint64_t* ipiv, std::uint64_t workers);

}  // namespace quorix_core::linalg
