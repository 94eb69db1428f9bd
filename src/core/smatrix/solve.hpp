// The internal reflection solve (I - A B) X = R between the reflection block
// A = L01 of a lower and B = U10 of an upper S-matrix: by LU, or, for large
// orders with few columns and weak reflection, by a short restarted GMRES on
// the action X - A (B X) or on the formed operator. What is kept answers
// further plain and adjoint right-hand sides with the same operator.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/linalg/lu.hpp"
#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::solve {

// The kind number is also the kind byte of the saved state.
struct MatrixFree {};                   // 0: iterate with X - A (B X)
struct Formed { Matrix operator_; };    // 1: iterate with the kept M = I - A B
using InternalFactor = std::variant<MatrixFree, Formed, linalg::Lu>;  // 2: LU of M

struct InternalSolve {
  Matrix solution;  // n x c
  InternalFactor factor;

  std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(factor.index()); }

  static Result<InternalSolve> lu(Matrix m, Matrix rhs);
  // lu of m = I - A B (as internal_operator forms it), refused with Singular
  // where M is singular to rounding on the scale of its terms.
  static Result<InternalSolve> reflection_lu(View a, View b, Matrix m, Matrix rhs);
  static Result<InternalSolve> with_threshold(View a, View b, Matrix rhs);
  // Z with (I - A B) Z = rhs, or (I - A B)^H Z = rhs when adjoint; a and b
  // are the blocks of the first solve.
  Result<Matrix> solve_rhs(View a, View b, Matrix rhs, bool adjoint) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t c);
  void write_state(quorix_core::saved::Writer& out) const;
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<InternalSolve> from_state(quorix_core::saved::ByteView bytes);
};

// The next double above x: the smallest subnormal for +-0, +inf and NaN kept.
double up(double x) noexcept;

// M = I - A B.
Matrix internal_operator(View a, View b);
// X - A (B X), or X - B^H (A^H X) when adjoint.
Matrix reflection_action(View a, View b, View x, bool adjoint);
// True when M = I - A B, factored as P (R M C) = L U with the unit lower L and
// the upper U held in `factors` (R, C the equilibration's scales, null when
// unscaled), is singular to rounding: some pivot U_kk at or below
// 8 sqrt(n) 2^-53 times the size of the terms that formed column k of R M C.
bool singular_to_rounding(View a, View b, View factors, const double* row_scales, const double* column_scales);
// An upper bound of |M| w, each term rounded up; |Re| + |Im| bounds |m_ij|.
std::vector<double> absolute_row_sums(View m, const std::vector<double>& w);

}  // namespace quorix_core::smatrix::solve
