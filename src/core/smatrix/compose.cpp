#include "core/smatrix/compose.hpp"

#include <vector>

#include "core/linalg/blas.hpp"
#include "core/linalg/panels.hpp"
#include "core/linalg/product.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::smatrix::compose {
namespace {

using linalg::Form;
using linalg::mut_view;
using linalg::product_into;
using linalg::product_views;
using linalg::view;

View left_half(const Matrix& m) { return view(m).columns(0, static_cast<std::uint64_t>(m.cols() / 2)); }
View right_half(const Matrix& m) {
  const auto h = static_cast<std::uint64_t>(m.cols() / 2);
  return view(m).columns(h, h);
}

// Adds the n x n block b into columns [first, first + n) of m.
void add_block(Matrix& m, Eigen::Index first, const Matrix& b) { m.middleCols(first, b.cols()) += b; }

Matrix half(const Matrix& m, bool right) {
  const Eigen::Index h = m.cols() / 2;
  return m.middleCols(right ? h : 0, h);
}

// [a | b] for two n x n blocks.
Matrix side_by_side(const Matrix& a, const Matrix& b) {
  Matrix m(a.rows(), a.cols() + b.cols());
  m.leftCols(a.cols()) = a;
  m.rightCols(b.cols()) = b;
  return m;
}

// A column-major operand for the kernel: the view itself when its columns are
// contiguous, else a packed copy.
struct Packed {
  Matrix copy;
  const cplx* data;
  std::uint64_t ld;
};

Packed column_major(View v) {
  if (v.row_stride == 1 && v.col_stride >= static_cast<std::int64_t>(std::max<std::uint64_t>(v.rows, 1))) {
    return {Matrix(), v.data, static_cast<std::uint64_t>(v.col_stride)};
  }
  Matrix m(static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols));
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) m(i, j) = v(i, j);
  const auto* p = m.data();
  return {std::move(m), p, std::max<std::uint64_t>(v.rows, 1)};
}

}  // namespace

void accumulate_product(Matrix& c, View a, View b) {
  const auto m = static_cast<std::uint64_t>(c.rows()), n = static_cast<std::uint64_t>(c.cols()), k = a.cols;
  if (m != a.rows || n != b.cols || k != b.rows) internal_error("matrix product shapes do not match");
  if (m == 0 || n == 0 || k == 0) return;
  const Packed pa = column_major(a), pb = column_major(b);
  // Fixed column panels: the sums do not depend on how many workers take them.
  const std::uint64_t width = linalg::panels::product_panel_width(m, n, k);
  const std::uint64_t count = (n + width - 1) / width;
  const std::uint64_t workers = linalg::panels::product_threads(m, n, k, threads::current_num_threads());
  const cplx one{1.0, 0.0};
  linalg::panels::run(count, workers, [&](std::uint64_t p) {
    const std::uint64_t j0 = p * width, w = std::min(width, n - j0);
    linalg::blas::gemm(linalg::blas::Op::None, linalg::blas::Op::None, m, w, k, one, pa.data, pa.ld,
                       pb.data + j0 * pb.ld, pb.ld, one, c.data() + j0 * m, m);
  });
}

Result<std::pair<SMatrix, AddResidual>> add(SMatrix l, SMatrix u) {
  QX_TRY_ASSIGN(const std::uint64_t n, dimension(l));
  QX_TRY_ASSIGN(const std::uint64_t nu, dimension(u));
  if (n != nu) return Error::invalid_input("S matrix dimensions must match");
  const auto k = static_cast<Eigen::Index>(n);
  Matrix r(k, 2 * k);
  r.leftCols(k) = l[0];
  product_into(mut_view(r).columns(n, n), view(l[1]), view(u[3]));
  if (!numerics::memory::all_finite(r)) return Error::singular();
  QX_TRY_ASSIGN(solve::InternalSolve s, solve::InternalSolve::lu(solve::internal_operator(view(l[1]), view(u[2])),
                                                                 std::move(r)));
  const Matrix& x = s.solution;
  Matrix y = product_views(view(u[2]), view(x));
  add_block(y, k, u[3]);
  SMatrix out;
  out[0] = product_views(view(u[0]), left_half(x));
  accumulate_product(u[1], view(u[0]), right_half(x));
  out[1] = std::move(u[1]);
  accumulate_product(l[2], view(l[3]), left_half(y));
  out[2] = std::move(l[2]);
  out[3] = product_views(view(l[3]), right_half(y));
  if (!dimension(out)) return Error::singular();
  AddResidual res{std::move(l[1]), std::move(l[3]), std::move(u[0]), std::move(u[2]), std::move(s), std::move(y)};
  return std::pair{std::move(out), std::move(res)};
}

Result<SMatrix> AddResidual::pushforward(const SMatrix& dl, const SMatrix& du) const {
  const std::uint64_t n = order();
  QX_TRY_ASSIGN(const std::uint64_t nl, dimension(dl));
  if (nl != n) return Error::invalid_input("invalid lower S matrix tangent");
  QX_TRY_ASSIGN(const std::uint64_t nu, dimension(du));
  if (nu != n) return Error::invalid_input("invalid upper S matrix tangent");
  const auto k = static_cast<Eigen::Index>(n);
  const Matrix& x = solve.solution;

  Matrix t = product_views(view(du[2]), view(x));
  add_block(t, k, du[3]);
  Matrix w = product_views(view(dl[1]), view(y));
  accumulate_product(w, view(l01), view(t));
  add_block(w, 0, dl[0]);
  QX_TRY_ASSIGN(const Matrix dx, solve.solve_rhs(view(l01), view(u10), std::move(w), false));
  Matrix dy = std::move(t);
  accumulate_product(dy, view(u10), view(dx));
  Matrix z = product_views(view(du[0]), view(x));
  accumulate_product(z, view(u00), view(dx));
  add_block(z, k, du[1]);
  Matrix g = product_views(view(dl[3]), view(y));
  accumulate_product(g, view(l11), view(dy));
  add_block(g, 0, dl[2]);
  return SMatrix{half(z, false), half(z, true), half(g, false), half(g, true)};
}

Result<std::pair<SMatrix, SMatrix>> AddResidual::pullback(const SMatrix& c) const {
  const std::uint64_t n = order();
  QX_TRY_ASSIGN(const std::uint64_t nc, dimension(c));
  if (nc != n) return Error::invalid_input("invalid S matrix cotangent shape");
  const Matrix& x = solve.solution;
  const Matrix zbar = side_by_side(c[0], c[1]);
  const Matrix gbar = side_by_side(c[2], c[3]);

  const Matrix ybar = product_views(view(l11).transposed(), view(gbar), Form::LeftConjugated);
  Matrix xbar = product_views(view(u00).transposed(), view(zbar), Form::LeftConjugated);
  xbar += product_views(view(u10).transposed(), view(ybar), Form::LeftConjugated);
  QX_TRY_ASSIGN(const Matrix wbar, solve.solve_rhs(view(l01), view(u10), std::move(xbar), true));
  Matrix tbar = ybar + product_views(view(l01).transposed(), view(wbar), Form::LeftConjugated);

  SMatrix lbar{half(wbar, false), linalg::product_adjoint_right(wbar, y), c[2],
               linalg::product_adjoint_right(gbar, y)};
  SMatrix ubar{linalg::product_adjoint_right(zbar, x), c[1], linalg::product_adjoint_right(tbar, x),
               half(tbar, true)};
  return std::pair{std::move(lbar), std::move(ubar)};
}

}  // namespace quorix_core::smatrix::compose
