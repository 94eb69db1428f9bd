// Dense complex products in three forms: plain C = A B, left-conjugated
// C = conj(A) B and right-conjugated C = A conj(B). On transposed views they
// give A^H B and A B^H. Destinations are overwritten; the destination must
// not alias an operand. Shapes that do not match are a broken contract
// (InternalError) in every build. The allocating forms throw std::bad_alloc
// when the result cannot be had.
#pragma once

#include <array>

#include "core/linalg/matrix.hpp"

namespace quorix_core::linalg {

enum class Form : std::uint8_t { LeftConjugated, Plain, RightConjugated };

void product_into(MutView destination, View left, View right, Form form = Form::Plain);

Matrix product_views(View left, View right, Form form = Form::Plain);

// A B^H for A m x k and B n x k.
Matrix product_adjoint_right(const Matrix& a, const Matrix& b);
void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b);

// [A0 M, A1 M], in that order.
std::array<Matrix, 2> product_pair(const std::array<View, 2>& left, const Matrix& m);

}  // namespace quorix_core::linalg
