/*
 * Computes dense complex products by giving each column panel of the destination to one BLAS gemm
 * call. product_into checks the shapes, then cuts the destination's columns into panels whose
 * width depends only on the shapes and runs them through panels::run. Each panel goes through
 * serial_product, which turns both views into BLAS operands with operand and picks how to write
 * the destination from its strides. The allocating and Matrix-based entry points all funnel into
 * product_into.
 */
#include "core/linalg/product.hpp"

#include <vector>

#include "core/linalg/blas.hpp"
#include "core/linalg/panels.hpp"

namespace quorix_core::linalg {
namespace {

using blas::Op;

// A view as a BLAS operand: column-major storage with leading dimension ld,
// entered as is or transposed; conjugated when the form says so. Views of
// other layouts are packed into `packed` first.
struct Operand {
  const cplx* data;
  std::uint64_t ld;
  Op op;
};

// Returns the view as column-major storage when it already is one, and otherwise as the transpose
// of column-major storage when it is row-major, with the conjugation folded into the op. Any other
// stride pattern is copied into `packed`, so the result points into `packed` and is only valid
// while that vector lives. For example, a 3 x 2 view with row_stride 2 and col_stride 1 gives ld 2
// and Op::Transpose.
Operand operand(View v, bool conjugate, std::vector<cplx>& packed) {
  const auto rows = static_cast<std::int64_t>(v.rows), cols = static_cast<std::int64_t>(v.cols);
  if ((v.row_stride == 1 || rows <= 1) && (cols <= 1 || v.col_stride >= std::max<std::int64_t>(rows, 1))) {
    // A single column has no meaningful col_stride, so the row count is used instead, never below
    // 1, which is the least ld that BLAS accepts.
    return {v.data, static_cast<std::uint64_t>(cols <= 1 ? std::max<std::int64_t>(rows, 1) : v.col_stride),
            conjugate ? Op::Conjugate : Op::None};
  }
  // Row-major storage of the view is column-major storage of its transpose, so the op becomes
  // Transpose, or Adjoint when the view is conjugated.
  if ((v.col_stride == 1 || cols <= 1) && (rows <= 1 || v.row_stride >= std::max<std::int64_t>(cols, 1))) {
    return {v.data, static_cast<std::uint64_t>(rows <= 1 ? std::max<std::int64_t>(cols, 1) : v.row_stride),
            conjugate ? Op::Adjoint : Op::Transpose};
  }
  // Densely packed with ld = rows, so the conjugation stays a plain Conjugate op.
  packed.resize(v.rows * v.cols);
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) packed[i + j * v.rows] = v(i, j);
  return {packed.data(), v.rows, conjugate ? Op::Conjugate : Op::None};
}

// The op to use on the same storage when the product is computed transposed: a transpose cancels,
// while conjugation is kept, so Adjoint becomes Conjugate and the reverse.
Op transposed(Op op) {
  switch (op) {
    case Op::None:
      return Op::Transpose;
    case Op::Transpose:
      return Op::None;
    case Op::Adjoint:
      return Op::Conjugate;
    case Op::Conjugate:
      return Op::Adjoint;
  }
  return op;
}

// One serial kernel call: destination overwritten with the product.
void serial_product(MutView c, View a, View b, Form form) {
  // With an empty destination there is nothing to write, and ld values would be zero.
  if (c.rows == 0 || c.cols == 0) return;
  std::vector<cplx> pa, pb;
  // The form conjugates at most one side, and Plain conjugates neither.
  const Operand x = operand(a, form == Form::LeftConjugated, pa);
  const Operand y = operand(b, form == Form::RightConjugated, pb);
  const cplx one{1.0, 0.0}, zero{0.0, 0.0};
  const auto rows = static_cast<std::int64_t>(c.rows), cols = static_cast<std::int64_t>(c.cols);
  // Column-major destination: gemm writes straight into it. Beta is zero, so the old contents are
  // overwritten.
  if ((c.row_stride == 1 || rows <= 1) && (cols <= 1 || c.col_stride >= rows)) {
    const std::uint64_t ld = cols <= 1 ? c.rows : static_cast<std::uint64_t>(c.col_stride);
    blas::gemm(x.op, y.op, c.rows, c.cols, a.cols, one, x.data, x.ld, y.data, y.ld, zero, c.data, ld);
    return;
  }
  if ((c.col_stride == 1 || cols <= 1) && (rows <= 1 || c.row_stride >= cols)) {
    // C^T = op(B)^T op(A)^T into the row-major destination.
    const std::uint64_t ld = rows <= 1 ? c.cols : static_cast<std::uint64_t>(c.row_stride);
    // The row-major destination is column-major storage of C^T, which is c.cols x c.rows, so the
    // operands swap places and each op is transposed.
    blas::gemm(transposed(y.op), transposed(x.op), c.cols, c.rows, a.cols, one, y.data, y.ld, x.data, x.ld, zero,
               c.data, ld);
    return;
  }
  // Neither layout applies: compute into a dense temporary and scatter it into the strided
  // destination.
  std::vector<cplx> out(c.rows * c.cols);
  blas::gemm(x.op, y.op, c.rows, c.cols, a.cols, one, x.data, x.ld, y.data, y.ld, zero, out.data(), c.rows);
  for (std::uint64_t j = 0; j < c.cols; ++j)
    for (std::uint64_t i = 0; i < c.rows; ++i) c(i, j) = out[i + j * c.rows];
}

}  // namespace

void product_into(MutView destination, View left, View right, Form form) {
  if (destination.rows != left.rows || destination.cols != right.cols || left.cols != right.rows) {
    internal_error("matrix product shapes do not match");
  }
  const std::uint64_t m = destination.rows, n = destination.cols, k = left.cols;
  if (m == 0 || n == 0) return;
  // An empty inner dimension gives a zero product without calling gemm.
  if (k == 0) {
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < m; ++i) destination(i, j) = cplx{};
    return;
  }
  const std::uint64_t width = panels::product_panel_width(m, n, k);
  // Rounds up; for example, n = 1000 with width 256 gives 4 panels, the last one 232 columns wide.
  const std::uint64_t count = (n + width - 1) / width;
  const std::uint64_t workers = panels::product_threads(m, n, k, threads::current_num_threads());
  panels::run(count, workers, [&](std::uint64_t p) {
    const std::uint64_t j0 = p * width, w = std::min(width, n - j0);
    // Each panel uses the whole left operand and only its own columns of the right one, so panels
    // write disjoint columns.
    serial_product(destination.columns(j0, w), left, right.columns(j0, w), form);
  });
}

Matrix product_views(View left, View right, Form form) {
  Matrix c = Matrix::Zero(static_cast<Eigen::Index>(left.rows), static_cast<Eigen::Index>(right.cols));
  product_into(mut_view(c), left, right, form);
  return c;
}

Matrix product_adjoint_right(const Matrix& a, const Matrix& b) {
  // view(b).transposed() is B^T (k x n), and RightConjugated conjugates it into B^H.
  return product_views(view(a), view(b).transposed(), Form::RightConjugated);
}

void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b) {
  product_into(mut_view(c), view(a), view(b).transposed(), Form::RightConjugated);
}

std::array<Matrix, 2> product_pair(const std::array<View, 2>& left, const Matrix& m) {
  // The two products run one after the other, each with its own panel split.
  Matrix first = product_views(left[0], view(m));
  Matrix second = product_views(left[1], view(m));
  return {std::move(first), std::move(second)};
}

}  // namespace quorix_core::linalg
