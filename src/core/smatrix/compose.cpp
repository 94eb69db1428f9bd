/*
 * Forms the star product of a lower and an upper S-matrix, with forward and reverse derivatives,
 * in a general-size path and a fixed 2 x 2 path. add and add_fixed solve M X = [L00 | L01 U11]
 * once, derive Y from X and assemble the four output blocks. Each keeps the operands, X, Y and the
 * factor of M so that pushforward and pullback reuse that factor instead of refactoring.
 * AddRecord2 converts to and from the general residual, and accumulate_product supplies the
 * threaded c += a b used by the general path.
 */
#include "core/smatrix/compose.hpp"

#include <cmath>
#include <vector>

#include "core/linalg/blas.hpp"
#include "core/linalg/panels.hpp"
#include "core/linalg/product.hpp"
#include "core/numerics/complex.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::smatrix::compose {
namespace {

using linalg::Form;
using linalg::mut_view;
using linalg::product_into;
using linalg::product_views;
using linalg::view;

// Views of the first and last cols / 2 columns, used on the n x 2n panels X and Y without copying.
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
  // Points either into the caller's view or into copy's buffer, so the Packed must outlive every
  // use of data.
  const cplx* data;
  std::uint64_t ld;
};

Packed column_major(View v) {
  // A view qualifies when each column is contiguous and the column stride is at least max(rows,
  // 1), the BLAS leading-dimension rule; any other view is copied.
  if (v.row_stride == 1 && v.col_stride >= static_cast<std::int64_t>(std::max<std::uint64_t>(v.rows, 1))) {
    return {Matrix(), v.data, static_cast<std::uint64_t>(v.col_stride)};
  }
  Matrix m(static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols));
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) m(i, j) = v(i, j);
  // The pointer is read before the move; moving a dynamic Eigen matrix hands over its buffer, so
  // the pointer stays valid inside the returned Packed.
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
  // The last panel may be narrower: n = 10 with width = 4 gives 3 panels of 4, 4 and 2 columns.
  const std::uint64_t count = (n + width - 1) / width;
  const std::uint64_t workers = linalg::panels::product_threads(m, n, k, threads::current_num_threads());
  const cplx one{1.0, 0.0};
  linalg::panels::run(count, workers, [&](std::uint64_t p) {
    const std::uint64_t j0 = p * width, w = std::min(width, n - j0);
    // beta = one makes gemm add into c. Column j0 starts at j0 * ld in b and at j0 * m in the
    // contiguous c, and panels cover disjoint columns.
    linalg::blas::gemm(linalg::blas::Op::None, linalg::blas::Op::None, m, w, k, one, pa.data, pa.ld,
                       pb.data + j0 * pb.ld, pb.ld, one, c.data() + j0 * m, m);
  });
}

Result<std::pair<SMatrix, AddResidual>> add(SMatrix l, SMatrix u) {
  QX_TRY_ASSIGN(const std::uint64_t n, dimension(l));
  QX_TRY_ASSIGN(const std::uint64_t nu, dimension(u));
  if (n != nu) return Error::invalid_input("S matrix dimensions must match");
  const auto k = static_cast<Eigen::Index>(n);
  // r is the right-hand side [L00 | L01 U11] of M X = r.
  Matrix r(k, 2 * k);
  r.leftCols(k) = l[0];
  product_into(mut_view(r).columns(n, n), view(l[1]), view(u[3]));
  if (!numerics::memory::all_finite(r)) return Error::singular();
  QX_TRY_ASSIGN(solve::InternalSolve s,
                solve::InternalSolve::reflection_lu(view(l[1]), view(u[2]),
                                                    solve::internal_operator(view(l[1]), view(u[2])), std::move(r)));
  const Matrix& x = s.solution;
  // Y = U10 X with U11 added into its right half: Y = [U10 X1 | U10 X2 + U11].
  Matrix y = product_views(view(u[2]), view(x));
  add_block(y, k, u[3]);
  SMatrix out;
  out[0] = product_views(view(u[0]), left_half(x));
  // l and u are taken by value, so U01 and L10 receive their products in place and are moved into
  // the result.
  accumulate_product(u[1], view(u[0]), right_half(x));
  out[1] = std::move(u[1]);
  accumulate_product(l[2], view(l[3]), left_half(y));
  out[2] = std::move(l[2]);
  out[3] = product_views(view(l[3]), right_half(y));
  // A block that fails dimension's checks in the result is reported as Singular.
  if (!dimension(out)) return Error::singular();
  // Built in place: g++ 12 misreads a second move of the solve's variant as a read of uninitialised storage.
  return std::pair{std::move(out), AddResidual{std::move(l[1]), std::move(l[3]), std::move(u[0]), std::move(u[2]),
                                               std::move(s), std::move(y)}};
}

namespace {

template <class M>
bool finite_entries(const M& m) {
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i)
      if (!std::isfinite(m(i, j).real()) || !std::isfinite(m(i, j).imag())) return false;
  return true;
}

bool finite_blocks(const SMatrix2& s) {
  for (const Block2& b : s)
    if (!finite_entries(b)) return false;
  return true;
}

}  // namespace

Result<SMatrix2> add_fixed(const SMatrix2& l, const SMatrix2& u, AddRecord2& rec, const char* rounding_refusal) {
  if (!finite_blocks(l) || !finite_blocks(u))
    return Error::invalid_input("S matrices require four finite, equally sized nonempty square blocks");
  Panel2 r;
  r.leftCols<2>() = l[0];
  r.rightCols<2>() = l[1] * u[3];
  if (!finite_entries(r)) return Error::singular();
  // M = I - L01 U10 is formed explicitly here, whereas the general path passes
  // solve::internal_operator to the solver.
  Block2 m = -(l[1] * u[2]);
  m(0, 0) += 1.0;
  m(1, 1) += 1.0;
  // The factor as the general LU makes it: scaling, then row pivoting.
  rec.row_scales = {};
  rec.column_scales = {};
  Block2& a = rec.factors;
  a = m;
  std::array<double, 2> rows{}, columns{};
  QX_TRY_ASSIGN(rec.scaled, linalg::equilibrate(a, rows, columns));
  std::array<std::uint64_t, 2> ipiv{};
  linalg::factor_in_place(a.data(), 2, 2, ipiv.data(), 1);
  // A zero pivot of U means the scaled M is exactly singular.
  if (a(0, 0) == cplx{} || a(1, 1) == cplx{}) return Error::singular();
  const auto fixed = [](const Block2& b) { return View{b.data(), 2, 2, 1, 2}; };
  if (solve::singular_to_rounding(fixed(l[1]), fixed(u[2]), fixed(a), rec.scaled ? rows.data() : nullptr,
                                  rec.scaled ? columns.data() : nullptr)) {
    return rounding_refusal != nullptr ? Error::not_converged(rounding_refusal) : Error::singular();
  }
  rec.perm = {0, 1};
  // Replaying the swaps of ipiv on the identity gives perm; for example, ipiv = {1, 1} swaps rows
  // 0 and 1 once and gives perm = {1, 0}.
  for (std::uint64_t i = 0; i < 2; ++i) std::swap(rec.perm[i], rec.perm[ipiv[i]]);
  if (rec.scaled) {
    rec.row_scales = rows;
    rec.column_scales = columns;
  }
  // X comes from the record's own solve, so later derivatives use exactly the same factor.
  rec.x = rec.solve(r, false);
  if (!finite_entries(rec.x)) return Error::singular();
  rec.y = u[2] * rec.x;
  rec.y.rightCols<2>() += u[3];
  SMatrix2 out{u[0] * rec.x.leftCols<2>(), u[1] + u[0] * rec.x.rightCols<2>(), l[2] + l[3] * rec.y.leftCols<2>(),
               l[3] * rec.y.rightCols<2>()};
  if (!finite_blocks(out)) return Error::singular();
  // The operand copies are written last, only on success; factors, perm, x and y may already have
  // changed when an earlier step fails.
  rec.l01 = l[1];
  rec.l11 = l[3];
  rec.u00 = u[0];
  rec.u10 = u[2];
  return out;
}

Panel2 AddRecord2::solve(const Panel2& b, bool adjoint) const {
  const Block2& f = factors;
  // Division by a pivot as a product with its reciprocal, one quotient per
  // pivot for the four columns; a true quotient where |pivot|^2 is not a
  // normal number (the reciprocal would lose digits or overflow).
  struct Pivot {
    cplx value, reciprocal;
    bool plain;
  };
  auto pivot = [&](cplx d) {
    const double norm = d.real() * d.real() + d.imag() * d.imag();
    const bool plain = norm >= 0x1p-1022 && norm <= 0x1p1023;
    return Pivot{d, plain ? numerics::ratio(1.0, d) : cplx{}, plain};
  };
  auto divide = [](cplx v, const Pivot& p) {
    return p.plain ? numerics::mul(v, p.reciprocal) : numerics::ratio(v, p.value);
  };
  const std::array<Pivot, 2> pivots{pivot(adjoint ? std::conj(f(0, 0)) : f(0, 0)),
                                    pivot(adjoint ? std::conj(f(1, 1)) : f(1, 1))};
  Panel2 x;
  for (int j = 0; j < 4; ++j) {
    std::array<cplx, 2> v;
    if (!adjoint) {
      // C A'^-1 R b with A' = P^T L U.
      for (int i = 0; i < 2; ++i) {
        // Applies the row permutation and R together: entry i is b(perm[i]) times that row's
        // scale.
        const int p = perm[i];
        v[i] = scaled ? b(p, j) * row_scales[p] : b(p, j);
      }
      // Forward substitution with the unit lower factor, then back substitution with the upper
      // factor; both share the storage of factors.
      v[1] -= f(1, 0) * v[0];
      v[1] = divide(v[1], pivots[1]);
      v[0] = divide(v[0] - f(0, 1) * v[1], pivots[0]);
      // C maps the solution of the scaled system back to M's unknowns.
      for (int i = 0; i < 2; ++i) x(i, j) = scaled ? v[i] * column_scales[i] : v[i];
    } else {
      // R A'^-H C b with A'^H = U^H L^H P.
      for (int i = 0; i < 2; ++i) v[i] = scaled ? b(i, j) * column_scales[i] : b(i, j);
      // U^H is lower triangular and is solved from row 0, with pivots already conjugated; L^H is
      // unit upper, so only v[0] is corrected.
      v[0] = divide(v[0], pivots[0]);
      v[1] = divide(v[1] - std::conj(f(0, 1)) * v[0], pivots[1]);
      v[0] -= std::conj(f(1, 0)) * v[1];
      for (int i = 0; i < 2; ++i) {
        // Undoes the permutation: row i takes the entry k with perm[k] = i.
        const cplx w = v[perm[0] == i ? 0 : 1];
        x(i, j) = scaled ? w * row_scales[i] : w;
      }
    }
  }
  return x;
}

// Differentiating M X = r gives M dX = dr - dM X. With t = dU10 X + [0 | dU11], the right-hand
// side is w = dL01 Y + L01 t + [dL00 | 0].
Result<SMatrix2> AddRecord2::pushforward(const SMatrix2& dl, const SMatrix2& du) const {
  Panel2 t = du[2] * x;
  t.rightCols<2>() += du[3];
  Panel2 w = dl[1] * y + l01 * t;
  w.leftCols<2>() += dl[0];
  const Panel2 dx = solve(w, false);
  if (!finite_entries(dx)) return Error::singular();
  // dY = t + U10 dX, and each output block follows by the product rule.
  const Panel2 dy = t + u10 * dx;
  Panel2 z = du[0] * x + u00 * dx;
  z.rightCols<2>() += du[1];
  Panel2 g = dl[3] * y + l11 * dy;
  g.leftCols<2>() += dl[2];
  return SMatrix2{z.leftCols<2>(), z.rightCols<2>(), g.leftCols<2>(), g.rightCols<2>()};
}

Result<std::pair<SMatrix2, SMatrix2>> AddRecord2::pullback(const SMatrix2& c) const {
  Panel2 zbar, gbar;
  zbar << c[0], c[1];
  gbar << c[2], c[3];
  // The output cotangents flow back through Y to X, and one adjoint solve with M^H gives wbar, the
  // cotangent of w.
  const Panel2 ybar = l11.adjoint() * gbar;
  const Panel2 wbar = solve(u00.adjoint() * zbar + u10.adjoint() * ybar, true);
  if (!finite_entries(wbar)) return Error::singular();
  const Panel2 tbar = ybar + l01.adjoint() * wbar;
  // L10 and U01 enter the outputs additively, so their cotangents are c[2] and c[1] unchanged.
  SMatrix2 lbar{wbar.leftCols<2>(), wbar * y.adjoint(), c[2], gbar * y.adjoint()};
  SMatrix2 ubar{zbar * x.adjoint(), c[1], tbar * x.adjoint(), tbar.rightCols<2>()};
  return std::pair{lbar, ubar};
}

// Rebuilds the general LU record, with scales only when scaled and the inverse of perm; for
// example, perm = {1, 0} gives p_inv = {1, 0}.
AddResidual AddRecord2::residual() const {
  std::optional<linalg::Equilibration> scales;
  if (scaled) scales = linalg::Equilibration{{row_scales[0], row_scales[1]}, {column_scales[0], column_scales[1]}};
  std::vector<std::uint64_t> p{perm[0], perm[1]}, p_inv(2);
  for (std::uint64_t i = 0; i < 2; ++i) p_inv[p[i]] = i;
  linalg::Lu lu{Matrix(factors), std::move(scales), std::move(p), std::move(p_inv)};
  return AddResidual{Matrix(l01), Matrix(l11), Matrix(u00), Matrix(u10), solve::InternalSolve{Matrix(x), std::move(lu)},
                     Matrix(y)};
}

Result<AddRecord2> AddRecord2::from_residual(const AddResidual& r) {
  const auto* lu = std::get_if<linalg::Lu>(&r.solve.factor);
  // Only order 2 with an LU factor fits the fixed record; anything else is refused as invalid
  // saved state.
  if (r.order() != 2 || lu == nullptr) return quorix_core::saved::invalid();
  AddRecord2 rec;
  rec.l01 = r.l01;
  rec.l11 = r.l11;
  rec.u00 = r.u00;
  rec.u10 = r.u10;
  rec.x = r.solve.solution;
  rec.y = r.y;
  rec.factors = lu->factors;
  rec.perm = {static_cast<std::uint8_t>(lu->perm[0]), static_cast<std::uint8_t>(lu->perm[1])};
  rec.scaled = lu->equilibration.has_value();
  if (rec.scaled) {
    rec.row_scales = {lu->equilibration->row_scales[0], lu->equilibration->row_scales[1]};
    rec.column_scales = {lu->equilibration->column_scales[0], lu->equilibration->column_scales[1]};
  }
  return rec;
}

// Same steps as AddRecord2::pushforward in general storage; the tangents must have the stored
// order.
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
  // The buffer of t is reused for dY = t + U10 dX.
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

  // A transposed view with the left operand conjugated gives the adjoint product, here L11^H gbar.
  const Matrix ybar = product_views(view(l11).transposed(), view(gbar), Form::LeftConjugated);
  Matrix xbar = product_views(view(u00).transposed(), view(zbar), Form::LeftConjugated);
  xbar += product_views(view(u10).transposed(), view(ybar), Form::LeftConjugated);
  QX_TRY_ASSIGN(const Matrix wbar, solve.solve_rhs(view(l01), view(u10), std::move(xbar), true));
  Matrix tbar = ybar + product_views(view(l01).transposed(), view(wbar), Form::LeftConjugated);

  // Same cotangent blocks as AddRecord2::pullback: L01 and L11 take products of wbar and gbar with
  // Y, and U00 and U10 take products of zbar and tbar with X.
  SMatrix lbar{half(wbar, false), linalg::product_adjoint_right(wbar, y), c[2],
               linalg::product_adjoint_right(gbar, y)};
  SMatrix ubar{linalg::product_adjoint_right(zbar, x), c[1], linalg::product_adjoint_right(tbar, x),
               half(tbar, true)};
  return std::pair{std::move(lbar), std::move(ubar)};
}

}  // namespace quorix_core::smatrix::compose
