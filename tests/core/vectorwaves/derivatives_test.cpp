/*
 * Checks the derivatives of single vector waves and of batched vector-wave residuals.
 * vector_wave_pushforward is compared against fourth-order central differences of vector_wave
 * along a complex tangent. vector_wave_pullback is then checked as its adjoint through the
 * identity vdot(g, J t) = vdot(J^H g, t). Further tests cover zero waves, the order of argument
 * checks, and cases where the value exists but the derivative is undefined. VectorWaveResidual is
 * checked for slot broadcasting, summed cotangents on shared slots, and agreement between its
 * batched plane-wave path and the single-element functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/vectorwaves/derivatives.hpp"
#include "core/vectorwaves/residual.hpp"
#include "test_support.hpp"

namespace vw = quorix_core::vectorwaves;
using cplx = std::complex<double>;
using quorix_test::error_text;
using vw::Arguments;
using vw::Vector3;

namespace {

// These are the two error texts that several tests compare exactly.
const char* kNonFinite = "non-finite vector wave or undefined derivative";
const char* kAxis = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";

// Holds the arguments of one vw::vector_wave call, so that value, push and pull all see identical
// inputs.
struct Case {
  std::uint8_t kind;
  bool singular;
  vw::Label label;
  Arguments a;
  bool helicity;
};

// Every kind, regular and singular, M, N and A, small regular arguments and
// cylindrical m = 0 among them.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (std::uint8_t kind : {0, 1, 2}) out.push_back({kind, false, {4, -2, 0}, {cplx(0.9, 0.2), 0.4, 0, 0, 0, 0}, false});
  out.push_back({2, false, {3, 0, 0}, {0.7, cplx(0.1, 0.05), 0, 0, 0, 0}, false});
  for (bool singular : {true, false}) {
    for (std::uint8_t pol : {0, 1}) {
      for (bool helicity : {false, true}) {
        out.push_back({3, singular, {3, 1, pol}, {cplx(2.3, 0.2), 0.8, -0.4, 0, 0, 0}, helicity});
        out.push_back({4, singular, {0, 2, pol}, {0.4, cplx(1.7, 0.1), 0.3, -0.6, cplx(1.3, 0.05), 0}, helicity});
        out.push_back({4, singular, {0, 0, pol}, {-0.3, cplx(1.1, 0.0), 0.3, 0.2, 1.4, 0}, helicity});
      }
    }
  }
  for (std::uint8_t pol : {0, 1}) {
    out.push_back({3, false, {1, 0, pol}, {cplx(0.3, 0.1), 0.6, 0.2, 0, 0, 0}, pol == 1});
    out.push_back({3, false, {4, -3, pol}, {cplx(0.2, 0.0), 1.1, 0.2, 0, 0, 0}, false});
    out.push_back({4, false, {0, -3, pol}, {0.2, cplx(0.3, 0.1), 0.5, 0.2, 1.2, 0}, pol == 0});
    for (bool helicity : {false, true}) {
      out.push_back({5, false, {0, 0, pol}, {cplx(0.3, 0.05), -0.6, 0.9, 0.4, -1.2, 0.7}, helicity});
    }
  }
  return out;
}

// Every one of the six slots is moved, including slots a kind does not use. Unused slots must then
// contribute nothing to either derivative.
const Arguments kTangent{cplx(0.3, -0.2), cplx(-0.5, 0.4), cplx(0.7, 0.1), cplx(0.2, 0.6), cplx(-0.4, -0.3),
                         cplx(0.1, 0.5)};

// A failed evaluation is recorded as a test failure and returns a zero vector, so the difference
// stencil can still finish.
Vector3 value(const Case& c, const Arguments& a) {
  auto r = vw::vector_wave(c.kind, c.singular, c.label, a, c.helicity);
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Vector3{};
}

// 4th-order central difference along the complex direction t.
Vector3 difference(const Case& c, const Arguments& t) {
  // The stencil (-f(2h) + 8 f(h) - 8 f(-h) + f(-2h)) / (12 h) has an error of order h^4, about
  // 1e-12 at h = 1e-3. That is well under the 1e-8 tolerance used below.
  const double h = 1e-3;
  auto at = [&](double s) {
    Arguments a = c.a;
    // The step s·h·t[j] is complex, so even slots holding real values are pushed off the real
    // axis. This matches a holomorphic pushforward.
    for (int j = 0; j < 6; ++j) a[j] += s * h * t[j];
    return value(c, a);
  };
  const Vector3 p2 = at(2), p1 = at(1), m1 = at(-1), m2 = at(-2);
  Vector3 out;
  for (int k = 0; k < 3; ++k) out[k] = (-p2[k] + 8.0 * p1[k] - 8.0 * m1[k] + m2[k]) / (12.0 * h);
  return out;
}

}  // namespace

TEST(VectorWaveDerivatives, PushforwardMatchesDifferencesAndPullbackIsItsAdjoint) {
  const Vector3 g{cplx(0.4, 0.3), cplx(-0.2, 0.9), cplx(0.6, -0.5)};
  for (const Case& c : cases()) {
    auto push = vw::vector_wave_pushforward(c.kind, c.singular, c.label, c.a, c.helicity, kTangent);
    ASSERT_TRUE(push) << error_text(push) << " kind " << int(c.kind);
    const Vector3 fd = difference(c, kTangent);
    // The scale is at least 1, so the tolerance becomes absolute when every field component is
    // small.
    double scale = 1.0;
    for (int k = 0; k < 3; ++k) scale = std::max(scale, std::abs(fd[k]));
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(std::abs((*push)[k] - fd[k]), 1e-8 * scale) << "kind " << int(c.kind) << " component " << k;
    }
    // vdot(g, J t) = vdot(J^H g, t)
    auto pull = vw::vector_wave_pullback(c.kind, c.singular, c.label, c.a, c.helicity, g);
    ASSERT_TRUE(pull) << error_text(pull);
    cplx lhs{}, rhs{};
    // lhs is Σ conj(g_k)(J t)_k and rhs is Σ conj((J^H g)_j) t_j. They agree only if the pullback
    // is the adjoint of the pushforward.
    for (int k = 0; k < 3; ++k) lhs += std::conj(g[k]) * (*push)[k];
    for (int j = 0; j < 6; ++j) rhs += std::conj((*pull)[j]) * kTangent[j];
    EXPECT_LT(std::abs(lhs - rhs), 1e-12 * std::max(1.0, std::abs(lhs))) << "kind " << int(c.kind);
    // unused slots get no cotangent
    const std::size_t used = c.kind <= 2 ? 2 : c.kind == 3 ? 3 : c.kind == 4 ? 5 : 6;
    for (std::size_t j = used; j < 6; ++j) EXPECT_EQ((*pull)[j], cplx(0));
  }
}

TEST(VectorWaveDerivatives, ZeroWavesAndShortcuts) {
  const Arguments a{cplx(1.3, 0), 0.4, 0.2, 0, 0, 0};
  const Vector3 g{1.0, 1.0, 1.0};
  // Both labels give a wave that is identically zero here. Push and pull must then return exact
  // zeros rather than small rounding values.
  for (const vw::Label label : {vw::Label{0, 0, 1}, vw::Label{2, 3, 1}}) {
    const auto p = vw::vector_wave_pushforward(3, true, label, a, false, kTangent);
    ASSERT_TRUE(p);
    for (const cplx& v : *p) EXPECT_EQ(v, cplx(0));
    const auto q = vw::vector_wave_pullback(3, true, label, a, false, g);
    ASSERT_TRUE(q);
    for (const cplx& v : *q) EXPECT_EQ(v, cplx(0));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* args = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";
  // With a zero tangent, the invalid label l = 129 is still reported, while a valid label with a
  // zero tangent succeeds.
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(3, true, {129, 0, 1}, a, false, Arguments{})), args);
  EXPECT_TRUE(vw::vector_wave_pushforward(3, true, {2, 0, 1}, a, false, Arguments{}));
  Arguments bad = kTangent;
  bad[4] = nan;
  // A non-finite tangent or cotangent is reported before the invalid label, so the input checks
  // run before the argument checks.
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(3, true, {129, 0, 1}, a, false, bad)),
            "vector-wave tangents must be finite");
  EXPECT_EQ(error_text(vw::vector_wave_pullback(3, true, {129, 0, 1}, a, false, {nan, 0, 0})),
            "vector-wave cotangent must be finite");
  // A zero cotangent does not skip label validation.
  EXPECT_EQ(error_text(vw::vector_wave_pullback(3, true, {129, 0, 1}, a, false, Vector3{})), args);
  Arguments unused = a;
  unused[5] = cplx(nan, 0);
  // A NaN in slot 5, which kind 3 does not use, still fails argument validation.
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(3, true, {2, 0, 1}, unused, false, kTangent)), args);
  EXPECT_EQ(error_text(vw::vector_wave_pullback(3, true, {2, 0, 1}, unused, false, g)), args);
}

TEST(VectorWaveDerivatives, UndefinedDerivatives) {
  const Vector3 g{1.0, 0.0, 0.0};
  // cylindrical N at k = kz: the value exists, the derivative of k_rho does not
  const Arguments kz_k{1.5, 0.7, 0.3, 0.4, 1.5, 0};
  EXPECT_TRUE(vw::vector_wave(4, true, {0, 2, 1}, kz_k, false));
  // This tangent moves only slot 1.
  const Arguments only_x{0, 1.0, 0, 0, 0, 0};
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(4, true, {0, 2, 1}, kz_k, false, only_x)), kNonFinite);
  EXPECT_EQ(error_text(vw::vector_wave_pullback(4, true, {0, 2, 1}, kz_k, false, g)), kNonFinite);
  const Arguments zero_k{1.5, 0.7, 0.3, 0.4, 0, 0};
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(4, true, {0, 2, 1}, zero_k, false, only_x)),
            "cylindrical N waves require nonzero k");
  // With polarization 0, the same zero-k arguments succeed and give slot 4 a zero cotangent.
  const auto m = vw::vector_wave_pullback(4, true, {0, 2, 0}, zero_k, false, g);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ((*m)[4], cplx(0));
  // plane wave on the axis: fails even when only the position moves
  const Arguments axis{0, 0, 1.2, 0.3, 0.1, 0.2};
  const Arguments position{0, 0, 0, 1.0, 0, 0};
  EXPECT_EQ(error_text(vw::vector_wave_pushforward(5, false, {0, 0, 1}, axis, true, position)), kAxis);
  EXPECT_EQ(error_text(vw::vector_wave_pullback(5, false, {0, 0, 1}, axis, true, g)), kAxis);
  // A zero tangent on the axis succeeds, because the failure comes only from a nonzero direction.
  EXPECT_TRUE(vw::vector_wave_pushforward(5, false, {0, 0, 1}, axis, true, Arguments{}));
}

TEST(VectorWaveResidual, BroadcastLengthsAndSharedSlots) {
  using Slots = vw::Slots;
  const char* lengths = "wave arrays must have equal lengths or scalar inputs";
  // The first two slots have the given lengths, and the other four are single scalars.
  const auto slots = [](std::size_t n0, std::size_t n1) {
    Slots s;
    s[0] = std::vector<cplx>(n0, cplx(0.7, 0.1));
    s[1] = std::vector<cplx>(n1, cplx(0.3, 0.0));
    for (int j = 2; j < 6; ++j) s[j] = {0.0};
    return s;
  };
  // The three labels and the slot of length 2 cannot be broadcast together. With both slots of
  // length 1, the size instead becomes 3, taken from the labels.
  EXPECT_EQ(error_text(vw::VectorWaveResidual::make(0, false, std::vector<vw::Label>(3, {2, 1, 0}), slots(1, 2), false)),
            lengths);
  auto r = vw::VectorWaveResidual::make(0, false, std::vector<vw::Label>(3, {2, 1, 0}), slots(1, 1), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  // A slot of length 0 makes the residual empty, even though one label and scalar slots are given.
  auto empty = vw::VectorWaveResidual::make(0, false, {{2, 1, 0}}, slots(0, 1), false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->values()->empty());
  auto g0 = empty->pullback({});
  ASSERT_TRUE(g0);
  // The empty slot gets an empty cotangent, while a scalar slot gets one zero entry.
  EXPECT_TRUE((*g0)[0].empty());
  EXPECT_EQ((*g0)[1], std::vector<cplx>{0.0});

  // per-element slot cotangents; a shared slot gets their sum
  Slots mixed = slots(1, 1);
  // Slot 1 has three entries and slot 0 one, so there are three elements and slot 0 is shared by
  // all of them.
  mixed[1] = {0.2, 0.5, 0.9};
  auto w = vw::VectorWaveResidual::make(1, false, {{3, 1, 0}}, mixed, false);
  ASSERT_TRUE(w);
  const std::vector<Vector3> g(3, Vector3{cplx(0.1, 0.2), 1.0, cplx(0, 1)});
  auto grads = w->pullback(g);
  ASSERT_TRUE(grads);
  cplx sum{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [label, a] = w->element(i);
    const auto one = vw::vector_wave_pullback(1, false, label, a, false, g[i]);
    sum += (*one)[0];
    // A per-element slot gets each element's own cotangent, while the shared slot 0 gets the sum
    // of all three.
    EXPECT_EQ((*grads)[1][i], (*one)[1]);
  }
  ASSERT_EQ((*grads)[0].size(), 1u);
  EXPECT_EQ((*grads)[0][0], sum);
  // A cotangent list of length 1 does not match the 3 outputs.
  EXPECT_EQ(error_text(w->pullback(std::vector<Vector3>(1))), "wave cotangent must be finite and match output");
  const std::vector<cplx> two(2, 1.0), one(1, 1.0);
  // A tangent of length 2 in slot 1 cannot broadcast to 3 elements.
  EXPECT_EQ(error_text(w->pushforward({one, two, one, one, one, one})),
            "wave tangents must be finite and broadcast to output");
}

TEST(VectorWaveResidual, SharedDirectionPlanePath) {
  // Slots 0 to 2 hold one scalar each, shared by all n elements, while slots 3 to 5 get n distinct
  // values. This setup takes the residual's shared-direction path.
  const auto plane = [](std::size_t n, cplx kx, cplx ky) {
    vw::Slots s{std::vector<cplx>{kx}, std::vector<cplx>{ky}, std::vector<cplx>{1.1}};
    for (int j = 3; j < 6; ++j) {
      for (std::size_t i = 0; i < n; ++i) s[j].push_back(0.1 * double(i) + 0.3 * j);
    }
    return vw::VectorWaveResidual::make(5, true, {{0, 0, 1}}, std::move(s), true);
  };
  // shared path (n = 2000) against the general path element by element
  auto shared = plane(2000, cplx(0.4, 0.02), -0.3);
  ASSERT_TRUE(shared);
  auto values = shared->values();
  ASSERT_TRUE(values);
  std::vector<cplx> t0{cplx(0.1, 0.2)}, t1{0.3}, t2{-0.2}, tx(2000, 0.5), ty(2000, -0.1), tz(1, 0.2);
  auto push = shared->pushforward({t0, t1, t2, tx, ty, tz});
  ASSERT_TRUE(push);
  std::vector<Vector3> g(2000, Vector3{cplx(0.3, 0.1), -0.2, cplx(0, 0.4)});
  auto pull = shared->pullback(g);
  ASSERT_TRUE(pull);
  // Every 97th element is compared against the single-element value, pushforward and pullback.
  for (std::size_t i = 0; i < 2000; i += 97) {
    const auto [label, a] = shared->element(i);
    const Vector3 v = *vw::vector_wave(5, true, label, a, true);
    // The scalar tangents t0 to t2 apply to every element, tx and ty give 0.5 and -0.1 per
    // element, and the length-1 tz broadcasts 0.2.
    const Vector3 p = *vw::vector_wave_pushforward(5, true, label, a, true, {t0[0], t1[0], t2[0], 0.5, -0.1, 0.2});
    const Arguments q = *vw::vector_wave_pullback(5, true, label, a, true, g[i]);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(std::abs((*values)[i][c] - v[c]), 1e-15);
      EXPECT_LT(std::abs((*push)[i][c] - p[c]), 1e-14);
    }
    // Only the per-element slot 3 cotangent is compared at each sampled element.
    EXPECT_LT(std::abs((*pull)[3][i] - q[3]), 1e-14);
  }
  // on the axis: zero wave-vector tangents and zero cotangents pass, others fail
  auto axis = plane(3, 0.0, 0.0);
  ASSERT_TRUE(axis);
  std::vector<cplx> zero{0.0}, moving(3, 1.0);
  // On the axis, where slots 0 and 1 are zero, moving only the per-element slots succeeds. A
  // nonzero tangent in slot 1 fails with the axis error.
  EXPECT_TRUE(axis->pushforward({zero, zero, zero, moving, moving, moving}));
  EXPECT_EQ(error_text(axis->pushforward({zero, std::vector<cplx>{1e-3}, zero, moving, moving, moving})), kAxis);
  // All-zero cotangents succeed on the axis, while a nonzero cotangent fails.
  EXPECT_TRUE(axis->pullback(std::vector<Vector3>(3)));
  EXPECT_EQ(error_text(axis->pullback(std::vector<Vector3>(3, Vector3{1.0, 0, 0}))), kAxis);
  // a NaN position: element 0 fails with the kernel's text, element 1 with the field's
  vw::Slots s{std::vector<cplx>{0.3}, std::vector<cplx>{0.2}, std::vector<cplx>{1.0}, {0.0, 0.1}, {0.0, 0.0},
              {0.0, 0.0}};
  // Only element 1 gets the NaN position. After the swap below, only element 0 has it.
  s[3][1] = std::numeric_limits<double>::quiet_NaN();
  auto nan1 = vw::VectorWaveResidual::make(5, true, {{0, 0, 1}}, s, false);
  EXPECT_EQ(error_text(nan1->values()), "field position must be finite");
  std::swap(s[3][0], s[3][1]);
  auto nan0 = vw::VectorWaveResidual::make(5, true, {{0, 0, 1}}, s, false);
  EXPECT_EQ(error_text(nan0->values()),
            "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1");
}
