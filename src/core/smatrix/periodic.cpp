/*
 * Builds the transfer matrix T of one period from an S-matrix and differentiates it. periodic()
 * checks the blocks, forms P = [-S10 S00 | I - S10 S01], solves S11 X = P and stacks [S00 | S01]
 * over X. The upper row, S10 and the solve residual become the PeriodicResidual used by
 * pushforward, pullback and the saved state.
 */
#include "core/smatrix/periodic.hpp"

#include <cmath>

#include "core/linalg/product.hpp"
#include "core/saved/state.hpp"

namespace quorix_core::smatrix::periodic {
namespace {

using linalg::Form;
using linalg::product_adjoint_right;
using linalg::product_views;
using linalg::view;
using quorix_core::saved::invalid;

Matrix side_by_side(const Matrix& left, const Matrix& right) {
  Matrix out = Matrix::Zero(left.rows(), left.cols() + right.cols());
  out.leftCols(left.cols()) = left;
  out.rightCols(right.cols()) = right;
  return out;
}

Matrix stacked(const Matrix& top, const Matrix& bottom) {
  Matrix out = Matrix::Zero(top.rows() + bottom.rows(), top.cols());
  out.topRows(top.rows()) = top;
  out.bottomRows(bottom.rows()) = bottom;
  return out;
}

}  // namespace

Result<std::pair<Matrix, PeriodicResidual>> periodic(SMatrix s) {
  QX_TRY_ASSIGN(const std::uint64_t order, dimension(s));
  const auto n = static_cast<Eigen::Index>(order);
  Matrix upper = side_by_side(s[0], s[1]);
  Matrix p = product_views(view(s[2]), view(upper));
  p = -p;
  // Adds the identity into the right half only. For n = 1 with S = (a, b, c, d): P = [-c a, 1 - c
  // b], X = P / d, and T = [[a, b], [-c a / d, (1 - c b) / d]].
  for (Eigen::Index m = 0; m < n; ++m) p(m, n + m) += 1.0;
  // S11 and P are moved into the solve; s[2] stays intact and is moved into the residual below.
  QX_TRY_ASSIGN(linalg::SolveResidual solve, linalg::solve_owned(std::move(s[3]), std::move(p)));
  Matrix t = stacked(upper, solve.solution);
  return std::pair{std::move(t), PeriodicResidual{std::move(upper), std::move(s[2]), std::move(solve)}};
}

Result<Matrix> PeriodicResidual::pushforward(const SMatrix& ds) const {
  QX_TRY_ASSIGN(const std::uint64_t m, dimension(ds));
  if (m != order()) return Error::invalid_input("invalid periodic transfer tangent");
  Matrix du = side_by_side(ds[0], ds[1]);
  Matrix dp = product_views(view(ds[2]), view(upper_row));
  dp = -dp;
  // From S11 X = P with P = -S10 U: dP = -dS10 U - S10 dU. The solve residual turns dS11 and dP
  // into dX.
  dp -= product_views(view(s10), view(du));
  QX_TRY_ASSIGN(Matrix dx, s11_solve.pushforward(ds[3], std::move(dp)));
  return stacked(du, dx);
}

Result<SMatrix> PeriodicResidual::pullback(const Matrix& g) const {
  const auto n = static_cast<Eigen::Index>(order());
  if (g.rows() != 2 * n || g.cols() != 2 * n || !linalg::all_finite(g)) {
    return Error::invalid_input("invalid periodic transfer cotangent");
  }
  // The bottom n rows are the cotangent of X; the solve returns those of S11 and P.
  QX_TRY_ASSIGN(auto solved, s11_solve.pullback(g.bottomRows(n)));
  auto& [gs11, gp] = solved;
  Matrix gs10 = product_adjoint_right(gp, upper_row);
  gs10 = -gs10;
  Matrix gu = g.topRows(n);
  // Under the pairing Re sum conj(g) d, P = -S10 U sends gP back as -gP U^H to S10 and as -S10^H
  // gP to U. The latter adds to U's direct cotangent from the top rows.
  gu -= product_views(view(s10).transposed(), view(gp), Form::LeftConjugated);
  return SMatrix{gu.leftCols(n), gu.rightCols(n), std::move(gs10), std::move(gs11)};
}

// 8 + 48 n^2 + the solve state of (n, 2n) = 96 n^2 + 24 n + 24.
Result<std::uint64_t> PeriodicResidual::state_size(std::uint64_t n) {
  // The high bit is refused so that 2 n cannot overflow in the solve size.
  if (n == 0 || (n >> 63) != 0) return invalid();
  std::uint64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn)) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t solve, linalg::SolveResidual::state_size(n, 2 * n));
  return quorix_core::saved::StateSize{}.add(8).add(nn, 48).add(solve).total();
}

// n | upper_row (n x 2n) | s10 (n x n) | solve state (n, 2n)
Result<quorix_core::saved::Bytes> PeriodicResidual::save_state() const {
  const auto size = state_size(order());
  if (!size) return size.error().clone();
  QX_TRY_ASSIGN(const quorix_core::saved::Bytes solve, s11_solve.save_state());
  return quorix_core::saved::save_exact(size, [&](quorix_core::saved::Writer& w) {
    w.usize(order());
    w.matrix(upper_row);
    w.matrix(s10);
    w.raw(solve);
  });
}

Result<PeriodicResidual> PeriodicResidual::from_state(quorix_core::saved::ByteView bytes) {
  if (bytes.size() < 8) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  // n comes from the input, so the exact size is matched before any matrix is read.
  if (size != bytes.size()) return invalid();
  QX_TRY_ASSIGN(Matrix upper, quorix_core::saved::read_matrix(in, n, 2 * n));
  QX_TRY_ASSIGN(Matrix s10, quorix_core::saved::read_matrix(in, n, n));
  QX_TRY_ASSIGN(const std::uint64_t solve_size, linalg::SolveResidual::state_size(n, 2 * n));
  QX_TRY_ASSIGN(const quorix_core::saved::ByteView solve_bytes, in.raw(solve_size));
  QX_TRY_ASSIGN(linalg::SolveResidual solve, linalg::SolveResidual::from_state(solve_bytes));
  // The solution must be n x 2n so that order() and the row split in pullback agree with
  // upper_row.
  if (static_cast<std::uint64_t>(solve.solution.rows()) != n ||
      static_cast<std::uint64_t>(solve.solution.cols()) != 2 * n) {
    return invalid();
  }
  QX_TRY(std::move(in).finish());
  return PeriodicResidual{std::move(upper), std::move(s10), std::move(solve)};
}

}  // namespace quorix_core::smatrix::periodic
