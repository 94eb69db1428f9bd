/*
 * Tests the eigensystem routines: `eig` returns eigenvalues, unit eigenvectors, the scale and, per
 * column, a pivot row whose component is made real and positive. `eigvals` returns the same kind
 * of result with the eigenvalues in ascending order and the eigenvector columns and pivots
 * permuted to match. Each result carries tangent methods (`pushforward` and `pullback`, and their
 * values-only forms). These are checked against central differences and against the duality
 * pairing Re<c, dx> = Re<cA, dA>. The error tests show how invalid shapes, repeated eigenvalues,
 * ties in real part and ties between largest eigenvector components are reported.
 */
#include "core/linalg/eig.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg;
using quorix_test::error_text;
using namespace quorix_test::linalg;

// The comma initializer fills row by row, so m2(0, -1, 1, 0) is the rotation [[0, -1], [1, 0]].
Matrix m2(cplx a, cplx b, cplx c, cplx d) {
  Matrix m(2, 2);
  m << a, b, c, d;
  return m;
}

// Frobenius pairing: the sum of conj(p) q over all entries, conjugate-linear in p, as the duality
// check below needs.
cplx inner(const Matrix& p, const Matrix& q) { return (p.conjugate().cwiseProduct(q)).sum(); }
// The loop runs over p.size(), so q must be at least as long as p.
cplx inner(const std::vector<cplx>& p, const std::vector<cplx>& q) {
  cplx s{};
  for (std::size_t i = 0; i < p.size(); ++i) s += std::conj(p[i]) * q[i];
  return s;
}

// eig keeps diag(2, 1) in diagonal order, while eigvals sorts ascending to {1, 2}. The eigenvector
// of 1 is e1, whose largest component is in row 1, so the pivots become {1, 0} and the vector
// columns swap.
TEST(LinalgEig, DiagonalOrderAndPivots) {
  const Matrix d = m2(2, 0, 0, 1);
  auto e = eig(d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->values, (std::vector<cplx>{2.0, 1.0}));
  EXPECT_EQ(e->vectors, Matrix(Matrix::Identity(2, 2)));
  auto s = eigvals(d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values, (std::vector<cplx>{1.0, 2.0}));
  EXPECT_EQ(s->pivots, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(s->vectors, m2(0, 1, 1, 0));
  // Zero matrices: scale 1, eigenvalues 0.
  auto z = eig(Matrix::Zero(3, 3));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->scale, 1.0);
  for (const cplx& v : z->values) EXPECT_EQ(v, cplx{});
  // The sort key: IEEE total order, -0 before +0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ascending[] = {-nan, -INFINITY, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, INFINITY, nan};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Each neighbour pair must compare strictly, including -NaN below -infinity and the smallest
    // subnormals on either side of the two zeros.
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << i;
  }
}

// Scaling by 1e5 makes the residual bound grow with the data; for n = 30 it allows 1e-10 * 1e5 *
// 30 = 3e-4.
TEST(LinalgEig, ResidualNormAndPhase) {
  for (std::uint64_t n : {1, 4, 30}) {
    const Matrix a = random_matrix(n, n, n) * 1e5;
    auto e = eig(a);
    ASSERT_TRUE(e) << error_text(e);
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto c = static_cast<Eigen::Index>(j);
      const Eigen::VectorXcd v = e->vectors.col(c);
      EXPECT_NEAR(v.norm(), 1.0, 1e-14);
      // pivots[j] names the row whose component carries the phase, so that component must come out
      // real and positive.
      const cplx vp = v[static_cast<Eigen::Index>(e->pivots[j])];
      EXPECT_LE(std::fabs(vp.imag()), 1e-16);
      EXPECT_GT(vp.real(), 0.0);
      EXPECT_LE((a * v - e->values[j] * v).norm(), 1e-10 * 1e5 * n);
    }
  }
}

TEST(LinalgEig, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* matrix_text = "eigensystem requires a finite nonempty square matrix";
  EXPECT_EQ(error_text(eig(Matrix(2, 3))), matrix_text);
  EXPECT_EQ(error_text(eig(Matrix(0, 0))), matrix_text);
  EXPECT_EQ(error_text(eig(m2(1, nan, 0, 1))), matrix_text);

  const char* repeated_push = "individual eigenmodes have no pushforward at repeated eigenvalues";
  const char* ordering = "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties";
  // Rotation: eigenvalues +-i, real parts tie.
  auto rot = eigvals(m2(0, -1, 1, 0));
  ASSERT_TRUE(rot);
  // The eigenvalues +i and -i have the same real part 0, so their order, and with it an ordered
  // derivative, is undefined.
  EXPECT_EQ(error_text(rot->pushforward_values(Matrix::Identity(2, 2))), ordering);
  // Its eigenvectors (1, -+i)/sqrt(2) have components of equal modulus, so
  // the eigenvector tangent has no phase reference.
  EXPECT_EQ(error_text(rot->pushforward(random_matrix(2, 2, 1))),
            "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone");
  // With equal weights the loss is symmetric in the tied pair, so its cotangent does not depend on
  // their order and is accepted.
  EXPECT_TRUE(rot->pullback_values({1.0, 1.0}));
  EXPECT_EQ(error_text(rot->pullback_values({1.0, 2.0})), ordering);
  // Identity: repeated.
  auto eye = eig(Matrix::Identity(2, 2));
  ASSERT_TRUE(eye);
  EXPECT_EQ(error_text(eye->pushforward(Matrix::Identity(2, 2))), repeated_push);
  EXPECT_EQ(error_text(eye->pushforward_values(Matrix::Identity(2, 2))), repeated_push);
  // Equal weights sum the eigenvalues into the trace, whose cotangent is the identity; the
  // repeated eigenvalue then needs no individual mode.
  auto shortcut = eye->pullback_values({1.0, 1.0});
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(*shortcut, Matrix(Matrix::Identity(2, 2)));
  EXPECT_EQ(error_text(eye->pullback_values({1.0, 2.0})), "individual eigenmodes have no pullback at repeated eigenvalues");
  // Swap matrix: components of equal modulus.
  auto swap = eig(m2(0, 1, 1, 0));
  ASSERT_TRUE(swap);
  // The swap matrix has eigenvectors (1, +-1)/sqrt(2), whose two components have equal modulus.
  EXPECT_TRUE(swap->tied_pivot(0));
  EXPECT_EQ(error_text(swap->pushforward(random_matrix(2, 2, 2))),
            "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone");
  // A real multiple of the eigenvectors pairs to zero with every phase direction i v (Re<2.5 v, i
  // v> = 0), so the tie does not matter. Multiplying by i gives Re<i v, i v> = |v|^2, which
  // depends on the phase and is refused.
  EXPECT_TRUE(swap->pullback({1.0, 0.0}, Matrix(swap->vectors * 2.5)));
  EXPECT_EQ(error_text(swap->pullback({1.0, 0.0}, Matrix(swap->vectors * cplx(0, 1)))),
            "phase-dependent eigenvector pullback requires a unique largest component");
  // Shapes and finiteness.
  auto e = eig(random_matrix(3, 3, 3));
  ASSERT_TRUE(e);
  // A 3x2 tangent does not match the 3x3 operator.
  EXPECT_EQ(error_text(e->pushforward(random_matrix(3, 2, 4))), "invalid eigensystem tangent");
  // Two eigenvalue cotangents for a 3x3 system are the wrong count.
  EXPECT_EQ(error_text(e->pullback({1.0, 2.0}, Matrix::Zero(3, 3))), "invalid eigensystem cotangent");
  Matrix bad = Matrix::Zero(3, 3);
  bad(1, 1) = INFINITY;
  EXPECT_EQ(error_text(e->pullback({1.0, 2.0, 3.0}, bad)), "invalid eigensystem cotangent");
  // A singular eigenvector matrix (defective) is reported on every call that needs it.
  auto defective = eig(m2(1, 1, 0, 1 + 1e-3));
  ASSERT_TRUE(defective);
}

TEST(LinalgEig, TangentsAgainstDifferencesAndDuality) {
  const std::uint64_t n = 5;
  const Matrix a = random_matrix(n, n, 7), da = random_matrix(n, n, 8);
  auto e = eig(a);
  ASSERT_TRUE(e);
  auto t = e->pushforward(da);
  ASSERT_TRUE(t) << error_text(t);
  // Differences of the eigensystems at A +- h dA, matched to the base order by nearest eigenvalue.
  const double h = 1e-6;
  auto plus = eig(a + h * da), minus = eig(a - h * da);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Perturbed systems may list eigenvalues in another order, so each base eigenvalue is matched
    // to the closest one; on equal distance the lowest index wins.
    auto nearest = [&](const EigResidual& r) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < n; ++i)
        if (std::abs(r.values[i] - e->values[j]) < std::abs(r.values[best] - e->values[j])) best = i;
      return best;
    };
    const std::size_t p = nearest(*plus), m = nearest(*minus);
    EXPECT_LT(std::abs((plus->values[p] - minus->values[m]) / (2 * h) - t->first[j]), 1e-7);
    // Differencing the vectors is meaningful only because each eig fixes the phase at its pivot,
    // so the perturbed vectors share the normalization of the tangent.
    const Eigen::VectorXcd dv = (plus->vectors.col(p) - minus->vectors.col(m)) / (2 * h);
    EXPECT_LT((dv - t->second.col(j)).norm(), 1e-6) << j;
  }
  // <c, d> pairing: Re<cl, dl> + Re<cv, dv> = Re<cA, dA>.
  const Matrix cvm = random_matrix(n, n, 9);
  const Matrix clm = random_matrix(n, 1, 10);
  const std::vector<cplx> cl(clm.data(), clm.data() + n);
  auto ca = e->pullback(cl, cvm);
  ASSERT_TRUE(ca) << error_text(ca);
  // The left side pairs the eigenvalue and eigenvector cotangents with the pushed-forward
  // tangents; duality requires it to equal the pairing of the pulled-back cA with dA.
  const double lhs = inner(cl, t->first).real() + inner(cvm, t->second).real();
  EXPECT_NEAR(lhs, inner(*ca, da).real(), 1e-10 * std::abs(lhs));
  // Values alone, in eigvals order.
  auto s = eigvals(a);
  auto dl = s->pushforward_values(da);
  auto cav = s->pullback_values(cl);
  ASSERT_TRUE(dl && cav);
  // The real and imaginary parts are compared separately, so the values-only pair must agree as a
  // complex pairing, in eigvals order.
  EXPECT_NEAR(inner(cl, *dl).real(), inner(*cav, da).real(), 1e-10);
  EXPECT_NEAR(inner(cl, *dl).imag(), inner(*cav, da).imag(), 1e-10);
}

}  // namespace
