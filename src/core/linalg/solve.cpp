#include "core/linalg/solve.hpp"

#include <cmath>

#include "core/linalg/product.hpp"

namespace quorix_core::linalg {

bool all_finite(const Matrix& m) {
  const cplx* p = m.data();
  const auto count = static_cast<std::uint64_t>(m.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag())) return false;
  }
  return true;
}

Result<SolveResidual> solve_owned(Matrix a, Matrix b) {
  const Eigen::Index n = a.rows();
  if (n == 0 || a.cols() != n || b.rows() != n || b.cols() == 0 || !all_finite(b)) {
    return Error::invalid_input("require a finite nonempty square operator and matching right-hand sides");
  }
  QX_TRY_ASSIGN(Lu lu, Lu::create(std::move(a)));
  QX_TRY(lu.solve_with(mut_view(b), false));
  if (!all_finite(b)) return Error::singular();
  return SolveResidual{std::move(lu), std::move(b)};
}

Result<Matrix> SolveResidual::pushforward(const Matrix& da, Matrix db) const {
  const Eigen::Index n = solution.rows(), m = solution.cols();
  if (da.rows() != n || da.cols() != n || db.rows() != n || db.cols() != m || !all_finite(da) || !all_finite(db)) {
    return Error::invalid_input("invalid linear-solve tangent");
  }
  db -= product_views(view(da), view(solution));
  QX_TRY(lu.solve_with(mut_view(db), false));
  if (!all_finite(db)) return Error::singular();
  return db;
}

Result<std::pair<Matrix, Matrix>> SolveResidual::pullback(Matrix cx) const {
  if (cx.rows() != solution.rows() || cx.cols() != solution.cols() || !all_finite(cx)) {
    return Error::invalid_input("invalid linear-solve cotangent");
  }
  QX_TRY(lu.solve_with(mut_view(cx), true));
  Matrix ca = product_views(view(cx), view(solution).transposed(), Form::RightConjugated);
  ca = -ca;
  return std::pair<Matrix, Matrix>{std::move(ca), std::move(cx)};
}

}  // namespace quorix_core::linalg
