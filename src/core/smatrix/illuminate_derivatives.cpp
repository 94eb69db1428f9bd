// Derivatives of the illumination fields. With M = I - L01 U10 and the kept
// fields c, d, W = U10' c + U11' down + U11 down' is the tangent of d at
// fixed c; every derivative reuses the kept factor of M (one further solve).
#include "core/linalg/product.hpp"
#include "core/smatrix/illuminate.hpp"

namespace quorix_core::smatrix::illuminate {
namespace {

using linalg::Form;
using linalg::product_adjoint_right;
using linalg::product_views;
using linalg::view;

// Used for every tangent and cotangent field: the shape must be n × columns with no NaN or
// infinity.
bool shaped_finite(const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  return static_cast<std::uint64_t>(m.rows()) == rows && static_cast<std::uint64_t>(m.cols()) == cols &&
         !any_nonfinite(view(m));
}

// A^H X on a stored block A.
Matrix adjoint_times(const StoredBlock& a, View x) {
  // The transposed view with Form::LeftConjugated gives A^H X.
  return product_views(a.view().transposed(), x, Form::LeftConjugated);
}

}  // namespace

Result<Fields> IlluminateResidual::pushforward(const SMatrix& dl, const SMatrix& du, const Matrix& dup,
                                               const Matrix& ddown) const {
  // Both dimensions come from the kept solution c.
  const std::uint64_t n = order(), cols = columns();
  QX_TRY_ASSIGN(const std::uint64_t nl, dimension(dl));
  if (nl != n) return Error::invalid_input("invalid lower illumination S matrix tangent");
  QX_TRY_ASSIGN(const std::uint64_t nu, dimension(du));
  if (nu != n) return Error::invalid_input("invalid upper illumination S matrix tangent");
  if (!shaped_finite(dup, n, cols) || !shaped_finite(ddown, n, cols))
    return Error::invalid_input("invalid illumination input tangent");
  const View c = view(solve.solution);
  const View l01 = lower[1].view(), u10 = upper[2].view();

  // Differentiating M c = L00 up + L01 U11 down gives M dc = dL00 up + L00 dup + dL01 (U10 c + U11
  // down) + L01 w. U10 c + U11 down is d, which is why dL01 multiplies d below.
  Matrix w = product_views(view(du[2]), c);
  w += product_views(view(du[3]), view(down));
  w += product_views(upper[3].view(), view(ddown));
  Matrix r = product_views(view(dl[0]), view(up));
  r += product_views(lower[0].view(), view(dup));
  r += product_views(view(dl[1]), view(d));
  r += product_views(l01, view(w));
  // The solve reuses the kept factor of M; the right-hand side r is consumed.
  QX_TRY_ASSIGN(Matrix dc, solve.solve_rhs(l01, u10, std::move(r), false));
  // dd = w + U10 dc, built in w's storage.
  Matrix dd = std::move(w);
  dd += product_views(u10, view(dc));
  // This is the product rule on above = U00 c + U01 down.
  Matrix above = product_views(view(du[0]), c);
  above += product_views(upper[0].view(), view(dc));
  above += product_views(view(du[1]), view(down));
  above += product_views(upper[1].view(), view(ddown));
  // This is the product rule on below = L10 up + L11 d, using dd for d.
  Matrix below = product_views(view(dl[2]), view(up));
  below += product_views(lower[2].view(), view(dup));
  below += product_views(view(dl[3]), view(d));
  below += product_views(lower[3].view(), view(dd));
  return Fields{std::move(above), std::move(below), std::move(dc), std::move(dd)};
}

Result<IlluminateGradient> IlluminateResidual::pullback(const Fields& g) const {
  const std::uint64_t n = order(), cols = columns();
  for (const Matrix& m : g)
    if (!shaped_finite(m, n, cols)) return Error::invalid_input("invalid field coefficient cotangent");
  const Matrix& abar = g[0];
  const Matrix& bbar = g[1];
  const Matrix& c = solve.solution;

  // d feeds below through L11 and is also an output, so its cotangent is L11^H bbar + g[3].
  Matrix dtil = adjoint_times(lower[3], view(bbar));
  dtil += g[3];
  // c feeds above through U00 and d through U10, and it is also an output.
  Matrix ctil = adjoint_times(upper[0], view(abar));
  ctil += adjoint_times(upper[2], view(dtil));
  ctil += g[2];
  // rbar solves the adjoint system M^H rbar = ctil, reusing the kept factor.
  QX_TRY_ASSIGN(const Matrix rbar, solve.solve_rhs(lower[1].view(), upper[2].view(), std::move(ctil), true));
  // wbar is the cotangent of w. w enters d directly and the right-hand side r through L01.
  Matrix wbar = std::move(dtil);
  wbar += adjoint_times(lower[1], view(rbar));

  IlluminateGradient out;
  // up enters below via L10 and r via L00.
  out.up = adjoint_times(lower[2], view(bbar));
  out.up += adjoint_times(lower[0], view(rbar));
  // down enters above via U01 and w via U11.
  out.down = adjoint_times(upper[1], view(abar));
  out.down += adjoint_times(upper[3], view(wbar));
  // Block order is 00, 01, 10, 11. Each block's cotangent is the outer product of its output's
  // cotangent with its input: rbar up^H, rbar d^H, bbar up^H, bbar d^H.
  out.lower = {product_adjoint_right(rbar, up), product_adjoint_right(rbar, d), product_adjoint_right(bbar, up),
               product_adjoint_right(bbar, d)};
  // These are abar c^H, abar down^H, wbar c^H, wbar down^H, from above = U00 c + U01 down and w =
  // U10 c + U11 down.
  out.upper = {product_adjoint_right(abar, c), product_adjoint_right(abar, down), product_adjoint_right(wbar, c),
               product_adjoint_right(wbar, down)};
  return out;
}

}  // namespace quorix_core::smatrix::illuminate
