/*
 * Checks the star product add, which composes a lower and an upper S matrix and returns the result
 * together with an AddResidual that later gives forward tangents, cotangents and a byte state. The
 * product is compared with a scalar closed form and a stored reference, with algebraic laws on
 * random and unitary inputs, with central differences, and with the same product computed on the
 * stack turned upside down through the fixed-size add_fixed. Other tests fix the order of the
 * error checks, the refusal of near-singular I - L01 U10, the saved-state layout, and bitwise
 * agreement across thread counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/smatrix/compose.hpp"
#include "smatrix/smatrix_support.hpp"
#include "smatrix/star_reference.inc"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using compose::add;
using compose::AddResidual;
using quorix_test::error_text;
using quorix_test::smatrix::combine;
using quorix_test::smatrix::joined;
using quorix_test::smatrix::max_difference;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_smatrix;

// Drops the residual and dereferences the result without a check, so it is only for inputs add
// accepts; the failure cases call add directly.
SMatrix star(const SMatrix& l, const SMatrix& u) { return add(l, u)->first; }

// The blocks of a random 2n x 2n unitary matrix.
Matrix random_unitary(Eigen::Index n2, std::uint64_t seed) {
  const Matrix q = quorix_test::smatrix::random_block(static_cast<std::uint64_t>(n2), seed);
  // Orthonormalises a random square matrix by QR; multiplying householderQ by the identity turns
  // the implicit Q into a dense n2 x n2 matrix.
  return Eigen::HouseholderQR<Matrix>(q).householderQ() * Matrix::Identity(n2, n2);
}

SMatrix split(const Matrix& m) {
  // The quarters are returned in the order 00, 01, 10, 11; for an odd order the middle row and
  // column would be dropped.
  const Eigen::Index n = m.rows() / 2;
  return {m.topLeftCorner(n, n), m.topRightCorner(n, n), m.bottomLeftCorner(n, n), m.bottomRightCorner(n, n)};
}

TEST(StarProduct, ScalarClosedFormAndReference) {
  const cplx l00(0.3, 0.1), l01(0.2, -0.4), l10(-0.5, 0.2), l11(0.7, 0.3);
  const cplx u00(0.1, 0.6), u01(-0.2, 0.2), u10(0.4, 0.4), u11(0.5, -0.1);
  auto one = [](cplx z) { return Matrix::Constant(1, 1, z); };
  const SMatrix s = star({one(l00), one(l01), one(l10), one(l11)}, {one(u00), one(u01), one(u10), one(u11)});
  // For 1 x 1 blocks the star product reduces to fractions over d, the scalar form of I - L01 U10.
  const cplx d = 1.0 - l01 * u10;
  const SMatrix expected{one(u00 * l00 / d), one(u01 + u00 * l01 * u11 / d), one(l10 + l11 * u10 * l00 / d),
                         one(l11 * u11 / d)};
  EXPECT_LT(max_difference(s, expected), 1e-15);

  SMatrix l, u, ref;
  for (int k = 0; k < 4; ++k) {
    // Each reference array holds one kStarOrder x kStarOrder block, read in Eigen's default
    // column-major order.
    l[k] = Eigen::Map<const Matrix>(kStarLower[k], kStarOrder, kStarOrder);
    u[k] = Eigen::Map<const Matrix>(kStarUpper[k], kStarOrder, kStarOrder);
    ref[k] = Eigen::Map<const Matrix>(kStarResult[k], kStarOrder, kStarOrder);
  }
  EXPECT_LT(max_difference(star(l, u), ref), 1e-14);
}

TEST(StarProduct, IdentityAssociativityUnitarityReciprocity) {
  const SMatrix a = random_smatrix(5, 1), b = random_smatrix(5, 11), c = random_smatrix(5, 21);
  // identity(n) is neutral on both sides: with l = identity the scalar form gives d = 1, S00 =
  // u00, S01 = u01, S10 = u10, S11 = u11.
  EXPECT_LT(max_difference(star(identity(5), a), a), 1e-15);
  EXPECT_LT(max_difference(star(a, identity(5)), a), 1e-15);
  // Associativity holds only to rounding, so this tolerance is wider than the one for the identity
  // checks.
  EXPECT_LT(max_difference(star(star(a, b), c), star(a, star(b, c))), 1e-13);

  const SMatrix p = split(random_unitary(10, 31)), q = split(random_unitary(10, 41));
  // The star product of two unitary 10 x 10 S matrices, joined back into one matrix, must stay
  // unitary.
  const Matrix pq = joined(star(p, q));
  EXPECT_LT((pq.adjoint() * pq - Matrix::Identity(10, 10)).cwiseAbs().maxCoeff(), 1e-13);

  // Reciprocal: [[S10, S11], [S00, S01]] symmetric.
  auto reciprocal = [](std::uint64_t seed) {
    const Matrix q = random_unitary(8, seed);
    // q q^T is both unitary and symmetric; swapping its block rows puts it in the arrangement that
    // the flip below undoes, so the product counts as reciprocal when the flipped result is
    // symmetric.
    const SMatrix w = split(q * q.transpose());
    return SMatrix{w[2], w[3], w[0], w[1]};
  };
  const SMatrix r = star(reciprocal(51), reciprocal(61));
  const SMatrix flipped{r[2], r[3], r[0], r[1]};
  const Matrix m = joined(flipped);
  EXPECT_LT((m - m.transpose()).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(StarProduct, FailuresInCheckingOrder) {
  const char* blocks = "S matrices require four finite, equally sized nonempty square blocks";
  SMatrix nan_u = random_smatrix(3, 1);
  nan_u[2](1, 1) = cplx(0.0, std::numeric_limits<double>::quiet_NaN());
  SMatrix empty_l{Matrix(0, 0), Matrix(0, 0), Matrix(0, 0), Matrix(0, 0)};
  // Identity blocks with l01 = 2 and u10 = 0.5 give d = 1 - 1 = 0 exactly, so the 1 x 1 solve must
  // fail.
  SMatrix pole = identity(1);
  pole[1](0, 0) = 2.0;
  SMatrix pole_u = identity(1);
  pole_u[2](0, 0) = 0.5;  // l01 u10 = 1
  SMatrix huge_l = random_smatrix(2, 3), huge_u = random_smatrix(2, 4);
  // Entries of 1e300 make L01 U10 overflow the double range, which the expected text shows is
  // reported as a singular system.
  huge_l[1].setConstant(1e300);
  huge_u[3].setConstant(1e300);
  struct Case {
    SMatrix l, u;
    const char* text;
  };
  // The empty lower matrix also differs in size from nan_u, yet the expected text is the block
  // error, so block validity is checked before the dimensions are compared.
  const Case cases[] = {
      {random_smatrix(2, 1), random_smatrix(3, 1), "S matrix dimensions must match"},
      {random_smatrix(3, 1), nan_u, blocks},
      {empty_l, nan_u, blocks},
      {pole, pole_u, "singular linear system"},
      {huge_l, huge_u, "singular linear system"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(add(c.l, c.u)), c.text);

  auto r = add(random_smatrix(3, 1), random_smatrix(3, 5));
  ASSERT_TRUE(r);
  // Tangent shapes are checked lower first, then upper; a NaN in a well-shaped tangent gives the
  // generic block error instead.
  EXPECT_EQ(error_text(r->second.pushforward(random_smatrix(4, 1), random_smatrix(3, 1))),
            "invalid lower S matrix tangent");
  EXPECT_EQ(error_text(r->second.pushforward(random_smatrix(3, 1), random_smatrix(2, 1))),
            "invalid upper S matrix tangent");
  EXPECT_EQ(error_text(r->second.pushforward(random_smatrix(3, 1), nan_u)), blocks);
  EXPECT_EQ(error_text(r->second.pullback(random_smatrix(2, 1))), "invalid S matrix cotangent shape");
}

TEST(StarProduct, DerivativesMatchDifferencesAndPullbackIsAdjoint) {
  const SMatrix l = random_smatrix(4, 100), u = random_smatrix(4, 200);
  auto r = add(l, u);
  ASSERT_TRUE(r);
  const AddResidual& res = r->second;
  // Complex directions: the stacked blocks are holomorphic in the inputs.
  SMatrix dl = random_smatrix(4, 300, 1.0), du = random_smatrix(4, 400, 1.0);
  // Scaling dl by 0 keeps its shape, giving a zero tangent of the right size for the linearity
  // check.
  const SMatrix zero = combine(dl, 0.0, dl, 0.0);
  auto ds = res.pushforward(dl, du);
  ASSERT_TRUE(ds);
  const double h = 1e-6;
  // Central difference with h = 1e-6: truncation error is of order h^2 = 1e-12 and rounding about
  // 1e-10, well inside 1e-8.
  const SMatrix fd = combine(star(combine(l, 1.0, dl, h), combine(u, 1.0, du, h)), 0.5 / h,
                             star(combine(l, 1.0, dl, -h), combine(u, 1.0, du, -h)), -0.5 / h);
  EXPECT_LT(max_difference(*ds, fd), 1e-8);
  // The derivative is linear in (dl, du), so pushing each tangent alone and adding must reproduce
  // the joint push.
  const SMatrix sum = combine(*res.pushforward(dl, zero), 1.0, *res.pushforward(zero, du), 1.0);
  EXPECT_LT(max_difference(sum, *ds), 1e-14);

  const SMatrix c = random_smatrix(4, 500, 1.0);
  auto g = res.pullback(c);
  ASSERT_TRUE(g);
  // The pullback is the adjoint of the pushforward: pairing its two gradients with dl and du must
  // equal pairing c with the pushed tangent.
  EXPECT_NEAR(pairing(g->first, dl) + pairing(g->second, du), pairing(c, *ds), 1e-12);
}

TEST(StarProduct, StateRoundTripsAndRejectsMalformedBytes) {
  auto r = add(random_smatrix(2, 7), random_smatrix(2, 8));
  ASSERT_TRUE(r);
  const auto bytes = *r->second.save_state();
  // For order 2 the state is 649 bytes, and state_size predicts that size from the order alone.
  ASSERT_EQ(bytes.size(), 649u);
  ASSERT_EQ(*AddResidual::state_size(2), 649u);
  auto back = AddResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), bytes);
  const SMatrix dl = random_smatrix(2, 9), du = random_smatrix(2, 10), c = random_smatrix(2, 11);
  // The restored residual must give bit-identical results, not merely close ones.
  EXPECT_TRUE(quorix_test::smatrix::same_bits(*back->pushforward(dl, du), *r->second.pushforward(dl, du)));
  EXPECT_TRUE(quorix_test::smatrix::same_bits(back->pullback(c)->first, r->second.pullback(c)->first));

  auto longer = bytes;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  auto zero_n = bytes;
  // Zeroing the first byte must be rejected although the length is unchanged.
  zero_n[0] = 0;
  // The embedded solve claims 3 columns instead of 4 (and its kind byte stays).
  const std::size_t solve_at = 8 + 96 * 4;
  // solve_at is the offset of the embedded solve record; each of the two single-byte edits alone
  // must make from_state fail.
  auto columns = bytes;
  columns[solve_at + 8] = 3;
  auto kind = bytes;
  kind[solve_at + 16] = 7;
  for (const auto* bad : {&longer, &shorter, &zero_n, &columns, &kind})
    EXPECT_EQ(error_text(AddResidual::from_state(*bad)), "invalid native derivative state");
  // An order of 2^63 would overflow the size computation, which state_size reports as an invalid
  // state.
  EXPECT_EQ(error_text(AddResidual::state_size(std::uint64_t{1} << 63)), "invalid native derivative state");
}

// Converts each dynamic block to the fixed-size compose::Block2 that add_fixed takes; callers pass
// 2 x 2 blocks.
compose::SMatrix2 fixed(const SMatrix& s) {
  return {compose::Block2(s[0]), compose::Block2(s[1]), compose::Block2(s[2]), compose::Block2(s[3])};
}

double max_difference2(const compose::SMatrix2& a, const compose::SMatrix2& b) {
  double m = 0.0;
  for (int k = 0; k < 4; ++k) m = std::fmax(m, (a[k] - b[k]).cwiseAbs().maxCoeff());
  return m;
}

// The stack turned upside down (blocks 00 <-> 11, 01 <-> 10): F(L * U) =
// F(U) * F(L), with the elimination from the other side.
compose::SMatrix2 upside_down(const compose::SMatrix2& s) { return {s[3], s[2], s[1], s[0]}; }

// Computes L * U by composing the upside-down matrices in swapped order and turning the result
// back, so the elimination runs from the other face; rec is a scratch record and the result is
// dereferenced unchecked.
compose::SMatrix2 turned(const compose::SMatrix2& l, const compose::SMatrix2& u) {
  compose::AddRecord2 rec;
  return upside_down(*compose::add_fixed(upside_down(u), upside_down(l), rec));
}

TEST(StarProduct, EitherSideOfTheStack) {
  // Away from poles the two orders agree to rounding.
  for (std::uint64_t seed : {1, 7, 13}) {
    for (double scale : {0.5, 2.0}) {
      const compose::SMatrix2 l = fixed(random_smatrix(2, seed, scale)), u = fixed(random_smatrix(2, seed + 3, scale));
      compose::AddRecord2 rec;
      const auto s = compose::add_fixed(l, u, rec);
      ASSERT_TRUE(s);
      // The tolerance grows as scale^3 because composed entries such as u00 l01 u11 / d carry
      // three factors of the input blocks.
      EXPECT_LT(max_difference2(*s, turned(l, u)), 1e-14 * scale * scale * scale);
    }
  }
  // A layer between two faces with admittances a | b | a, a + b = delta (a
  // surface mode of each face): scalar Fresnel coefficients of order
  // 1/delta, phase f through the layer. With the fractions cleared,
  // S00 = S11 = 4 f a b / D, D = (a + b)^2 - f^2 (b - a)^2: the product
  // keeps S00 and loses S11, the one of the stack upside down the reverse.
  const double delta = 1e-6, a = 1.0, b = -1.0 + delta, f = 0.5;
  // With a = 1 and b = -1 + 1e-6, a + b = 1e-6, so every coefficient is about 1e6, while D is
  // about -1 and the exact S00 = 4 f a b / D is about 2; the large terms must cancel to give it.
  const cplx r_below = (a - b) / (a + b), r_inside = (b - a) / (a + b), t_up = 2 * a / (a + b), t_down = 2 * b / (a + b);
  auto diagonal = [](cplx z) { return compose::Block2(compose::Block2::Identity() * z); };
  const compose::SMatrix2 lower{diagonal(f * t_up), diagonal(f * f * r_inside), diagonal(r_below), diagonal(f * t_down)};
  const compose::SMatrix2 upper{diagonal(t_down), diagonal(r_below), diagonal(r_inside), diagonal(t_up)};
  const double d = (a + b) * (a + b) - f * f * (b - a) * (b - a);
  const cplx exact = 4 * f * a * b / d;
  compose::AddRecord2 rec;
  const auto s = compose::add_fixed(lower, upper, rec);
  ASSERT_TRUE(s);
  const compose::SMatrix2 m = turned(lower, upper);
  EXPECT_LT(std::abs((*s)[0](0, 0) - exact), 1e-14);
  EXPECT_LT(std::abs(m[3](0, 0) - exact), 1e-14);
  // The other diagonal entry in each order must miss the exact value by more than 1e-7, pinning
  // which corner each elimination order loses.
  EXPECT_GT(std::abs((*s)[3](0, 0) - exact), 1e-7);
  EXPECT_GT(std::abs(m[0](0, 0) - exact), 1e-7);
}

// M = I - L01 U10 singular to the rounding of its terms: L01 U10 = I up to
// rounding (a grazing medium between the two faces) is refused by both
// products, whatever the last bit; a relative distance of 1e-12 or 1e-9 from
// it is computed. The wide scales make the LU equilibrate M.
TEST(StarProduct, OperatorSingularToRoundingIsRefused) {
  const double c = std::cos(0.3), s = std::sin(0.3);
  struct Case {
    double x;       // L01 = x Q D, U10 = D^-1 Q^T / x ...
    double shrink;  // ... times shrink
    double scale;  // D = diag(1, scale)
    bool refused;
  };
  const std::vector<Case> cases{{49.0, 1.0, 1.0, true},        {49.0, 1.0 - 1e-12, 1.0, false},
                                {1.0, 1.0, 1.0, true},         {1.0, 1.0 - 1e-9, 1.0, false},
                                {3.0, 1.0, 0x1p300, true},     {3.0, 1.0 - 1e-9, 0x1p300, false}};
  for (const Case& k : cases) {
    for (Eigen::Index n : {1, 2}) {
      Matrix q = Matrix::Identity(n, n), d = Matrix::Identity(n, n);
      if (n == 2) {
        // A rotation by 0.3 with D = diag(1, 2^300) spreads the entries of L01 and U10 over very
        // different magnitudes while their product stays near shrink I.
        q << c, -s, s, c;
        d(1, 1) = k.scale;
      }
      SMatrix l = random_smatrix(static_cast<std::uint64_t>(n), 3), u = random_smatrix(static_cast<std::uint64_t>(n), 5);
      l[1] = k.x * q * d;
      u[2] = d.inverse() * q.transpose() * (k.shrink / k.x);
      const auto general = add(l, u);
      compose::AddRecord2 rec;
      const auto small = compose::add_fixed(fixed(l), fixed(u), rec);
      // The fixed-size product is compared only for n = 2, both when refused and when computed.
      if (k.refused) {
        EXPECT_EQ(error_text(general), "singular linear system") << k.x << " " << n;
        if (n == 2) {
          EXPECT_EQ(error_text(small), "singular linear system") << k.x;
        }
        continue;
      }
      ASSERT_TRUE(general) << k.x << " " << k.shrink << " " << n;
      if (n != 2) continue;
      ASSERT_TRUE(small) << k.x << " " << k.shrink;
      double size = 0.0;
      for (const Matrix& b : general->first) size = std::fmax(size, b.cwiseAbs().maxCoeff());
      EXPECT_LT(max_difference2(*small, fixed(general->first)), 1e-12 * size);
    }
  }
}

TEST(StarProduct, SameBitsWithOneAndEightThreads) {
  const SMatrix l = random_smatrix(600, 1, 0.03), u = random_smatrix(600, 5, 0.03);
  const SMatrix dl = random_smatrix(600, 9, 0.03), c = random_smatrix(600, 13);
  // With blocks of order 600, the product, a pushforward and a pullback gradient computed under
  // one and eight threads must agree bit for bit.
  auto run = [&](std::uint64_t threads) {
    quorix_test::ThreadBudget budget(threads);
    auto r = add(l, u);
    return std::tuple{r->first, *r->second.pushforward(dl, dl), r->second.pullback(c)->second};
  };
  const auto [s1, t1, g1] = run(1);
  const auto [s8, t8, g8] = run(8);
  EXPECT_TRUE(quorix_test::smatrix::same_bits(s1, s8));
  EXPECT_TRUE(quorix_test::smatrix::same_bits(t1, t8));
  EXPECT_TRUE(quorix_test::smatrix::same_bits(g1, g8));
}

}  // namespace
