// The linear solve A X = B with what its derivatives need: the LU of A and X.
// dX = A^-1 (dB - dA X); for a cotangent cX, cB = A^-H cX and cA = -cB X^H.
#pragma once

#include <utility>

#include "core/linalg/lu.hpp"

namespace quorix_core::linalg {

struct SolveResidual {
  Lu lu;
  Matrix solution;  // n x m, m >= 1

  Result<Matrix> pushforward(const Matrix& da, Matrix db) const;
  Result<std::pair<Matrix, Matrix>> pullback(Matrix cx) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t m);
  Result<saved::Bytes> save_state() const;
  static Result<SolveResidual> from_state(saved::ByteView bytes);
};

Result<SolveResidual> solve_owned(Matrix a, Matrix b);
// The shape part of solve_owned's input check, from the dimensions alone, so
// that a caller can refuse a mismatch before it copies the matrices.
Status check_solve_shapes(std::uint64_t rows, std::uint64_t cols, std::uint64_t rhs_rows, std::uint64_t rhs_cols);

// True when every real and imaginary part is finite.
bool all_finite(const Matrix& m);

}  // namespace quorix_core::linalg
