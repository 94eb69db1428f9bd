/*
 * Checks the periodic transfer matrix built from an S matrix and the residual object returned with
 * it. Each test calls periodic, which yields a pair. The first member is the 2n-by-2n transfer
 * matrix. The second is a PeriodicResidual whose pushforward and pullback give the derivative and
 * its adjoint, and whose byte state can be saved and reloaded. The value is checked against a
 * closed form built from the four blocks, the derivatives against central differences and each
 * other, the state against pinned sizes, and results under one and eight threads bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/smatrix/periodic.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using periodic::periodic;
using periodic::PeriodicResidual;
using quorix_test::error_text;
using quorix_test::smatrix::combine;
using quorix_test::smatrix::invertible_smatrix;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_block;
using quorix_test::smatrix::random_smatrix;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();


// Closed form the transfer matrix must match: top block row [s0 s1], bottom row inv(s3)·[-s2·s0, I
// - s2·s1]. It inverts s3 directly, so it only suits the invertible S matrices the tests pass in.
Matrix reference(const SMatrix& s) {
  const Eigen::Index n = s[0].rows();
  const Matrix inv = s[3].inverse();
  Matrix t(2 * n, 2 * n);
  t << s[0], s[1], inv * (-s[2] * s[0]), inv * (Matrix::Identity(n, n) - s[2] * s[1]);
  return t;
}

// Real part of the Frobenius inner product sum(conj(a)·b), used for the output side of the adjoint
// test.
double re_pair(const Matrix& a, const Matrix& b) { return (a.conjugate().cwiseProduct(b)).sum().real(); }

TEST(PeriodicTransfer, MatchesTheClosedForm) {
  for (std::uint64_t n : {1, 2, 5}) {
    const SMatrix s = invertible_smatrix(n, 10 * n);
    auto t = periodic(s);
    ASSERT_TRUE(t) << error_text(t);
    const Matrix ref = reference(s);
    // The bound is relative, 1e-13 of the largest reference entry, so sizes with bigger entries
    // are not held to an absolute tolerance.
    EXPECT_LT((t->first - ref).cwiseAbs().maxCoeff(), 1e-13 * ref.cwiseAbs().maxCoeff()) << n;
  }
  // A transparent period gives the identity exactly.
  auto t = periodic(identity(3));
  ASSERT_TRUE(t);
  EXPECT_EQ((t->first - Matrix::Identity(6, 6)).cwiseAbs().maxCoeff(), 0.0);
}

TEST(PeriodicTransfer, FailuresCarryTheirMessages) {
  SMatrix singular = invertible_smatrix(2, 3);
  // Zeroing s[3] makes the block the closed form inverts singular, and this must surface as the
  // solver's message rather than as a NaN result.
  singular[3].setZero();
  EXPECT_EQ(error_text(periodic(singular)), "singular linear system");
  SMatrix nan = invertible_smatrix(2, 3);
  // A NaN in only the imaginary part of one entry is enough for the S matrix to be refused as
  // malformed.
  nan[1](0, 1) = cplx(0.0, kNan);
  EXPECT_EQ(error_text(periodic(nan)), "S matrices require four finite, equally sized nonempty square blocks");

  auto t = periodic(invertible_smatrix(2, 3));
  ASSERT_TRUE(t);
  const PeriodicResidual& r = t->second;
  // A size-3 tangent against a residual built at size 2 gets the tangent-specific message, whereas
  // a correctly sized tangent holding a NaN gets the general S matrix message.
  EXPECT_EQ(error_text(r.pushforward(random_smatrix(3, 1))), "invalid periodic transfer tangent");
  SMatrix bad_tangent = random_smatrix(2, 1);
  bad_tangent[2](1, 0) = kNan;
  EXPECT_EQ(error_text(r.pushforward(bad_tangent)),
            "S matrices require four finite, equally sized nonempty square blocks");
  Matrix wide = Matrix::Zero(4, 5);
  Matrix infinite = Matrix::Zero(4, 4);
  infinite(3, 2) = cplx(0.0, kInf);
  // Cotangents must be 4 by 4 here (2n for n = 2) and finite; a wide shape and an infinite
  // imaginary part share one message.
  EXPECT_EQ(error_text(r.pullback(wide)), "invalid periodic transfer cotangent");
  EXPECT_EQ(error_text(r.pullback(infinite)), "invalid periodic transfer cotangent");
}

TEST(PeriodicTransfer, DerivativesMatchDifferencesAndEachOther) {
  const SMatrix s = invertible_smatrix(3, 40);
  auto t = periodic(s);
  ASSERT_TRUE(t);
  const SMatrix ds = random_smatrix(3, 80, 1.0);
  auto dt = t->second.pushforward(ds);
  ASSERT_TRUE(dt);
  // With h = 1e-6 the central-difference truncation error is near h² and the rounding error near
  // 1e-10, both well inside the 1e-8 bound.
  const double h = 1e-6;
  auto plus = periodic(combine(s, 1.0, ds, h)), minus = periodic(combine(s, 1.0, ds, -h));
  const Matrix fd = (plus->first - minus->first) / (2 * h);
  EXPECT_LT((fd - *dt).cwiseAbs().maxCoeff(), 1e-8);

  const Matrix g = random_block(6, 90);
  auto gs = t->second.pullback(g);
  ASSERT_TRUE(gs);
  // Adjoint test: Re<g, dT> must equal the pairing of the pulled-back gradient with ds. The
  // tolerance is relative, with a small absolute floor for a near-zero product.
  EXPECT_NEAR(re_pair(g, *dt), pairing(*gs, ds), 1e-12 * std::abs(re_pair(g, *dt)) + 1e-13);
}

TEST(PeriodicTransfer, StateRoundTripAndCorruptions) {
  // Byte counts are pinned for n = 1 and n = 2; a zero dimension and one as large as 2^62 must
  // both be refused with the same message.
  EXPECT_EQ(*PeriodicResidual::state_size(1), 144u);
  EXPECT_EQ(*PeriodicResidual::state_size(2), 456u);
  EXPECT_EQ(error_text(PeriodicResidual::state_size(0)), "invalid native derivative state");
  EXPECT_EQ(error_text(PeriodicResidual::state_size(std::uint64_t{1} << 62)), "invalid native derivative state");
  auto t = periodic(invertible_smatrix(2, 7));
  ASSERT_TRUE(t);
  auto bytes = t->second.save_state();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 456u);
  auto back = PeriodicResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Reloading and saving again must reproduce the bytes exactly, and the reloaded residual must
  // give bit-identical derivatives.
  EXPECT_EQ(*back->save_state(), *bytes);
  const SMatrix ds = random_smatrix(2, 5);
  EXPECT_EQ((*back->pushforward(ds) - *t->second.pushforward(ds)).cwiseAbs().maxCoeff(), 0.0);
  const Matrix g = random_block(4, 6);
  EXPECT_EQ(quorix_test::smatrix::max_difference(*back->pullback(g), *t->second.pullback(g)), 0.0);

  auto longer = *bytes;
  longer.push_back(0);
  auto shorter = *bytes;
  shorter.pop_back();
  auto nan = *bytes;
  // Overwrites the eight bytes at offset 8 with a NaN double, which loading must notice. The
  // seven-byte buffer is far shorter than the 144 bytes of the smallest pinned state.
  std::memcpy(nan.data() + 8, &kNan, 8);
  for (const auto& b : {longer, shorter, nan, quorix_core::saved::Bytes(7, 0)}) {
    EXPECT_EQ(error_text(PeriodicResidual::from_state(b)), "invalid native derivative state");
  }
}

TEST(PeriodicTransfer, SameBitsWithOneAndEightThreads) {
  const SMatrix s = invertible_smatrix(300, 50), ds = random_smatrix(300, 60);
  const Matrix g = random_block(600, 70);
  // ThreadBudget lives only inside the lambda, so each run gets its own thread limit.
  auto run = [&](std::uint64_t threads) {
    quorix_test::ThreadBudget budget(threads);
    auto t = periodic(s);
    return std::tuple{t->first, *t->second.pushforward(ds), *t->second.pullback(g)};
  };
  const auto [t1, d1, g1] = run(1);
  const auto [t8, d8, g8] = run(8);
  // memcmp compares raw bytes, so even a flipped sign of zero counts as a difference; results must
  // not depend on how work is split among threads.
  EXPECT_EQ(std::memcmp(t1.data(), t8.data(), sizeof(cplx) * t1.size()), 0);
  EXPECT_EQ(std::memcmp(d1.data(), d8.data(), sizeof(cplx) * d1.size()), 0);
  EXPECT_TRUE(quorix_test::smatrix::same_bits(g1, g8));
}

}  // namespace
