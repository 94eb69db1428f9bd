#include "core/smatrix/solve.hpp"

#include <cmath>
#include <limits>

#include "core/linalg/gmres/krylov.hpp"
#include "core/linalg/product.hpp"

namespace quorix_core::smatrix::solve {
namespace {

using linalg::Form;
using linalg::product_into;
using linalg::product_views;

// LU when n < 512 or more than 8 columns; the GMRES attempt is short and
// fixed: restart min(N, 16), 16 steps in all, tolerance 2^-49 times the
// smallest positive column norm.
constexpr std::uint64_t kIterativeOrder = 512;
constexpr std::uint64_t kIterativeColumns = 8;
constexpr std::uint64_t kSteps = 16;
constexpr double kTolerance = 0x1p-49;

bool all_zero(const Matrix& m) {
  const cplx* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i)
    if (p[i].real() != 0.0 || p[i].imag() != 0.0) return false;
  return true;
}

bool all_finite(const Matrix& m) {
  const cplx* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i)
    if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag())) return false;
  return true;
}

// The smallest positive 2-norm over the columns (+inf when there is none).
double smallest_column_norm(const Matrix& r) {
  double m = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < r.cols(); ++j) {
    double norm = 0.0;
    for (Eigen::Index i = 0; i < r.rows(); ++i) norm = std::hypot(norm, std::hypot(r(i, j).real(), r(i, j).imag()));
    if (norm == 0.0 || std::isnan(norm)) continue;
    if (norm < m) m = norm;
  }
  return m;
}

bool below_one(const std::vector<double>& s) {
  for (double v : s)
    if (!(v < 1.0)) return false;
  return true;
}

Result<Matrix> lu_solve(Matrix m, Matrix rhs, bool adjoint) {
  QX_TRY_ASSIGN(linalg::Lu lu, linalg::Lu::create(std::move(m)));
  QX_TRY(lu.solve_with(linalg::mut_view(rhs), adjoint));
  if (!all_finite(rhs)) return Error::singular();
  return rhs;
}

// Restarted GMRES on the whole n x c block flattened column-major; op maps a
// view of n x c to a new n x c matrix. Absent when it does not converge.
template <class Op>
Result<std::optional<Matrix>> gmres(const Matrix& rhs, double tolerance, Op&& op) {
  const auto n = static_cast<std::uint64_t>(rhs.rows()), c = static_cast<std::uint64_t>(rhs.cols());
  const std::uint64_t size = n * c;
  const std::uint64_t restart = std::min<std::uint64_t>(size, kSteps);
  std::vector<cplx> b(rhs.data(), rhs.data() + size);
  QX_TRY_ASSIGN(linalg::gmres::Krylov k, linalg::gmres::Krylov::create(b, tolerance));
  auto apply = [&](const std::vector<cplx>& v, std::vector<cplx>& out) {
    const Matrix y = op(View{v.data(), n, c, 1, static_cast<std::int64_t>(n)});
    out.assign(y.data(), y.data() + size);
  };
  std::vector<cplx> w;
  for (;;) {
    auto done = k.converged();
    if (!done) {
      if (done.error().tag() == ErrorTag::NotConverged) return std::optional<Matrix>{};
      return std::move(done).error();
    }
    if (*done) break;
    QX_TRY(k.start(restart));
    for (std::uint64_t j = 0; j < restart; ++j) {
      apply(k.basis[j], w);
      auto more = k.step(w, j, restart, kSteps);
      if (!more) {
        if (more.error().tag() == ErrorTag::NotConverged) return std::optional<Matrix>{};
        return std::move(more).error();
      }
      if (!*more) break;
    }
    k.update(restart);
    apply(k.solution, w);
    for (std::uint64_t i = 0; i < size; ++i) k.residual[i] = b[i] - w[i];
  }
  Matrix x(rhs.rows(), rhs.cols());
  std::copy(k.solution.begin(), k.solution.end(), x.data());
  return std::optional<Matrix>{std::move(x)};
}

// The iterative kinds: zero for a zero right-hand side, GMRES when the
// smallest column norm is finite, else (or when GMRES fails) absent.
template <class Op>
Result<std::optional<Matrix>> iterate(const Matrix& rhs, Op&& op) {
  if (all_zero(rhs)) return std::optional<Matrix>{Matrix::Zero(rhs.rows(), rhs.cols())};
  const double m = smallest_column_norm(rhs);
  if (!std::isfinite(m)) return std::optional<Matrix>{};
  return gmres(rhs, kTolerance * m, std::forward<Op>(op));
}

// |Re| + |Im|: within sqrt(2) of the modulus, cheap, free of overflow.
double size(cplx z) { return std::abs(z.real()) + std::abs(z.imag()); }

}  // namespace

// Pivot k of P M' = L U (M' = R M C) is M'(p_k, k) less the terms of the
// earlier steps, so moving column k of M' by at most |U_kk| (|L| <= 1) makes
// M' singular. Where |U_kk| is within 8 sqrt(n) u of the terms that formed that
// column, max_i r_i (delta_ik + sum_m |A_im| |B_mk|) c_k, M is singular to the
// rounding of its own entries: at a grazing medium L01 U10 -> I and M is
// 1e-16 times a unitary matrix, and whether the LU then meets an exact zero
// pivot or returns a solution wrong by 100% depends on the last bit. Measured
// on 2 x 2 grazing junctions, that noise stays below 3u of the column's terms,
// while a channel 1 ulp away from grazing has pivots above 1e7 u.
// Cost: O(n^2) for the bound r_k + max_i(r_i sum_m |A_im|) max_m |B_mk|;
// only a column whose pivot falls under the bound gets its exact O(n^2) scale.
bool singular_to_rounding(View a, View b, View factors, const double* row_scales, const double* column_scales) {
  const std::uint64_t n = factors.rows;
  const double tau = 8.0 * std::sqrt(static_cast<double>(n)) * 0x1p-53;
  auto r = [&](std::uint64_t i) { return row_scales != nullptr ? row_scales[i] : 1.0; };
  auto c = [&](std::uint64_t k) { return column_scales != nullptr ? column_scales[k] : 1.0; };
  double rho = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::uint64_t m = 0; m < a.cols; ++m) sum += size(a(i, m));
    rho = std::fmax(rho, r(i) * sum);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const double pivot = size(factors(k, k));
    double column = 0.0;
    for (std::uint64_t m = 0; m < b.rows; ++m) column = std::fmax(column, size(b(m, k)));
    if (pivot > tau * c(k) * (r(k) + rho * column)) continue;
    double terms = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      double t = i == k ? 1.0 : 0.0;
      for (std::uint64_t m = 0; m < a.cols; ++m) t += size(a(i, m)) * size(b(m, k));
      terms = std::fmax(terms, r(i) * t);
    }
    if (pivot <= tau * c(k) * terms) return true;
  }
  return false;
}

double up(double x) noexcept { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

Matrix internal_operator(View a, View b) {
  Matrix m = product_views(a, b);
  m = -m;
  for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, i) += 1.0;
  return m;
}

Matrix reflection_action(View a, View b, View x, bool adjoint) {
  Matrix out(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(x.cols));
  if (!adjoint) {
    const Matrix t = product_views(b, x);
    product_into(linalg::mut_view(out), a, linalg::view(t));
  } else {
    const Matrix t = product_views(a.transposed(), x, Form::LeftConjugated);
    product_into(linalg::mut_view(out), b.transposed(), linalg::view(t), Form::LeftConjugated);
  }
  for (std::uint64_t j = 0; j < x.cols; ++j)
    for (std::uint64_t i = 0; i < x.rows; ++i) out(i, j) = x(i, j) - out(i, j);
  return out;
}

std::vector<double> absolute_row_sums(View m, const std::vector<double>& w) {
  std::vector<double> s(m.rows, 0.0);
  const std::uint64_t cols = std::min<std::uint64_t>(m.cols, w.size());
  auto term = [&](std::uint64_t i, std::uint64_t j) {
    const cplx z = m(i, j);
    if (z.real() == 0.0 && z.imag() == 0.0) return;
    s[i] = up(s[i] + up(w[j] * up(std::abs(z.real()) + std::abs(z.imag()))));
  };
  if (m.col_stride == 1 && m.row_stride != 1) {
    for (std::uint64_t i = 0; i < m.rows; ++i)
      for (std::uint64_t j = 0; j < cols; ++j)
        if (w[j] != 0.0) term(i, j);
  } else {
    for (std::uint64_t j = 0; j < cols; ++j) {
      if (w[j] == 0.0) continue;
      for (std::uint64_t i = 0; i < m.rows; ++i) term(i, j);
    }
  }
  return s;
}

namespace {

// The solve of kind 2 with a factor made.
Result<InternalSolve> solve_by(linalg::Lu factor, Matrix rhs) {
  QX_TRY(factor.solve_with(linalg::mut_view(rhs), false));
  if (!all_finite(rhs)) return Error::singular();
  return InternalSolve{std::move(rhs), std::move(factor)};
}

}  // namespace

Result<InternalSolve> InternalSolve::lu(Matrix m, Matrix rhs) {
  QX_TRY_ASSIGN(linalg::Lu factor, linalg::Lu::create(std::move(m)));
  return solve_by(std::move(factor), std::move(rhs));
}

Result<InternalSolve> InternalSolve::reflection_lu(View a, View b, Matrix m, Matrix rhs) {
  QX_TRY_ASSIGN(linalg::Lu factor, linalg::Lu::create(std::move(m)));
  const auto& e = factor.equilibration;
  if (singular_to_rounding(a, b, linalg::view(factor.factors), e ? e->row_scales.data() : nullptr,
                           e ? e->column_scales.data() : nullptr)) {
    return Error::singular();
  }
  return solve_by(std::move(factor), std::move(rhs));
}

Result<InternalSolve> InternalSolve::with_threshold(View a, View b, Matrix rhs) {
  if (!all_finite(rhs)) return Error::singular();
  const auto n = static_cast<std::uint64_t>(rhs.rows()), c = static_cast<std::uint64_t>(rhs.cols());
  if (n < kIterativeOrder || c > kIterativeColumns) return reflection_lu(a, b, internal_operator(a, b), std::move(rhs));

  const std::vector<double> w = absolute_row_sums(b, std::vector<double>(b.cols, 1.0));
  if (below_one(absolute_row_sums(a, w))) {
    QX_TRY_ASSIGN(std::optional<Matrix> x,
                  iterate(rhs, [&](View v) { return reflection_action(a, b, v, false); }));
    if (x) return InternalSolve{std::move(*x), MatrixFree{}};
    return reflection_lu(a, b, internal_operator(a, b), std::move(rhs));
  }

  Matrix m = internal_operator(a, b);
  std::vector<double> s(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      const cplx t = (i == j ? cplx{1.0, 0.0} : cplx{}) - m(i, j);
      s[i] = up(s[i] + up(std::abs(t.real()) + std::abs(t.imag())));
    }
  if (below_one(s)) {
    QX_TRY_ASSIGN(std::optional<Matrix> x, iterate(rhs, [&](View v) {
                    return product_views(linalg::view(m), v);
                  }));
    if (x) return InternalSolve{std::move(*x), Formed{std::move(m)}};
  }
  return reflection_lu(a, b, std::move(m), std::move(rhs));
}

Result<Matrix> InternalSolve::solve_rhs(View a, View b, Matrix rhs, bool adjoint) const {
  if (const auto* f = std::get_if<linalg::Lu>(&factor)) {
    QX_TRY(f->solve_with(linalg::mut_view(rhs), adjoint));
    if (!all_finite(rhs)) return Error::singular();
    return rhs;
  }
  if (const auto* f = std::get_if<Formed>(&factor)) {
    const View m = linalg::view(f->operator_);
    QX_TRY_ASSIGN(std::optional<Matrix> x, iterate(rhs, [&](View v) {
                    return adjoint ? product_views(m.transposed(), v, Form::LeftConjugated) : product_views(m, v);
                  }));
    if (x) return std::move(*x);
    return lu_solve(f->operator_, std::move(rhs), adjoint);
  }
  QX_TRY_ASSIGN(std::optional<Matrix> x,
                iterate(rhs, [&](View v) { return reflection_action(a, b, v, adjoint); }));
  if (x) return std::move(*x);
  return lu_solve(internal_operator(a, b), std::move(rhs), adjoint);
}

}  // namespace quorix_core::smatrix::solve
