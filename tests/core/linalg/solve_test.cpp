/*
 * Checks solve_owned, which solves A X = B and keeps what its pushforward and pullback need. The
 * tests cover an identity example with exact outputs and the error messages for bad operators,
 * right-hand sides, tangents and cotangents. On plain and equilibrated operators they also compare
 * tangents with central differences and test cotangents against tangents by the duality of the
 * inner product below.
 */
#include "core/linalg/solve.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/linalg/product.hpp"
#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg;
using quorix_test::error_text;
using namespace quorix_test::linalg;

// <P, Q> = sum conj(P_ij) Q_ij
cplx inner(const Matrix& p, const Matrix& q) { return (p.conjugate().cwiseProduct(q)).sum(); }

TEST(LinalgSolve, IdentityExample) {
  Matrix b(2, 1);
  b << 1, 2;
  auto r = solve_owned(Matrix::Identity(2, 2), b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->solution, b);
  auto dx = r->pushforward(Matrix::Zero(2, 2), b);
  ASSERT_TRUE(dx);
  EXPECT_EQ(*dx, b);
  auto g = r->pullback(b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second, b);
  EXPECT_EQ(g->first, Matrix(-b * b.adjoint()));
}

TEST(LinalgSolve, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Matrix a = random_matrix(3, 3, 1);
  Matrix nan_a = a;
  nan_a(1, 1) = nan;
  Matrix nan_b = random_matrix(3, 1, 2);
  nan_b(0, 0) = cplx(0, INFINITY);
  Matrix rank_one(2, 2);
  rank_one << 1, 2, 2, 4;
  // Nearly singular: the solution overflows.
  Matrix tiny_pivot(2, 2);
  // A(1,1) is 1 + 2.22e-16, so the determinant is about 2.2e-16. A right-hand side of 1e300 and
  // -1e300 then needs a component near -9e315, far past the double range.
  tiny_pivot << 1, 1, 1, 1 + 1e-16 * 2.220446049250313;
  const char* rhs = "require a finite nonempty square operator and matching right-hand sides";
  struct Case {
    Matrix a, b;
    const char* message;
  };
  const Case cases[] = {
      {a, Matrix(3, 0), rhs},
      {a, random_matrix(4, 1, 3), rhs},
      {a, nan_b, rhs},
      {Matrix(0, 0), Matrix(0, 1), rhs},
      {nan_a, random_matrix(3, 1, 4), "require a finite nonempty square operator"},
      {rank_one, random_matrix(2, 1, 5), "singular linear system"},
      {tiny_pivot, (Matrix(2, 1) << 1e300, -1e300).finished(), "singular linear system"},
  };
  // Each case must give exactly its message; the non-finite operator gets the shorter one even
  // though its right-hand side is valid.
  for (const Case& c : cases) EXPECT_EQ(error_text(solve_owned(c.a, c.b)), c.message);

  auto r = solve_owned(a, random_matrix(3, 2, 6));
  ASSERT_TRUE(r);
  Matrix bad_tangent = random_matrix(3, 2, 7);
  bad_tangent(2, 1) = nan;
  // da here is 3 x 2, not the 3 x 3 shape of A.
  EXPECT_EQ(error_text(r->pushforward(random_matrix(3, 2, 8), random_matrix(3, 2, 9))), "invalid linear-solve tangent");
  EXPECT_EQ(error_text(r->pushforward(a, bad_tangent)), "invalid linear-solve tangent");
  EXPECT_EQ(error_text(r->pullback(random_matrix(2, 3, 10))), "invalid linear-solve cotangent");
  EXPECT_EQ(error_text(r->pullback(bad_tangent)), "invalid linear-solve cotangent");
  EXPECT_TRUE(r->pullback(random_matrix(3, 2, 11)));  // still usable
}

TEST(LinalgSolve, TangentsAgainstDifferencesAndCotangentsByDuality) {
  for (bool scaled : {false, true}) {
    const std::uint64_t n = 6, m = 3;
    // Row 2 scaled by 1e6 and column 4 scaled by 1e-5 make the entries span about eleven orders of
    // magnitude.
    Matrix a = random_matrix(n, n, 21), da = random_matrix(n, n, 23);
    // Equilibrated: the tangent scaled alike keeps the differences meaningful.
    if (scaled) a.row(2) *= 1e6, a.col(4) *= 1e-5, da.row(2) *= 1e6, da.col(4) *= 1e-5;
    const Matrix b = random_matrix(n, m, 22), db = random_matrix(n, m, 24);
    auto r = solve_owned(a, b);
    ASSERT_TRUE(r);
    auto dx = r->pushforward(da, db);
    ASSERT_TRUE(dx);
    const double h = 1e-6;
    auto plus = solve_owned(a + h * da, b + h * db);
    auto minus = solve_owned(a - h * da, b - h * db);
    const Matrix central = (plus->solution - minus->solution) / (2 * h);
    // Central differences with h = 1e-6 have an error of order h^2, well inside the relative bound
    // of 1e-7.
    EXPECT_LE(max_abs(central - *dx), 1e-7 * max_abs(*dx)) << scaled;

    const Matrix cx = random_matrix(n, m, 25);
    auto g = r->pullback(cx);
    ASSERT_TRUE(g);
    const cplx lhs = inner(cx, *dx), rhs = inner(g->first, da) + inner(g->second, db);
    // Duality requires <C, dX> = <G_A, dA> + <G_B, dB> to within 1e-12, which ties the pullback to
    // the checked pushforward.
    EXPECT_LE(std::abs(lhs - rhs), 1e-12 * std::abs(lhs)) << scaled;
  }
}

}  // namespace
