/*
 * Tests array::from_array, which turns a square response r and four v-by-m channel arrays into a
 * scattering matrix, and its FromArrayResidual derivative object. Every input comes from a seeded
 * mt19937_64, so each run sees the same numbers. The tests compare the blocks with a closed form
 * and check each error message. They compare pushforward with central differences and pullback
 * with pushforward through a complex dot product. They also round-trip the saved state and require
 * identical bits with one and eight threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

#include "core/smatrix/array.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using array::Channels;
using array::from_array;
using array::FromArrayResidual;
using quorix_test::error_text;
using quorix_test::smatrix::max_difference;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kInvalid =
    "require a finite square response and four matching multipole-by-plane channel arrays";

// Fills the matrix in storage order, drawing the real part and then the imaginary part from U(-1,
// 1) and multiplying by scale. The same seed always gives the same matrix.
Matrix random_matrix(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = scale * cplx(u(gen), u(gen));
  return m;
}

// Uses seeds seed to seed + 3 so that the four channel arrays differ from one another but stay
// reproducible.
Channels random_channels(Eigen::Index v, Eigen::Index m, std::uint64_t seed) {
  return {random_matrix(v, m, seed), random_matrix(v, m, seed + 1), random_matrix(v, m, seed + 2),
          random_matrix(v, m, seed + 3)};
}

// Frobenius inner product sum conj(a) b, conjugate-linear in a; the dot-product test below pairs
// cotangents with tangents through it.
cplx complex_pair(const Matrix& a, const Matrix& b) { return (a.conjugate().cwiseProduct(b)).sum(); }

TEST(FromArray, MatchesTheClosedForm) {
  // v = m = 1: S = [[1 + b0 r a0, b0 r a1], [b1 r a0, 1 + b1 r a1]].
  const cplx r(0.3, -0.2), a0(1.1, 0.4), a1(-0.5, 0.7), b0(0.2, 0.9), b1(-1.3, 0.1);
  auto one = from_array(Matrix::Constant(1, 1, r), {Matrix::Constant(1, 1, a0), Matrix::Constant(1, 1, a1),
                                                    Matrix::Constant(1, 1, b0), Matrix::Constant(1, 1, b1)});
  ASSERT_TRUE(one) << error_text(one);
  const cplx expected[4] = {1.0 + b0 * r * a0, b0 * r * a1, b1 * r * a0, 1.0 + b1 * r * a1};
  for (int k = 0; k < 4; ++k) EXPECT_LT(std::abs(one->first[k](0, 0) - expected[k]), 1e-15) << k;

  // Block k uses c[2 + k / 2] on the left and c[k % 2] on the right: k = 0 gives c2^T r c0, 1
  // gives c2^T r c1, 2 gives c3^T r c0 and 3 gives c3^T r c1. Each block is m x m whatever v is,
  // and only the diagonal blocks 0 and 3 get the identity.
  for (auto [v, m] : {std::pair{3, 2}, std::pair{2, 5}, std::pair{4, 4}}) {
    const Matrix r = random_matrix(v, v, 7);
    const Channels c = random_channels(v, m, 8);
    auto s = from_array(r, c);
    ASSERT_TRUE(s);
    for (int k = 0; k < 4; ++k) {
      Matrix ref = c[2 + k / 2].transpose() * r * c[k % 2];
      if (k == 0 || k == 3) ref += Matrix::Identity(m, m);
      EXPECT_LT((s->first[k] - ref).cwiseAbs().maxCoeff(), 1e-14) << v << " " << m << " " << k;
    }
  }
  // With a zero response the product vanishes, so the result must equal the identity exactly, with
  // zero tolerance.
  auto clear = from_array(Matrix::Zero(3, 3), random_channels(3, 2, 1));
  ASSERT_TRUE(clear);
  EXPECT_EQ(max_difference(clear->first, identity(2)), 0.0);
}

TEST(FromArray, FailuresCarryTheirMessages) {
  // A 3 x 2 response is not square, so it fails even though the channels match its row count.
  EXPECT_EQ(error_text(from_array(random_matrix(3, 2, 1), random_channels(3, 2, 2))), kInvalid);
  Channels wide = random_channels(3, 2, 2);
  wide[2] = random_matrix(3, 3, 5);
  EXPECT_EQ(error_text(from_array(random_matrix(3, 3, 1), wide)), kInvalid);
  Channels nan = random_channels(3, 2, 2);
  nan[3](2, 1) = cplx(kNan, 0.0);
  EXPECT_EQ(error_text(from_array(random_matrix(3, 3, 1), nan)), kInvalid);
  // v = 0 gives matching but empty shapes, and these are still refused.
  EXPECT_EQ(error_text(from_array(Matrix::Zero(0, 0), random_channels(0, 2, 2))), kInvalid);
  // Inputs of order 1e200 are finite, but their products reach about 1e400 and overflow. The
  // failure must be reported as a non-finite output rather than as invalid input.
  Channels large = random_channels(2, 2, 2);
  large[2] *= 1e200;
  EXPECT_EQ(error_text(from_array(random_matrix(2, 2, 1, 1e200), large)), "non-finite array scattering matrix");

  auto s = from_array(random_matrix(3, 3, 1), random_channels(3, 2, 2));
  ASSERT_TRUE(s);
  const FromArrayResidual& res = s->second;
  // Tangents are checked against the stored shapes: a 3 x 3 channel tangent, a 2 x 2 response
  // tangent and a NaN entry all give the same tangent message.
  Channels bad = random_channels(3, 2, 4);
  bad[1] = random_matrix(3, 3, 4);
  EXPECT_EQ(error_text(res.pushforward(random_matrix(3, 3, 3), bad)), "invalid array scattering tangent");
  EXPECT_EQ(error_text(res.pushforward(random_matrix(2, 2, 3), random_channels(3, 2, 4))),
            "invalid array scattering tangent");
  bad = random_channels(3, 2, 4);
  bad[0](0, 0) = kNan;
  EXPECT_EQ(error_text(res.pushforward(random_matrix(3, 3, 3), bad)), "invalid array scattering tangent");
  // The cotangent must have m x m blocks (here m = 2). A 3 x 3 cotangent is a shape error, while a
  // correctly sized one holding a NaN fails the general S-matrix block check instead.
  EXPECT_EQ(error_text(res.pullback(quorix_test::smatrix::random_smatrix(3, 1))),
            "invalid array scattering cotangent shape");
  SMatrix g = quorix_test::smatrix::random_smatrix(2, 1);
  g[1](0, 1) = kNan;
  EXPECT_EQ(error_text(res.pullback(g)), "S matrices require four finite, equally sized nonempty square blocks");
}

TEST(FromArray, DerivativesMatchDifferencesAndEachOther) {
  const Matrix r = random_matrix(3, 3, 11);
  const Channels c = random_channels(3, 2, 12);
  auto s = from_array(r, c);
  ASSERT_TRUE(s);
  const Matrix dr = random_matrix(3, 3, 21);
  const Channels dc = random_channels(3, 2, 22);
  auto ds = s->second.pushforward(dr, dc);
  ASSERT_TRUE(ds);
  // Central differences with h = 1e-5 have O(h^2) error, about 1e-10, which is well under the 1e-9
  // bound.
  const double h = 1e-5;
  Channels cp, cm;
  for (int j = 0; j < 4; ++j) {
    cp[j] = c[j] + h * dc[j];
    cm[j] = c[j] - h * dc[j];
  }
  auto plus = from_array(r + h * dr, cp), minus = from_array(r - h * dr, cm);
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT(((plus->first[k] - minus->first[k]) / (2 * h) - (*ds)[k]).cwiseAbs().maxCoeff(), 1e-9) << k;
  }
  // Complex dot-product test: sum conj(G) dS = sum conj(xbar) dx.
  const SMatrix g = quorix_test::smatrix::random_smatrix(2, 31, 1.0);
  auto bar = s->second.pullback(g);
  ASSERT_TRUE(bar);
  // rhs starts with the response cotangent paired with dr and adds each channel pair, so the
  // equality checks the whole adjoint relation at once.
  cplx lhs = 0.0, rhs = complex_pair(bar->first, dr);
  for (int k = 0; k < 4; ++k) {
    lhs += complex_pair(g[k], (*ds)[k]);
    rhs += complex_pair(bar->second[k], dc[k]);
  }
  EXPECT_LT(std::abs(lhs - rhs), 1e-13 * std::abs(lhs));
  // Zero tangents: zero blocks, the identity does not enter.
  Channels zero{Matrix::Zero(3, 2), Matrix::Zero(3, 2), Matrix::Zero(3, 2), Matrix::Zero(3, 2)};
  auto none = s->second.pushforward(Matrix::Zero(3, 3), zero);
  for (int k = 0; k < 4; ++k) EXPECT_EQ((*none)[k].cwiseAbs().maxCoeff(), 0.0);
}

TEST(FromArray, StateRoundTripAndCorruptions) {
  // state_size depends only on (v, m). Zero sizes, and sizes whose byte count would be enormous (v
  // = 2^32 or m = 2^60), are refused.
  EXPECT_EQ(*FromArrayResidual::state_size(1, 1), 128u);
  EXPECT_EQ(*FromArrayResidual::state_size(2, 3), 656u);
  for (auto [v, m] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}, {std::uint64_t{1} << 32, 1},
                      {1, std::uint64_t{1} << 60}}) {
    EXPECT_EQ(error_text(FromArrayResidual::state_size(v, m)), "invalid native derivative state") << v << " " << m;
  }
  auto s = from_array(random_matrix(2, 2, 1), random_channels(2, 3, 2));
  ASSERT_TRUE(s);
  auto bytes = s->second.save_state();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 656u);
  auto back = FromArrayResidual::from_state(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), *bytes);

  // Three corruptions: one trailing byte, the last 8 bytes overwritten with +inf, and truncation
  // to 15 bytes.
  auto longer = *bytes;
  longer.push_back(0);
  auto infinite = *bytes;
  const double inf = std::numeric_limits<double>::infinity();
  std::memcpy(infinite.data() + bytes->size() - 8, &inf, 8);
  for (const auto& b : {longer, infinite, quorix_core::saved::Bytes(bytes->begin(), bytes->begin() + 15)}) {
    EXPECT_EQ(error_text(FromArrayResidual::from_state(b)), "invalid native derivative state");
  }
}

// Large shapes so that work can be split across threads. ThreadBudget lives inside the lambda, so
// each run sets its own count. The checks are bitwise: same_bits for the blocks and memcmp for the
// channel cotangents.
TEST(FromArray, SameBitsWithOneAndEightThreads) {
  const Matrix r = random_matrix(320, 320, 1), dr = random_matrix(320, 320, 2);
  const Channels c = random_channels(320, 260, 3), dc = random_channels(320, 260, 7);
  const SMatrix g = quorix_test::smatrix::random_smatrix(260, 11);
  auto run = [&](std::uint64_t threads) {
    quorix_test::ThreadBudget budget(threads);
    auto s = from_array(r, c);
    return std::tuple{s->first, *s->second.pushforward(dr, dc), s->second.pullback(g)->second};
  };
  const auto [s1, t1, g1] = run(1);
  const auto [s8, t8, g8] = run(8);
  EXPECT_TRUE(quorix_test::smatrix::same_bits(s1, s8));
  EXPECT_TRUE(quorix_test::smatrix::same_bits(t1, t8));
  for (int j = 0; j < 4; ++j) EXPECT_EQ(std::memcmp(g1[j].data(), g8[j].data(), sizeof(cplx) * g1[j].size()), 0);
}

}  // namespace
