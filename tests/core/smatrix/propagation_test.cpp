/*
 * Checks the propagation of a set of modes over a displacement, which returns an S-matrix paired
 * with a residual whose pushforward and pullback give its derivatives and whose save_state and
 * from_state serialize it. Stacking two propagations must match a single one over the summed
 * displacement, and each kind of invalid input must report its own message. Derivatives must agree
 * with central differences, and the pullback must be the adjoint of the pushforward. Saved state
 * must round-trip bit for bit, while altered bytes are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/smatrix/compose.hpp"
#include "core/smatrix/propagation.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using interface::Displacement;
using interface::propagation;
using interface::PropagationResidual;
using interface::WaveVector;
using quorix_test::error_text;
using quorix_test::smatrix::max_difference;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_smatrix;

// Three modes given as wavevector triples whose last component is the z part: the second has a
// purely imaginary z part, so it decays along z, and the third is complex throughout.
const std::vector<WaveVector> kModes = {
    {cplx(0.3, 0.0), cplx(-0.2, 0.0), cplx(1.1, 0.0)},
    {cplx(1.4, 0.0), cplx(0.5, 0.0), cplx(0.0, 0.7)},  // evanescent
    {cplx(0.2, 0.1), cplx(0.0, -0.05), cplx(0.9, 0.2)},
};

TEST(Propagation, PhasesCompose) {
  // r1 + r2 = r12 component by component (0.4 − 0.1 = 0.3, −0.3 + 0.7 = 0.4, 1.2 + 0.5 = 1.7), so
  // stacking the first two propagations must reproduce the third.
  const Displacement r1{0.4, -0.3, 1.2}, r2{-0.1, 0.7, 0.5}, r12{0.3, 0.4, 1.7};
  auto a = propagation(kModes, r1), b = propagation(kModes, r2), ab = propagation(kModes, r12);
  ASSERT_TRUE(a && b && ab);
  auto stacked = compose::add(a->first, b->first);
  ASSERT_TRUE(stacked);
  EXPECT_LT(max_difference(stacked->first, ab->first), 1e-15);
  // Zero displacement: identity; purely transverse displacement: d = 1 / p.
  auto zero = propagation(kModes, {0.0, 0.0, 0.0});
  EXPECT_EQ(max_difference(zero->first, identity(3)), 0.0);
  auto flat = propagation(kModes, {0.8, -1.3, 0.0});
  // Entry (i, i) of block 3 times entry (i, i) of block 0 is d·p, which must equal 1 for every
  // mode when z = 0.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::abs(flat->first[3](i, i) * flat->first[0](i, i) - 1.0), 0.0, 1e-15);
  // kz = 0.7 i over z = 1.2: |p| = |d| = exp(-0.84).
  EXPECT_NEAR(std::abs(a->first[0](1, 1)), std::exp(-0.84), 1e-15);
  EXPECT_NEAR(std::abs(a->first[3](1, 1)), std::exp(-0.84), 1e-15);
}

TEST(Propagation, FailuresCarryTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<WaveVector> growing = {{cplx(0.0), cplx(0.0), cplx(0.0, -2.0)}};
  // A z part of −2i over z = 1000 gives a factor exp(2000), beyond double range, so the call fails
  // instead of returning an infinity.
  EXPECT_EQ(error_text(propagation(growing, {0.0, 0.0, 1000.0})), "non-finite propagation phase");
  const char* invalid = "propagation requires finite nonempty wavevectors and displacement";
  EXPECT_EQ(error_text(propagation({}, {0.0, 0.0, 0.0})), invalid);
  auto bad = kModes;
  bad[2][2] = cplx(0.9, nan);
  EXPECT_EQ(error_text(propagation(bad, {0.0, 0.0, 1.0})), invalid);
  EXPECT_EQ(error_text(propagation(kModes, {0.0, nan, 1.0})), invalid);

  auto p = propagation(kModes, {0.4, -0.3, 1.2});
  ASSERT_TRUE(p);
  const PropagationResidual& res = p->second;
  // Two tangent wavevectors against three modes is a length mismatch.
  EXPECT_EQ(error_text(res.pushforward({kModes[0], kModes[1]}, {0, 0, 0})),
            "propagation tangents must be finite and match inputs");
  EXPECT_EQ(error_text(res.pushforward(kModes, {0, 0, nan})), "propagation tangents must be finite and match inputs");
  SMatrix c = random_smatrix(3, 5);
  c[1](0, 1) = cplx(nan, 0.0);
  // The NaN entry is caught by the general S-matrix validation before any propagation-specific
  // check.
  EXPECT_EQ(error_text(res.pullback(c)), "S matrices require four finite, equally sized nonempty square blocks");
  // A well-formed order-2 cotangent against three modes fails only the shape check.
  EXPECT_EQ(error_text(res.pullback(random_smatrix(2, 5))), "propagation cotangent shape mismatch");
  // Only the two diagonals are read.
  SMatrix off = random_smatrix(3, 9);
  for (int k : {0, 3}) off[k].diagonal().setZero();
  auto g = res.pullback(off);
  ASSERT_TRUE(g);
  for (const WaveVector& v : g->first)
    for (const cplx& z : v) EXPECT_EQ(z, cplx(0.0));
  for (double x : g->second) EXPECT_EQ(x, 0.0);
}

TEST(Propagation, DerivativesMatchDifferencesAndPullbackIsAdjoint) {
  const Displacement r{0.4, -0.3, 1.2};
  auto p = propagation(kModes, r);
  ASSERT_TRUE(p);
  const std::vector<WaveVector> dk = {{cplx(0.1, 0.2), cplx(-0.3, 0.1), cplx(0.2, -0.4)},
                                      {cplx(0.5, 0.0), cplx(0.0, 0.3), cplx(-0.1, 0.1)},
                                      {cplx(0.0, -0.2), cplx(0.4, 0.2), cplx(0.3, 0.3)}};
  const Displacement dr{0.3, -0.7, 0.2};
  auto ds = p->second.pushforward(dk, dr);
  ASSERT_TRUE(ds);
  // Central differences along (dk, dr) with h = 1e-6 have O(h²) truncation error, far below the
  // 1e-8 tolerance.
  const double h = 1e-6;
  auto shifted = [&](double t) {
    auto k = kModes;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) k[i][j] += t * dk[i][j];
    return propagation(k, {r[0] + t * dr[0], r[1] + t * dr[1], r[2] + t * dr[2]})->first;
  };
  const SMatrix fd = quorix_test::smatrix::combine(shifted(h), 0.5 / h, shifted(-h), -0.5 / h);
  EXPECT_LT(max_difference(*ds, fd), 1e-8);

  const SMatrix c = random_smatrix(3, 21);
  auto g = p->second.pullback(c);
  ASSERT_TRUE(g);
  // Sums Re⟨g, dk⟩ over the complex wavevector entries plus the real displacement terms; the
  // result must equal Re⟨c, ds⟩ as computed by pairing.
  double lhs = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) lhs += std::real(std::conj(g->first[i][j]) * dk[i][j]);
    lhs += g->second[i] * dr[i];
  }
  EXPECT_NEAR(lhs, pairing(c, *ds), 1e-13);
}

TEST(Propagation, StateRoundTripsAndRejectsMalformedBytes) {
  auto p = propagation(kModes, {0.4, -0.3, 1.2});
  ASSERT_TRUE(p);
  auto bytes = p->second.save_state();
  ASSERT_TRUE(bytes);
  // 80 bytes for each of the three modes plus 32 further bytes.
  ASSERT_EQ(bytes->size(), 80u * 3 + 32);
  auto back = PropagationResidual::from_state(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), *bytes);
  const SMatrix c = random_smatrix(3, 4);
  // The reloaded residual must give bitwise the same gradient as the original.
  EXPECT_EQ(back->pullback(c)->first, p->second.pullback(c)->first);

  auto longer = *bytes;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(bytes->begin(), bytes->end() - 1);
  auto zero_n = *bytes;
  zero_n[0] = 0;
  auto nan_phase = *bytes;
  nan_phase[bytes->size() - 1] = 0x7f;
  nan_phase[bytes->size() - 2] = 0xf8;
  // One extra byte, one missing byte, a cleared first byte, or the last two bytes overwritten must
  // each fail with the same message.
  for (const auto* bad : {&longer, &shorter, &zero_n, &nan_phase})
    EXPECT_EQ(error_text(PropagationResidual::from_state(*bad)), "invalid native derivative state");
}

}  // namespace
