/*
 * Checks svdvals and its residual with exact small examples and the error cases around zero and
 * repeated singular values. It also compares tangents with central differences and checks
 * cotangents against tangents by duality on tall, wide and square inputs.
 */
#include "core/linalg/svd.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg;
using quorix_test::error_text;
using namespace quorix_test::linalg;

const char* kZero = "singular values at zero or below numerical resolution have no pushforward";
const char* kKind2 = "nonzero singular-value weight at zero or below numerical resolution is not supported";
const char* kKind3 = "repeated singular values require equal cotangent weights";

TEST(LinalgSvd, PartExamples) {
  Matrix d(2, 2);
  d << 3, 0, 0, 4;
  auto r = svdvals(d);
  ASSERT_TRUE(r);
  // Values come out in descending order, so diag(3, 4) gives 4 and then 3.
  EXPECT_NEAR(r->values[0], 4.0, 1e-15);
  EXPECT_NEAR(r->values[1], 3.0, 1e-15);
  auto ds = r->pushforward(Matrix::Identity(2, 2));
  ASSERT_TRUE(ds);
  EXPECT_NEAR((*ds)[0], 1.0, 1e-15);
  EXPECT_NEAR((*ds)[1], 1.0, 1e-15);
  auto ca = r->pullback({1.0, 0.0});
  ASSERT_TRUE(ca);
  Matrix e22 = Matrix::Zero(2, 2);
  e22(1, 1) = 1.0;
  // A weight on the first value, 4, lands on entry (1, 1), where 4 sits.
  EXPECT_LT(max_abs(*ca - e22), 1e-15);

  Matrix row(1, 3);
  row << 1, 2, 2;
  // A single row has one singular value, its norm sqrt(1 + 4 + 4) = 3.
  EXPECT_NEAR(svdvals(row)->values.at(0), 3.0, 1e-15);

  auto zero = svdvals(Matrix::Zero(2, 3));
  ASSERT_TRUE(zero);
  EXPECT_EQ(error_text(zero->pushforward(Matrix::Zero(2, 3))), kZero);
  // Zero weights on zero values are allowed and give a zero cotangent; a nonzero weight there is
  // not.
  EXPECT_EQ(max_abs(*zero->pullback({0.0, 0.0})), 0.0);
  EXPECT_EQ(error_text(zero->pullback({0.0, 1.0})), kKind2);

  auto eye = svdvals(Matrix::Identity(2, 2));
  EXPECT_EQ(error_text(eye->pushforward(Matrix::Identity(2, 2))), "individual repeated singular values have no pushforward");
  // Equal weights on the repeated value 1 are accepted and give the identity.
  EXPECT_LT(max_abs(*eye->pullback({1.0, 1.0}) - Matrix::Identity(2, 2)), 1e-15);
  EXPECT_EQ(error_text(eye->pullback({1.0, 2.0})), kKind3);

  // Rank 2 of 3 with distinct nonzero values.
  Matrix rank2 = random_matrix(3, 2, 1) * random_matrix(2, 3, 2);
  auto r2 = svdvals(rank2);
  ASSERT_TRUE(r2);
  // The third value of this rank-2 product is zero up to rounding, so only a zero weight is
  // accepted for it.
  EXPECT_TRUE(r2->pullback({1.0, 2.0, 0.0}));
  EXPECT_EQ(error_text(r2->pullback({1.0, 2.0, 1.0})), kKind2);
  EXPECT_EQ(error_text(r2->pullback({1.0, NAN, 0.0})), "invalid singular-value cotangent");
  EXPECT_EQ(error_text(r2->pullback({1.0})), "invalid singular-value cotangent");

  for (const Matrix& bad : {Matrix(0, 3), Matrix(Matrix::Constant(2, 2, cplx(INFINITY, 0)))}) {
    EXPECT_EQ(error_text(svdvals(bad)), "SVD requires a finite nonempty matrix");
  }
}

TEST(LinalgSvd, TangentsAgainstDifferencesAndDuality) {
  for (auto [m, n] : {std::pair{5, 3}, std::pair{3, 5}, std::pair{4, 4}}) {
    const Matrix a = random_matrix(m, n, m + 10 * n), da = random_matrix(m, n, 3);
    auto r = svdvals(a);
    ASSERT_TRUE(r);
    auto ds = r->pushforward(da);
    ASSERT_TRUE(ds);
    const double h = 1e-6;
    auto plus = svdvals(a + h * da), minus = svdvals(a - h * da);
    std::vector<double> cs(ds->size());
    double lhs = 0.0;
    for (std::size_t i = 0; i < ds->size(); ++i) {
      EXPECT_NEAR((plus->values[i] - minus->values[i]) / (2 * h), (*ds)[i], 1e-8);
      // The weights 0.3 + i differ for each value, and lhs accumulates their products with the
      // tangents for the duality check.
      cs[i] = 0.3 + static_cast<double>(i);
      lhs += cs[i] * (*ds)[i];
    }
    auto ca = r->pullback(cs);
    ASSERT_TRUE(ca);
    // For real weights the dual pairing is the real part of sum conj(G) dA.
    EXPECT_NEAR(lhs, (ca->conjugate().cwiseProduct(da)).sum().real(), 1e-12 * std::abs(lhs));
  }
}

}  // namespace
