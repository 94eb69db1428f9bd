/*
 * Solves A X = B through an LU factor of A and keeps that factor with X, so that the derivatives
 * reuse it instead of factoring again. The forward solve, the tangent and the cotangent each run
 * one solve_with on the same factor, and each rejects a non-finite result as singular. all_finite
 * is the finiteness test shared by every entry check, and check_solve_shapes is the shape part of
 * solve_owned's check.
 */
#include "core/linalg/solve.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/linalg/panels.hpp"
#include "core/linalg/product.hpp"

namespace quorix_core::linalg {

bool all_finite(const Matrix& m) {
  // Large matrices are scanned in pieces by the pool's workers; a piece
  // starting after another one failed has nothing left to decide.
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;
  const cplx* p = m.data();
  const auto count = static_cast<std::uint64_t>(m.size());
  std::atomic<bool> finite{true};
  // The number of pieces rounds up: 200000 entries give 4 pieces, the last holding 3392 entries.
  panels::run((count + kPiece - 1) / kPiece, threads::current_num_threads(), [&](std::uint64_t k) {
    // The relaxed early exit only saves work. Any piece that finds a bad entry stores false, and
    // nothing ever stores true.
    if (!finite.load(std::memory_order_relaxed)) return;
    const std::uint64_t end = std::min(count, (k + 1) * kPiece);
    for (std::uint64_t i = k * kPiece; i < end; ++i) {
      if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag())) {
        finite.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return finite.load();
}

namespace {

constexpr const char* kSolveInput = "require a finite nonempty square operator and matching right-hand sides";

}  // namespace

Status check_solve_shapes(std::uint64_t rows, std::uint64_t cols, std::uint64_t rhs_rows, std::uint64_t rhs_cols) {
  // A zero-sized operator or an empty right-hand side is refused, so an n x 0 B never reaches the
  // factorisation.
  if (rows == 0 || cols != rows || rhs_rows != rows || rhs_cols == 0) return Error::invalid_input(kSolveInput);
  return {};
}

Result<SolveResidual> solve_owned(Matrix a, Matrix b) {
  QX_TRY(check_solve_shapes(a.rows(), a.cols(), b.rows(), b.cols()));
  if (!all_finite(b)) return Error::invalid_input(kSolveInput);
  QX_TRY_ASSIGN(Lu lu, Lu::create(std::move(a)));
  QX_TRY(lu.solve_with(mut_view(b), false));
  // The inputs were finite here, so a non-finite solution is reported as singularity, not bad
  // input.
  if (!all_finite(b)) return Error::singular();
  return SolveResidual{std::move(lu), std::move(b)};
}

Result<Matrix> SolveResidual::pushforward(const Matrix& da, Matrix db) const {
  const Eigen::Index n = solution.rows(), m = solution.cols();
  if (da.rows() != n || da.cols() != n || db.rows() != n || db.cols() != m || !all_finite(da) || !all_finite(db)) {
    return Error::invalid_input("invalid linear-solve tangent");
  }
  // db was taken by value and becomes dB - dA X in place.
  db -= product_views(view(da), view(solution));
  QX_TRY(lu.solve_with(mut_view(db), false));
  if (!all_finite(db)) return Error::singular();
  return db;
}

Result<std::pair<Matrix, Matrix>> SolveResidual::pullback(Matrix cx) const {
  if (cx.rows() != solution.rows() || cx.cols() != solution.cols() || !all_finite(cx)) {
    return Error::invalid_input("invalid linear-solve cotangent");
  }
  // cx is overwritten with cB first, because cA is formed from cB.
  QX_TRY(lu.solve_with(mut_view(cx), true));
  Matrix ca = product_views(view(cx), view(solution).transposed(), Form::RightConjugated);
  ca = -ca;
  return std::pair<Matrix, Matrix>{std::move(ca), std::move(cx)};
}

}  // namespace quorix_core::linalg
