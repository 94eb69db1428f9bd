// The reflection form of the transfer-matrix chain of a layered sphere or
// cylinder, for chains that lose their block to rounding in chiral shells.
//
// The plain chain P = X_(b-1) ... X_0 [e0, e1] (column_shifts.hpp) carries
// two columns, one per regular wave of the core; the block M = B A^-1 of
// P = [A; B] does not change under P -> P G for any invertible 2 x 2 G. In a
// thick chiral shell the regular waves of the two helicities grow at rates
// that differ by about ((n + kappa) / (n - kappa))^l across it, so that both
// columns of P lean to the helicity that grows faster, and the next interface
// mixes the helicities into every entry: what tells the columns apart falls
// below the rounding of the products, A is numerically of rank one (relative
// determinant down to 1e-36), and M = B A^-1 is lost, silently.
//
// In reflection form, after every interface but the last, P <- P G with
// G = A^-1, its upper rows set to exactly I: P = [I; R], one column per
// helicity of the next layer's regular waves, and R the reflection of
// everything inside. The last interface and the block follow as before.
//
// The recursions keep the plain chain wherever it holds the block (then
// every value stays as it is): only where a shell is chiral (achiral shells
// let both helicities grow alike), a running bound of the plain chain's
// rounding (`lost_accuracy`) exceeds kTolerance of the block, and the
// reflection form's block differs from the plain one by more than that
// (`agree`), does the reflection form replace it; and where the plain
// chain fails, whatever the shells (through several layers around a tiny
// core at high degree P grows beyond what the core's scales can centre,
// and [I; R] stays in range).
//
// The derivatives follow P = [I; R] itself: with G = A^-1 of Q = X P_prev =
// [A; B], dR = (dB - R dA) G, the formula of the block's own tangent, and the
// tangent of P after a renormalised interface is [0; dR]. (Taking G as a
// constant would be exact too, as M does not depend on it, but it carries
// dA G in the upper rows, which grows like the two helicities' growth
// ratio and cancels only in the block's tangent: the cancellation the
// reflection form removes from the values.) The cotangent follows as the
// adjoint. G is recovered from the stored values alone (`applied`): a
// stored P before an interface with exactly I above, where the product of
// the previous interface's matrix and stored P is not, marks a
// renormalised step (in the plain chain the two are the same matrix); R is
// that stored P's lower rows.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>

#include "core/coeffs/column_shifts.hpp"
#include "core/coeffs/material.hpp"
#include "core/coeffs/small_matrix.hpp"
#include "core/result.hpp"

namespace quorix_core::coeffs::reflection {

using cplx = std::complex<double>;
using small::Mat2;
using small::Mat4;
using small::Mat42;

// The plain chain's block stands where it is within 2^-44 (5.7e-14) of the
// largest entry of the reflection form's block; the bound of its rounding,
// which exceeds the error by a factor of about 10 to 100, skips the
// reflection form where the two cannot differ by more.
inline constexpr double kTolerance = 0x1p-44;

// Whether a shell (layers first + 1 ... b - 1 of the b + 1 materials, the
// layer `first` taken as the core) is chiral.
inline bool chiral_shell(std::span<const material::Material> materials, std::size_t first) noexcept {
  for (std::size_t k = first + 1; k + 1 < materials.size(); ++k) {
    const cplx kappa = materials[k].kappa;
    if (kappa.real() != 0.0 || kappa.imag() != 0.0) return true;
  }
  return false;
}

inline bool is_identity(const Mat2& a) noexcept {
  return a.v[0] == 1.0 && a.v[1] == 0.0 && a.v[2] == 0.0 && a.v[3] == 1.0;
}

// |Re z| + |Im z|: at most sqrt(2) |z|.
inline double size(cplx z) noexcept { return std::fabs(z.real()) + std::fabs(z.imag()); }

// Whether the rounding of the plain chain of `boundaries` (each with its
// matrix X_i = `matrix(bd)` and the P before it) may have moved the block M
// (with A^-1 = `inverse`) by more than kTolerance of its largest entry. First
// order: the error of each entry of P is at most the entry of
// F_i = |X_i| F_(i-1) + 4u |X_i| |P_(i-1)| (u = 2^-53, |.| entrywise), and
// dM = (dB - M dA) A^-1 gives |dM| <= (F_B + |M| F_A) |A^-1|. A bound that
// is not finite counts as lost.
template <class Boundaries, class MatrixOf>
bool lost_accuracy(const Boundaries& boundaries, MatrixOf matrix, const Mat2& inverse, const Mat2& block) noexcept {
  constexpr double kRounding = 4 * 0x1p-53;
  double f[2][4] = {};  // by column
  for (const auto& bd : boundaries) {
    const Mat4& x = matrix(bd);
    double sx[4][4], e[2][4];
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t r = 0; r < 4; ++r) sx[k][r] = size(x(r, k));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t k = 0; k < 4; ++k) e[c][k] = f[c][k] + kRounding * size(bd.before(k, c));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t r = 0; r < 4; ++r)
        f[c][r] = sx[0][r] * e[c][0] + sx[1][r] * e[c][1] + sx[2][r] * e[c][2] + sx[3][r] * e[c][3];
  }
  double error = 0.0, largest = 0.0;
  for (std::size_t r = 0; r < 2; ++r) {
    double row[2];
    for (std::size_t c = 0; c < 2; ++c) row[c] = f[c][2 + r] + size(block(r, 0)) * f[c][0] + size(block(r, 1)) * f[c][1];
    for (std::size_t c = 0; c < 2; ++c) {
      error = std::fmax(error, row[0] * size(inverse(0, c)) + row[1] * size(inverse(1, c)));
      largest = std::fmax(largest, size(block(r, c)));
    }
  }
  return !(error <= kTolerance * largest);
}

// Whether block a is within kTolerance of the largest entry of block b.
inline bool agree(const Mat2& a, const Mat2& b) noexcept {
  double error = 0.0, largest = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    error = std::fmax(error, size(a.v[k] - b.v[k]));
    largest = std::fmax(largest, size(b.v[k]));
  }
  return error <= kTolerance * largest;
}

// P = X_(b-1) ... X_0 [e0, e1] in reflection form, with `record` each
// boundary recording the P before it in bd.before: after every interface
// but the last, P <- [I; B A^-1] with A^-1 = `inverse(A)` (a Result), unless
// A is exactly I already. An A that `inverse` refuses, or an R that is not
// finite, fails the chain.
template <class Boundaries, class MatrixOf, class Inverse>
Result<Mat42> chain(Boundaries& boundaries, MatrixOf matrix, Inverse inverse, bool record) {
  Mat42 p = scaled::regular_core();
  std::size_t left = std::size(boundaries);
  for (auto& bd : boundaries) {
    if (record) bd.before = p;
    p = small::product(matrix(bd), p);
    if (--left == 0) break;
    const Mat2 a = small::rows_of(p, 0);
    if (is_identity(a)) continue;
    QX_TRY_ASSIGN(const Mat2 g, inverse(a));
    const Mat2 r = small::product(small::rows_of(p, 2), g);
    for (const cplx& z : r.v) {
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return Error::singular();
    }
    Mat2 identity;
    identity(0, 0) = 1.0;
    identity(1, 1) = 1.0;
    p = small::stacked(identity, r);
  }
  return p;
}

// The block of a recursion over `kept`, A^-1 and M written by solve(P) into
// `a_inverse` and `block`. The plain chain's block stands unless the plain
// chain fails (then, with `reflect_failure`, the reflection form is tried
// whatever the shells: P can grow through several layers beyond what the
// core's scales centre) or a chiral shell (`chiral`) may have lost it to
// rounding; the reflection form's block replaces it only where that chain
// succeeds and, beside a plain block, differs from it. The P's are recorded
// only where the reflection form is taken.
template <class Boundaries, class MatrixOf, class Inverse, class Solve>
Status choose_chain(Boundaries& kept, MatrixOf matrix, Inverse inverse, Solve solve, Mat2& a_inverse, Mat2& block,
                    bool chiral, bool reflect_failure) {
  Status plain = solve(scaled::chain(kept, matrix));
  if (plain ? !(chiral && lost_accuracy(kept, matrix, a_inverse, block)) : !reflect_failure) return plain;

  const Mat2 plain_inverse = a_inverse, plain_block = block;
  Result<Mat42> p = chain(kept, matrix, inverse, false);
  if (!p || !solve(*p) || (plain && agree(plain_block, block))) {
    a_inverse = plain_inverse;
    block = plain_block;
    return plain;
  }
  (void)chain(kept, matrix, inverse, true);
  return {};
}

// A renormalisation P = Q G = [I; R] after an interface: G and R.
struct Renormalisation {
  Mat2 inverse;     // G = A^-1 of Q = [A; B]
  Mat2 reflection;  // R = B G
};

// The renormalisation that the chain applied after an interface, from the
// stored values: the interface's matrix x, the P before it and the P before
// the next one. Where that one has exactly I above and x `before` does not,
// the chain was in reflection form there, with G = `inverse` of the upper
// rows of x `before` (the same product and inverse, so the same bits) and R
// the lower rows of `next`; else none.
template <class Inverse>
std::optional<Renormalisation> applied(const Mat4& x, const Mat42& before, const Mat42& next, Inverse inverse) {
  if (!is_identity(small::rows_of(next, 0))) return std::nullopt;
  const Mat2 a = small::rows_of(small::product(x, before), 0);
  if (is_identity(a)) return std::nullopt;
  auto g = inverse(a);
  if (!g) return std::nullopt;
  return Renormalisation{*g, small::rows_of(next, 2)};
}

// The tangent of P = [I; R] for the tangent dq of Q: [0; (dB - R dA) G].
inline Mat42 tangent(const Renormalisation& n, const Mat42& dq) noexcept {
  const Mat2 x = small::rows_of(dq, 2) - small::product(n.reflection, small::rows_of(dq, 0));
  return small::stacked(Mat2{}, small::product(x, n.inverse));
}

// Its adjoint: the cotangent of Q for the cotangent pbar of P,
// [-R^H W; W] with W = pbar_lower G^H (the upper rows of P are constant).
inline Mat42 cotangent(const Renormalisation& n, const Mat42& pbar) noexcept {
  const Mat2 w = small::product_adjoint(small::rows_of(pbar, 2), n.inverse);
  Mat2 upper = small::adjoint_product(n.reflection, w);
  for (cplx& z : upper.v) z = -z;
  return small::stacked(upper, w);
}

}  // namespace quorix_core::coeffs::reflection
