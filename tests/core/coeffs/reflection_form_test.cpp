/*
 * Tests whether a stored boundary product counts as renormalised into reflection form (a stacked
 * [I; R] with G the inverse of the product's upper block), and the tangent and cotangent maps of
 * that renormalisation. A local adjugate inverse is passed in as the inversion callback. The first
 * test builds products by hand. The second compares the tangent with central differences of R =
 * lower rows times the inverse of the upper rows and checks the adjoint pairing. The third runs
 * the layered Mie solver, asks applied about the first boundary, and checks that the scattering
 * matrix stays unitary.
 */
#include "core/coeffs/reflection_form.hpp"

#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "core/coeffs/mie/mie.hpp"

namespace {

namespace reflection = quorix_core::coeffs::reflection;
namespace mie = quorix_core::coeffs::mie;
using quorix_core::Error;
using quorix_core::Result;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::small::Mat2;
using quorix_core::coeffs::small::Mat4;
using quorix_core::coeffs::small::Mat42;
using cplx = std::complex<double>;

// Swaps the diagonal and negates the off-diagonal, all over the determinant; only an exactly zero
// determinant gives the singular error, so near-singular blocks come back with huge entries.
// Example: [[2,0],[0,4]] gives det 8 and inverse [[0.5,0],[0,0.25]].
Result<Mat2> adjugate_inverse(const Mat2& a) {
  const cplx det = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
  if (det == 0.0) return Error::singular();
  Mat2 inv;
  inv(0, 0) = a(1, 1) / det;
  inv(1, 0) = -a(1, 0) / det;
  inv(0, 1) = -a(0, 1) / det;
  inv(1, 1) = a(0, 0) / det;
  return inv;
}

// Deterministic dense matrix with no symmetry; shift moves only the real parts, so two shifts give
// different matrices that share imaginary parts.
Mat4 sample_matrix(double shift) {
  Mat4 x;
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t r = 0; r < 4; ++r) x(r, c) = cplx(std::sin(1.0 + r + 3.0 * c + shift), std::cos(2.0 * r - c));
  return x;
}

// Upper 2x2 rows are the identity and lower rows are r, the shape a renormalised P is stored in.
Mat42 reflection_form(const Mat2& r) {
  Mat2 identity;
  identity(0, 0) = 1.0;
  identity(1, 1) = 1.0;
  return quorix_core::coeffs::small::stacked(identity, r);
}

TEST(ReflectionForm, AppliedOnlyWhereTheChainRenormalised) {
  const Mat4 x = sample_matrix(0.0);
  Mat2 r;
  r(0, 0) = {0.3, -0.1};
  r(1, 0) = {0.05, 0.2};
  r(0, 1) = {-0.4, 0.0};
  r(1, 1) = {0.1, 0.7};
  const Mat42 before = reflection_form(r);
  // q = x * before is exactly what the plain chain stores, so it serves as the non-renormalised
  // next P.
  const Mat42 q = quorix_core::coeffs::small::product(x, before);

  // the plain chain stores the product itself
  EXPECT_FALSE(reflection::applied(x, before, q, adjugate_inverse));
  // a product with exactly I above, kept as it is, is no renormalisation
  Mat4 identity;
  for (std::size_t i = 0; i < 4; ++i) identity(i, i) = 1.0;
  EXPECT_FALSE(reflection::applied(identity, before, before, adjugate_inverse));
  // dropped inner layers: zero matrix and P before a new core
  EXPECT_FALSE(reflection::applied(Mat4{}, Mat42{}, reflection_form(Mat2{}), adjugate_inverse));

  // renormalised: G = A^-1 of the product, R the next P's lower rows
  Mat2 next_r;
  next_r(0, 1) = {2.0, 1.0};
  // next_r makes the stored next P differ from q, so applied must report a renormalisation and
  // hand back G and R.
  const auto n = reflection::applied(x, before, reflection_form(next_r), adjugate_inverse);
  ASSERT_TRUE(n);
  // Upper rows of q times the returned inverse must give the identity, which confirms G inverts
  // the product's upper block.
  const Mat2 ag = quorix_core::coeffs::small::product(quorix_core::coeffs::small::rows_of(q, 0), n->inverse);
  EXPECT_NEAR(std::abs(ag(0, 0) - 1.0) + std::abs(ag(1, 0)) + std::abs(ag(0, 1)) + std::abs(ag(1, 1) - 1.0), 0.0,
              1e-14);
  EXPECT_EQ(n->reflection(0, 1), cplx(2.0, 1.0));
}

TEST(ReflectionForm, TangentIsTheDerivativeOfTheReflectionAndCotangentItsAdjoint) {
  const Mat4 x = sample_matrix(0.5), dx = sample_matrix(2.0);
  Mat42 p0;
  p0(0, 0) = 1.0;
  p0(1, 1) = 1.0;
  auto q_at = [&](double s) {
    Mat4 xs;
    // xs = x + s dx, so q(s) = xs p0 has derivative dx p0 = dq at s = 0, the direction fed to
    // tangent.
    for (std::size_t i = 0; i < 16; ++i) xs.v[i] = x.v[i] + s * dx.v[i];
    return quorix_core::coeffs::small::product(xs, p0);
  };
  auto r_at = [&](double s) {
    const Mat42 q = q_at(s);
    const Mat2 g = *adjugate_inverse(quorix_core::coeffs::small::rows_of(q, 0));
    return quorix_core::coeffs::small::product(quorix_core::coeffs::small::rows_of(q, 2), g);
  };
  const Mat42 q = q_at(0.0);
  const Mat2 g = *adjugate_inverse(quorix_core::coeffs::small::rows_of(q, 0));
  const reflection::Renormalisation n{g, r_at(0.0)};
  const Mat42 dq = quorix_core::coeffs::small::product(dx, p0);
  const Mat42 t = reflection::tangent(n, dq);

  const double h = 1e-6;
  // Central difference with h = 1e-6 has truncation error of order h^2, about 1e-12, well inside
  // the relative 1e-8 tolerance.
  const Mat2 fd = r_at(h) - r_at(-h);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 2; ++r) {
      // The upper rows of the tangent must be exactly zero, because the identity above R does not
      // move with the product.
      EXPECT_EQ(t(r, c), cplx(0.0));
      EXPECT_NEAR(std::abs(t(r + 2, c) - fd(r, c) / (2 * h)), 0.0, 1e-8 * std::abs(t(r + 2, c)) + 1e-12);
    }

  Mat42 pbar;
  for (std::size_t i = 0; i < 8; ++i) pbar.v[i] = cplx(std::cos(3.0 * i), std::sin(i + 0.5));
  const double lhs = quorix_core::coeffs::small::pairing(pbar, t).real();
  // Adjoint check: the pairing of pbar with T dq must equal the pairing of the cotangent of pbar
  // with dq.
  const double rhs = quorix_core::coeffs::small::pairing(reflection::cotangent(n, pbar), dq).real();
  EXPECT_NEAR(lhs, rhs, 1e-13 * std::abs(lhs));
}

// A glass core (x = 0.5) in a shell of 2.25 with kappa 0.3 (x = 60): the plain
// chain holds degree 10, loses degree 60 (error ~1e-7), which the recursion
// keeps in reflection form; the stored values tell the two apart.
TEST(ReflectionForm, ChosenWhereThePlainChainLosesTheBlock) {
  const std::vector<double> sizes{0.5, 60.0};
  // Materials run core, shell, surrounding medium; the third field is zero except in the shell,
  // where it carries the comment's kappa of 0.3.
  const std::vector<Material> layers{{{4.0, 0.0}, {1.0, 0.0}, {}}, {{2.25, 0.0}, {1.0, 0.0}, {0.3, 0.0}},
                                     {{1.0, 0.0}, {1.0, 0.0}, {}}};
  auto inverse = [](const Mat2& a) { return adjugate_inverse(a); };
  for (std::uint32_t l : {10u, 60u}) {
    const auto r = mie::mie(l, sizes, layers);
    ASSERT_TRUE(r);
    const auto& bds = r->boundaries;
    // Compares the first boundary's matrix and incoming P with the P stored at the second
    // boundary.
    const bool renormalised = reflection::applied(bds[0].matrix, bds[0].before, bds[1].before, inverse).has_value();
    EXPECT_EQ(renormalised, l == 60) << l;
    // S = I + 2M of the lossless sphere is unitary
    Mat2 s;
    // S = I + 2 * block; the defect is S's adjoint times S, and three entries are checked, because
    // the fourth is the conjugate of (1,0).
    for (std::size_t i = 0; i < 4; ++i) s.v[i] = 2.0 * r->block.v[i];
    s(0, 0) += 1.0;
    s(1, 1) += 1.0;
    const Mat2 defect = quorix_core::coeffs::small::adjoint_product(s, s);
    EXPECT_NEAR(std::abs(defect(0, 0) - 1.0) + std::abs(defect(1, 0)) + std::abs(defect(1, 1) - 1.0), 0.0, 1e-14);
  }
}

}  // namespace
