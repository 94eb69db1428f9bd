/*
 * Tests InternalSolve, which solves (I − A B) X = R for square reflection blocks A and B and keeps
 * state for solving further plain or adjoint right-hand sides. with_threshold picks one of the
 * kinds 0, 1 or 2 from the order, the column count and a bound on |A|(|B| 1). Every case checks
 * the chosen kind and compares each solution with a dense LU solve of the same system. Further
 * tests cover singular input, the upward rounding helper, weighted absolute row sums, and saving
 * and restoring the state, including refusal of malformed bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/smatrix/solve.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using solve::InternalSolve;
using quorix_test::error_text;
using quorix_test::smatrix::random_block;

// Rectangular counterpart of random_block with unit scale; the fixed seed makes each run repeat
// exactly.
Matrix random_rect(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = cplx(u(gen), u(gen));
  return m;
}

// Reflection pairs of order n that reach each kind of the solve.
struct Pair {
  Matrix a, b;
};

// Weak random reflections: |A| (|B| 1) about 0.25 in every row.
Pair weak(Eigen::Index n) {
  // The entry scale shrinks as 1/n, so row sums of |A| and |B| stay about the same size at any
  // order.
  const double s = 0.5 / static_cast<double>(n);
  return {random_block(n, 11, s), random_block(n, 12, s)};
}

// A = 1 on the diagonal and the next column, B rows of alternating sign plus
// a small random part: the bound |A| (|B| 1) is about 2, the row sums of A B
// stay near 0.01 (the alternating parts cancel exactly).
Pair cancelling(Eigen::Index n) {
  Matrix a = Matrix::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    a(i, i) = 1.0;
    a(i, (i + 1) % n) = 1.0;
  }
  Matrix b = random_block(n, 13, 0.01 / static_cast<double>(n));
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) b(i, j) += (i % 2 == 0 ? 1.0 : -1.0) / static_cast<double>(n);
  return {a, b};
}

// Diagonal reflections of strength 0.81 with spread phases: the bound holds,
// but 16 GMRES steps cannot reach 2^-49.
Pair slow(Eigen::Index n) {
  Matrix a = Matrix::Zero(n, n), b = Matrix::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    a(i, i) = 0.9;
    // The phase of row i is 2πi/n, so the diagonal of B covers the whole circle evenly.
    b(i, i) = 0.9 * std::polar(1.0, 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  }
  return {a, b};
}

// Reference solution: forms I − A B densely and solves it, or its conjugate transpose when adjoint
// is set, with partial-pivot LU.
Matrix dense_reference(const Pair& p, const Matrix& rhs, bool adjoint) {
  const Matrix m = Matrix::Identity(p.a.rows(), p.a.cols()) - p.a * p.b;
  return adjoint ? Matrix(m.adjoint().partialPivLu().solve(rhs)) : Matrix(m.partialPivLu().solve(rhs));
}

double relative_error(const Matrix& x, const Matrix& ref) { return (x - ref).norm() / ref.norm(); }

TEST(InternalSolve, KindFollowsOrderColumnsAndBounds) {
  struct Case {
    const char* name;
    Eigen::Index n, c;
    Pair (*pair)(Eigen::Index);
    std::uint8_t kind;
  };
  // With these pairs, n = 511 or 9 columns gives kind 2 even for weak reflections, while n = 512
  // with 8 columns gives kind 0; the cancelling pair gives kind 1 and the slow pair gives kind 2.
  const Case cases[] = {
      {"n = 511", 511, 3, weak, 2},       {"9 columns", 512, 9, weak, 2},
      {"weak, n = 512", 512, 8, weak, 0}, {"cancelling", 512, 2, cancelling, 1},
      {"slow GMRES", 512, 2, slow, 2},
  };
  for (const Case& c : cases) {
    const Pair p = c.pair(c.n);
    const Matrix rhs = random_rect(c.n, c.c, 3);
    // The right-hand side passed here is solved on construction and stored in solution.
    auto s = InternalSolve::with_threshold(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), rhs);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->kind(), c.kind) << c.name;
    EXPECT_LT(relative_error(s->solution, dense_reference(p, rhs, false)), 1e-13) << c.name;
    // Further right-hand sides, plain and adjoint, agree with the dense solve.
    const Matrix more = random_rect(c.n, 2, 4);
    for (bool adjoint : {false, true}) {
      auto z = s->solve_rhs(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), more, adjoint);
      ASSERT_TRUE(z) << c.name;
      EXPECT_LT(relative_error(*z, dense_reference(p, more, adjoint)), 1e-13) << c.name << adjoint;
    }
    // An all-zero right-hand side gives zeros of its shape.
    auto zero = s->solve_rhs(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), Matrix::Zero(c.n, 3), true);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->cols(), 3);
    EXPECT_EQ(zero->cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(InternalSolve, ZeroReflectionAndZeroRightHandSide) {
  const Eigen::Index n = 512;
  const Matrix zero = Matrix::Zero(n, n);
  const Matrix rhs = random_rect(n, 8, 5);
  auto s = InternalSolve::with_threshold(quorix_core::linalg::view(zero), quorix_core::linalg::view(zero), rhs);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind(), 0);
  // With A = B = 0 the system is I X = R, so the solution is R itself.
  EXPECT_LT((s->solution - rhs).cwiseAbs().maxCoeff(), 1e-15);  // one step: V y = R up to rounding
  auto z = InternalSolve::with_threshold(quorix_core::linalg::view(zero), quorix_core::linalg::view(zero), Matrix::Zero(n, 4));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->kind(), 0);
  EXPECT_EQ(z->solution.cwiseAbs().maxCoeff(), 0.0);
}

TEST(InternalSolve, SingularCases) {
  Matrix rhs = random_rect(4, 2, 6);
  // A NaN in the right-hand side is reported as a singular system, not as invalid input.
  rhs(3, 1) = cplx(std::numeric_limits<double>::quiet_NaN(), 0.0);
  const Matrix a = random_block(4, 7);
  EXPECT_EQ(error_text(InternalSolve::with_threshold(quorix_core::linalg::view(a), quorix_core::linalg::view(a), rhs)), "singular linear system");
  // LU of the zero matrix has no usable pivot and fails with the same message.
  EXPECT_EQ(error_text(InternalSolve::lu(Matrix::Zero(2, 2), Matrix::Ones(2, 1))), "singular linear system");
}

TEST(InternalSolve, UpRoundingAndRowSums) {
  // up returns the next double above its input: both zeros go to the smallest subnormal and 1 goes
  // to 1 + epsilon, while infinity and NaN pass through.
  EXPECT_EQ(solve::up(0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(solve::up(-0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(solve::up(1.0), 1.0 + std::numeric_limits<double>::epsilon());
  EXPECT_EQ(solve::up(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(solve::up(NAN)));
  // Zero weights and zero entries are skipped; a NaN weight is not.
  Matrix m(2, 3);
  // The view below must read m as written here for the expected sums to come out.
  m << cplx(1, -1), cplx(0, 0), cplx(3, 0), cplx(0, 0), cplx(0, 0), cplx(0, 0.5);
  for (const auto* v : {&m}) {
    const View row_major{v->data(), 2, 3, 1, 2};
    // Each entry counts as |re| + |im|, so row 0 gives 2·1 + 0·0 + 3·2 = 8 and row 1 gives 0.5·2 =
    // 1, each rounded up to just above the exact value.
    auto s = solve::absolute_row_sums(row_major, {1.0, 0.0, 2.0});
    EXPECT_GT(s[0], 8.0);
    EXPECT_LT(s[0], 8.0 + 1e-14);
    EXPECT_GT(s[1], 1.0);
    EXPECT_LT(s[1], 1.0 + 1e-15);
    // Only the first column is weighted: row 0's entry there is nonzero and picks up the NaN,
    // while row 1's entry is zero and is skipped, leaving 0.
    auto n = solve::absolute_row_sums(row_major, {NAN});
    EXPECT_TRUE(std::isnan(n[0]));
    EXPECT_EQ(n[1], 0.0);
  }
}

TEST(InternalSolve, StatesRoundTripForEveryKind) {
  const Eigen::Index n = 512;
  for (auto pair : {weak, cancelling, slow}) {
    const Pair p = pair(n);
    auto s = InternalSolve::with_threshold(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), random_rect(n, 2, 8));
    ASSERT_TRUE(s);
    auto bytes = s->save_state();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), *InternalSolve::state_size(n, 2));
    // For n = 512 and two columns: 17 fixed bytes, 16 bytes per entry of an n × c block, 16 per
    // entry of an n × n block and 24 per row.
    ASSERT_EQ(bytes->size(), 17u + 16 * n * 2 + 16 * n * n + 24 * n);
    auto back = InternalSolve::from_state(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), s->kind());
    EXPECT_EQ(*back->save_state(), *bytes);
    const Matrix more = random_rect(n, 1, 9);
    // The restored state must solve a new adjoint right-hand side bit for bit like the original.
    EXPECT_EQ(*back->solve_rhs(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), more, true),
              *s->solve_rhs(quorix_core::linalg::view(p.a), quorix_core::linalg::view(p.b), more, true));
    if (s->kind() != 2) {
      auto dirty = *bytes;
      dirty.back() = 1;  // the zero tail of the factor section
      EXPECT_EQ(error_text(InternalSolve::from_state(dirty)), "invalid native derivative state");
    }
  }
}

TEST(InternalSolve, MalformedStatesAreRefused) {
  const Matrix a = random_block(3, 1, 0.3), b = random_block(3, 2, 0.3);
  auto s = InternalSolve::with_threshold(quorix_core::linalg::view(a), quorix_core::linalg::view(b), random_rect(3, 2, 3));
  ASSERT_TRUE(s);
  const auto bytes = *s->save_state();
  auto kind3 = bytes;
  // Byte 16 holds the kind, and 3 lies outside the kinds 0 to 2 produced above.
  kind3[16] = 3;
  auto longer = bytes;
  longer.push_back(0);
  // tiny keeps only the first 16 bytes and ends before the kind byte.
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1), tiny(bytes.begin(), bytes.begin() + 16);
  auto zero_n = bytes;
  // Clearing byte 0 or byte 8 alters the stored order or column count, and both states must be
  // refused.
  zero_n[0] = 0;
  auto zero_c = bytes;
  zero_c[8] = 0;
  for (const auto* bad : {&kind3, &longer, &shorter, &tiny, &zero_n, &zero_c})
    EXPECT_EQ(error_text(InternalSolve::from_state(*bad)), "invalid native derivative state");
  // state_size refuses an order of 0 and an order of 2^33.
  EXPECT_EQ(error_text(InternalSolve::state_size(0, 2)), "invalid native derivative state");
  EXPECT_EQ(error_text(InternalSolve::state_size(std::uint64_t{1} << 33, 2)), "invalid native derivative state");
}

}  // namespace
