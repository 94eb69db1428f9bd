/*
 * Tests interface, which builds the S matrix with 2 x 2 blocks between two media, together with an
 * InterfaceResidual for derivatives. Its inputs are four wavenumbers, two impedances, a transverse
 * vector q and a normal axis. Values are checked against interface::fresnel and against a direct
 * solve of the matrices from port_boundary. Flux conservation is checked on lossless chiral media,
 * and derivatives against central differences and the adjoint pairing. At exact thresholds
 * interface must return values but refuse derivatives, and the saved state must round-trip and
 * reject altered bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/smatrix/fresnel.hpp"
#include "core/smatrix/interface.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using interface::InterfaceResidual;
using quorix_test::error_text;
using quorix_test::smatrix::joined;
using quorix_test::smatrix::max_difference;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_smatrix;

using Ks = std::array<cplx, 4>;
using Zs = std::array<cplx, 2>;
using Q = std::array<double, 2>;

// Returns the axial wavenumber for k at the transverse components q[0] and q[1].
cplx axial(cplx k, Q q) { return quorix_test::smatrix::axial(k, q[0], q[1]); }

// The two wavenumbers in each medium differ, and both impedances are real.
const Ks kChiral{cplx(1.0), cplx(1.2), cplx(1.5), cplx(1.7)};
const Zs kLossless{cplx(1.0), cplx(0.8)};

// Flux-scaled 4 x 4 matrix: a unit mode carries kz / (2 k Z).
Matrix flux_scaled(const SMatrix& s, const Ks& ks, const Zs& zs, Q q) {
  std::array<std::array<double, 2>, 2> root_flux;
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) root_flux[i][p] = std::sqrt(std::real(axial(ks[2 * i + p], q) / (ks[2 * i + p] * zs[i])));
  return quorix_test::smatrix::flux_scaled(s, root_flux);
}

TEST(Interface, AgreesWithFresnelAndConservesFlux) {
  const Ks absorbing{cplx(1.0, 0.0), cplx(1.2, 0.1), cplx(1.5, 0.2), cplx(1.7, 0.0)};
  const Zs zs{cplx(1.0, 0.05), cplx(0.8, -0.1)};
  // The transverse vectors include normal incidence q = (0, 0) and mixed signs of the components.
  for (const Q q : {Q{0.6, 0.0}, Q{0.3, -0.5}, Q{-0.2, 0.9}, Q{0.0, 0.0}}) {
    auto s = interface::interface(absorbing, zs, q, 2, false);
    ASSERT_TRUE(s);
    interface::Pairs ks{{{absorbing[0], absorbing[1]}, {absorbing[2], absorbing[3]}}}, kzs;
    for (int i = 0; i < 2; ++i)
      for (int p = 0; p < 2; ++p) kzs[i][p] = axial(ks[i][p], q);
    // fresnel receives kz values computed separately by axial, so the comparison also checks
    // interface's own axial roots.
    auto f = interface::fresnel(ks, kzs, zs);
    ASSERT_TRUE(f);
    EXPECT_LT(max_difference(s->first, f->first), 1e-14) << q[0] << " " << q[1];
  }
  // Lossless chiral media, propagating channels: unitary for every normal axis,
  // and |S| does not depend on the axis.
  const Q q{0.5, 0.3};
  // z is the z-normal result that |S| for every axis is compared against.
  auto z = interface::interface(kChiral, kLossless, q, 2, false);
  ASSERT_TRUE(z);
  for (std::uint64_t axis : {0, 1, 2}) {
    auto s = interface::interface(kChiral, kLossless, q, axis, false);
    ASSERT_TRUE(s);
    const Matrix u = flux_scaled(s->first, kChiral, kLossless, q);
    EXPECT_LT((u.adjoint() * u - Matrix::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-14) << axis;
    EXPECT_LT((joined(s->first).cwiseAbs() - joined(z->first).cwiseAbs()).cwiseAbs().maxCoeff(), 1e-14) << axis;
  }
}

// Achiral media on both sides take the parity-split solve: S against the
// helicity Fresnel coefficients and the kept A^-1 against the port matrices,
// at normal, oblique and grazing incidence (and one medium at its threshold),
// lossless and absorbing, for every normal axis.
TEST(Interface, AchiralPairsAgreeWithFresnelAndKeepTheInverse) {
  using quorix_core::numerics::jet::Jet;
  struct Case {
    cplx k0, k1, z0, z1;
    Q q;
  };
  // graze lies a factor 1e-9 below 1.5, so the medium with k = 1.5 has kz just above zero.
  const double graze = 1.5 * (1.0 - 1e-9);
  const Case cases[] = {
      {1.0, 1.5, 1.0, 1.0 / 1.5, {0.0, 0.0}},
      {1.0, 1.5, 1.0, 1.0 / 1.5, {0.4, -0.5}},
      {1.0, 1.5, 1.0, 1.0 / 1.5, {1e-200, -1e-200}},  // |q|^2 underflows: the frame still follows q
      {1.5, 1.0, 1.0 / 1.5, 1.0, {0.0, 1.2}},  // total internal reflection
      {1.5, 1.0, 1.0 / 1.5, 1.0, {graze, 0.0}},
      {1.5, 1.0, 1.0 / 1.5, 1.0, {1.0, 0.0}},  // upper medium at its threshold
      {cplx(2.5, 0.4), cplx(1.46, 0.0), 1.0 / cplx(2.5, 0.4), 1.0 / 1.46, {0.9, 0.3}},
      {cplx(1.2, 0.1), cplx(2.0, 0.3), cplx(0.9, 0.05), cplx(1.1, -0.1), {-0.3, 1.1}},
      {cplx(1.2, 0.1), cplx(2.0, 0.3), cplx(0.9, 0.05), cplx(1.1, -0.1), {0.0, 0.0}},
  };
  for (const Case& c : cases)
    for (std::uint64_t axis : {0, 1, 2}) {
      const Ks ks{c.k0, c.k0, c.k1, c.k1};
      const Zs zs{c.z0, c.z1};
      auto s = interface::interface(ks, zs, c.q, axis, false);
      ASSERT_TRUE(s);
      interface::Pairs pairs{{{c.k0, c.k0}, {c.k1, c.k1}}}, kzs;
      for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 2; ++p) kzs[i][p] = axial(pairs[i][p], c.q);
      auto f = interface::fresnel(pairs, kzs, zs);
      ASSERT_TRUE(f);
      // The entrywise Fresnel comparison is made only for the z normal. Every axis is then checked
      // through the port-matrix solve below.
      if (axis == 2) { EXPECT_LT(max_difference(s->first, f->first), 1e-14) << c.q[0] << " " << c.q[1]; }

      // Jet<0> carries values only, so port_boundary here just returns the 4 x 4 port matrices.
      const std::array<Jet<0>, 2> qj{Jet<0>::constant(c.q[0]), Jet<0>::constant(c.q[1])};
      auto p0 = interface::port_boundary<0>({Jet<0>::constant(c.k0), Jet<0>::constant(c.k0)}, qj, axis,
                                            Jet<0>::constant(c.z0));
      auto p1 = interface::port_boundary<0>({Jet<0>::constant(c.k1), Jet<0>::constant(c.k1)}, qj, axis,
                                            Jet<0>::constant(c.z1));
      ASSERT_TRUE(p0 && p1);
      Matrix a(4, 4), b(4, 4), inv(4, 4);
      for (int col = 0; col < 4; ++col)
        for (int r = 0; r < 4; ++r) {
          // Index r + 4 col reads the port matrices column by column. a puts medium 1's columns
          // first and medium 0's negated, and b does the reverse, so that a S = b.
          a(r, col) = col < 2 ? (*p1)[r + 4 * col].value : -(*p0)[r + 4 * col].value;
          b(r, col) = col < 2 ? (*p0)[r + 4 * col].value : -(*p1)[r + 4 * col].value;
          inv(r, col) = s->second.inverse[r + 4 * col];
        }
      // The residual's stored inverse must undo a, and a^-1 b must equal the joined S matrix.
      EXPECT_LT((inv * a - Matrix::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-14) << c.q[0] << " " << axis;
      const Matrix solved = a.partialPivLu().solve(b);
      EXPECT_LT((joined(s->first) - solved).cwiseAbs().maxCoeff(), 1e-14) << c.q[0] << " " << c.q[1] << " " << axis;
    }
}

TEST(Interface, IdenticalMediaThresholdsAndInputErrors) {
  const Ks same{cplx(1.3, 0.1), cplx(1.1, 0.0), cplx(1.3, 0.1), cplx(1.1, 0.0)};
  auto s = interface::interface(same, {cplx(0.9), cplx(0.9)}, {0.4, 0.2}, 0, false);
  ASSERT_TRUE(s);
  // Identical media on both sides must give exactly the identity, with zero difference.
  EXPECT_EQ(max_difference(s->first, identity(2)), 0.0);
  // Away from thresholds the residual still differentiates, here along q only.
  EXPECT_TRUE(s->second.pushforward({}, {}, {0.1, 0.0}));

  // k = 1 with q = (1, 0): an exact threshold in identical media.
  const Ks unit{cplx(1.0), cplx(1.0), cplx(1.0), cplx(1.0)};
  auto t = interface::interface(unit, {cplx(1.0), cplx(1.0)}, {1.0, 0.0}, 2, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(max_difference(t->first, identity(2)), 0.0);
  const char* threshold = "interface derivative is undefined at an exact diffraction threshold";
  // At k = 1 and q = (1, 0), kz is zero in both media, so both derivative directions report the
  // threshold.
  EXPECT_EQ(error_text(t->second.pushforward({}, {}, {0.0, 0.0})), threshold);
  EXPECT_EQ(error_text(t->second.pullback(random_smatrix(2, 1))), threshold);
  const auto bytes = *t->second.save_state();
  EXPECT_EQ(bytes[121], 0);  // differentiable flag
  // With the flag clear, the 256 bytes that follow it are all zero.
  for (std::size_t i = 122; i < 378; ++i) ASSERT_EQ(bytes[i], 0);

  // One medium at its threshold: values, but no derivatives.
  auto one = interface::interface({cplx(1.0), cplx(1.2), cplx(1.5), cplx(1.7)}, kLossless, {1.0, 0.0}, 2, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(error_text(one->second.pushforward({}, {}, {0.0, 0.0})), threshold);

  const char* input =
      "interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a Cartesian normal";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Axis 3, a NaN transverse component, a zero wavenumber and a zero impedance each give the same
  // input message.
  EXPECT_EQ(error_text(interface::interface(kChiral, kLossless, {0.1, 0.2}, 3, false)), input);
  EXPECT_EQ(error_text(interface::interface(kChiral, kLossless, {nan, 0.2}, 2, false)), input);
  EXPECT_EQ(error_text(interface::interface({cplx(1.0), cplx(0.0), cplx(1.5), cplx(1.7)}, kLossless, {0, 0}, 2, false)),
            input);
  EXPECT_EQ(error_text(interface::interface(kChiral, {cplx(1.0), cplx(0.0)}, {0, 0}, 2, false)), input);
  // Normal x, k = |q2| with q1 != 0: the transverse part of the wave vector is null.
  EXPECT_EQ(error_text(interface::interface(kChiral, kLossless, {0.4, 1.0}, 0, false)),
            "undefined polarization for a null transverse vector");
}

TEST(Interface, DerivativesMatchDifferencesAndPullbackIsAdjoint) {
  // Absorbing media keep kz^2 off the branch cut of the axial root under the
  // complex steps of the differences.
  const Ks ks{cplx(1.0, 0.05), cplx(1.2, 0.1), cplx(1.5, 0.2), cplx(1.7, 0.03)};
  const Zs zs{cplx(1.0, 0.05), cplx(0.8, -0.1)};
  const Ks dks{cplx(0.1, 0.2), cplx(-0.3, 0.1), cplx(0.2, -0.1), cplx(0.05, 0.3)};
  const Zs dzs{cplx(0.2, -0.3), cplx(0.1, 0.4)};
  const Q dq{0.3, -0.2};
  for (std::uint64_t axis : {0, 1, 2}) {
    const Q q{0.4, 0.3};
    auto s = interface::interface(ks, zs, q, axis, false);
    ASSERT_TRUE(s);
    // The tangents move all four wavenumbers, both impedances and q at once.
    auto ds = s->second.pushforward(dks, dzs, dq);
    ASSERT_TRUE(ds);
    // at(t) rebuilds the S matrix at inputs shifted by t along the tangent. combine then forms
    // (at(h) - at(-h)) / 2h.
    auto at = [&](double t) {
      Ks k = ks;
      for (int i = 0; i < 4; ++i) k[i] += t * dks[i];
      return interface::interface(k, {zs[0] + t * dzs[0], zs[1] + t * dzs[1]}, {q[0] + t * dq[0], q[1] + t * dq[1]},
                                  axis, false)
          ->first;
    };
    const double h = 1e-6;
    EXPECT_LT(max_difference(*ds, quorix_test::smatrix::combine(at(h), 0.5 / h, at(-h), -0.5 / h)), 1e-8) << axis;
    const SMatrix c = random_smatrix(2, 40 + axis, 1.0);
    auto g = s->second.pullback(c);
    ASSERT_TRUE(g);
    // Complex inputs pair as Re(conj(g) d) and real q components by plain products. The sum must
    // equal the S matrix pairing of the cotangent with the pushforward.
    double lhs = g->q[0] * dq[0] + g->q[1] * dq[1];
    for (int i = 0; i < 4; ++i) lhs += std::real(std::conj(g->ks[i]) * dks[i]);
    for (int i = 0; i < 2; ++i) lhs += std::real(std::conj(g->zs[i]) * dzs[i]);
    EXPECT_NEAR(lhs, pairing(c, *ds), 1e-13) << axis;
  }
  // fixed_q, and normal incidence on a z normal: the q terms vanish.
  for (auto [q, fixed] : {std::pair{Q{0.4, 0.3}, true}, std::pair{Q{0.0, 0.0}, false}}) {
    auto s = interface::interface(ks, zs, q, 2, fixed);
    ASSERT_TRUE(s);
    // With q held, or at q = 0 on the z normal, a pure q tangent must give zero difference from
    // random_smatrix(2, 1, 0.0). The pullback's q entries must also be exactly 0.
    EXPECT_EQ(max_difference(*s->second.pushforward({}, {}, {1.0, 1.0}), random_smatrix(2, 1, 0.0)), 0.0);
    auto g = s->second.pullback(random_smatrix(2, 3));
    EXPECT_EQ(g->q[0], 0.0);
    EXPECT_EQ(g->q[1], 0.0);
  }
  auto s = interface::interface(ks, zs, {0.4, 0.3}, 2, false);
  // The one-element list sets dks[0] to infinity and value-initializes the other entries.
  EXPECT_EQ(error_text(s->second.pushforward({cplx(std::numeric_limits<double>::infinity())}, {}, {0, 0})),
            "interface tangents must be finite");
  EXPECT_EQ(error_text(s->second.pullback(random_smatrix(3, 1))), "interface cotangent blocks must be 2 by 2");
}

TEST(Interface, PortJetsWithNormalZAgreeWithTheGeneralJets) {
  // The pullback's port jets along (k0, k1, z, q1, q2) against the general
  // jets: achiral and chiral media, absorbing, evanescent (|q| > k), q along
  // x and oblique, with and without a held q.
  using quorix_core::numerics::jet::Jet;
  struct Case {
    cplx k0, k1, z;
    Q q;
    bool still;
  };
  const Case cases[] = {
      {1.5, 1.5, 0.8, {0.4, 0.0}, false},
      {1.5, 1.5, 0.8, {0.4, -0.3}, true},
      {cplx(1.0, 0.05), cplx(1.2, 0.1), cplx(1.0, 0.05), {0.4, 0.3}, false},
      {cplx(2.5, 0.4), cplx(2.5, 0.4), cplx(0.35, -0.05), {-0.7, 1.1}, false},
      {1.0, 1.0, 1.0, {1.3, 0.2}, false},
      {1.0, 1.4, cplx(0.9, 0.1), {0.0, 1.2}, false},
  };
  for (const Case& t : cases) {
    // port_jets is the z-normal path under test; port_boundary<5> with seeded jets is the general
    // path it is compared against.
    auto fast = interface::port_jets(t.k0, t.k1, t.z, t.q, 2, t.still);
    ASSERT_TRUE(fast);
    // Jet<5> uses direction 0 and 1 for the two wavenumbers, 2 for z, and 3 and 4 for q. When
    // still is set, q enters as constants and its derivative columns stay zero.
    auto seed = [](cplx v, std::size_t d, bool on) { return on ? Jet<5>::variable(v, d) : Jet<5>::constant(v); };
    auto general = interface::port_boundary<5>({seed(t.k0, 0, true), seed(t.k1, 1, true)},
                                               {seed(t.q[0], 3, !t.still), seed(t.q[1], 4, !t.still)}, 2,
                                               seed(t.z, 2, true));
    ASSERT_TRUE(general);
    double scale = 0.0, worst = 0.0;
    // Covers all 16 port-matrix entries and all 5 directions. The bound is relative to the largest
    // derivative from the general path.
    for (int i = 0; i < 16; ++i)
      for (int d = 0; d < 5; ++d) {
        scale = std::max(scale, std::abs((*general)[i].derivatives[d]));
        worst = std::max(worst, std::abs((*fast)[i].derivatives[d] - (*general)[i].derivatives[d]));
      }
    EXPECT_LT(worst, 1e-14 * scale) << t.k0 << " " << t.k1 << " " << t.q[0] << " " << t.q[1];
  }
}

TEST(Interface, StateRoundTripsAndRejectsMalformedBytes) {
  auto s = interface::interface(kChiral, kLossless, {0.4, 0.3}, 1, false);
  ASSERT_TRUE(s);
  const auto bytes = *s->second.save_state();
  ASSERT_EQ(bytes.size(), 634u);
  auto back = InterfaceResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), bytes);
  const SMatrix c = random_smatrix(2, 8);
  // The reloaded residual must reproduce the wavenumber cotangents exactly.
  EXPECT_EQ(back->pullback(c)->ks, s->second.pullback(c)->ks);
  auto longer = bytes;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  auto axis3 = bytes;
  // Byte 112 is set to 3 and byte 120 to 2, and the loader must refuse both values.
  axis3[112] = 3;
  auto flag2 = bytes;
  flag2[120] = 2;
  auto nan = bytes;
  // In little-endian order the last eight bytes now end in 0xf8 0x7f, the top bytes of a quiet
  // NaN.
  nan[633] = 0x7f;
  nan[632] = 0xf8;
  for (const auto* bad : {&longer, &shorter, &axis3, &flag2, &nan})
    EXPECT_EQ(error_text(InterfaceResidual::from_state(*bad)), "invalid native derivative state");
}

}  // namespace
