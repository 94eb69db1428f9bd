/*
 * Tests power transmittance and reflectance computed from transmission and reflection blocks,
 * illumination columns and a TrPorts description of port media, transverse groups and plane modes.
 * TrPorts::validate checks the port description, and port_fields gives the field vectors of one
 * group. tr_value returns the power matrix alone. tr returns a result whose forward part holds
 * powers and incident fluxes, and which also offers pushforward, pullback and a saved byte state.
 * Tests cover the validation order, the parity and helicity bases, conservation at a lossless
 * interface, incoherent addition over groups, derivatives against differences and the adjoint
 * identity, and corrupted states.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/smatrix/interface.hpp"
#include "core/smatrix/tr/power.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using quorix_test::error_text;
using tr::TrPorts;

// Shared message for malformed ports, blocks or illumination; several distinct failures below
// expect this same text.
constexpr const char* kShape =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";

// One group, both helicities; medium 0 above (index n0), medium 1 below (n1).
TrPorts two_media(double n0, double n1, std::array<double, 2> q = {0.0, 0.0}, std::uint64_t axis = 2,
                  std::uint64_t direction = 0, bool helicity = true) {
  // The wavenumber equals the index for both polarisations, so each medium is achiral, and the
  // impedance is its reciprocal. Both modes sit in group 0, with polarisations 0 and 1.
  TrPorts p;
  p.q = {q};
  p.modes = {{0, 0}, {0, 1}};
  p.ks = {{{n0, n0}, {n1, n1}}};
  p.zs = {1.0 / n0, 1.0 / n1};
  p.axis = axis;
  p.direction = direction;
  p.helicity = helicity;
  return p;
}

// A single illumination column holding the amplitudes of the two modes.
Matrix column(cplx a, cplx b) {
  Matrix m(2, 1);
  m << a, b;
  return m;
}

// Strides 1 and rows match Eigen's default column-major layout: stepping down a column moves one
// element, and stepping across moves rows elements.
View view(const Matrix& m) {
  return {m.data(), static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()), 1,
          static_cast<std::int64_t>(m.rows())};
}

TEST(SmatrixPowerPorts, ValidationFailsInCheckingOrder) {
  struct Case {
    const char* name;
    void (*spoil)(TrPorts&);
    const char* message;
  };
  // Each case spoils one field of an otherwise valid two-media set. The signed-zero case also
  // repeats a mode yet must report the group error, which shows groups are checked before modes.
  // Because -0.0 compares equal to 0.0, the two groups count as the same.
  const Case cases[] = {
      {"axis 3", [](TrPorts& p) { p.axis = 3; }, kShape},
      {"direction 2", [](TrPorts& p) { p.direction = 2; }, kShape},
      {"group index = groups", [](TrPorts& p) { p.modes[1].group = 1; }, kShape},
      {"polarisation 2", [](TrPorts& p) { p.modes[1].polarization = 2; }, kShape},
      {"NaN q", [](TrPorts& p) { p.q[0][1] = NAN; }, kShape},
      {"zero wavenumber", [](TrPorts& p) { p.ks[1][0] = 0.0; }, kShape},
      {"zero impedance", [](TrPorts& p) { p.zs[0] = 0.0; }, kShape},
      {"chiral parity", [](TrPorts& p) { p.helicity = false; p.ks[1] = {1.0, 1.000001}; }, 
       "parity power requires achiral port media"},
      {"signed zero groups",
       [](TrPorts& p) { p.q = {{0.5, 0.0}, {0.5, -0.0}}; p.modes = {{0, 1}, {0, 1}}; },
       "transverse groups must be distinct; place coherent modes in the same group"},
      {"repeated mode", [](TrPorts& p) { p.modes = {{0, 1}, {0, 1}}; }, "plane modes must be distinct"},
  };
  for (const Case& c : cases) {
    TrPorts p = two_media(1.5, 1.0);
    c.spoil(p);
    const auto r = p.validate();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(error_text(r), c.message) << c.name;
  }
  // Unequal wavenumbers within one medium are accepted in the helicity basis; only the parity
  // basis needs achiral media.
  TrPorts chiral = two_media(1.5, 1.0);
  chiral.ks[1] = {1.0, 1.000001};
  EXPECT_TRUE(chiral.validate().ok());
}

TEST(SmatrixPowerPorts, ParityFieldsCombineHelicityFields) {
  const auto h = tr::port_fields(two_media(1.5, 1.0, {0.3, -0.2}, 1), 0).value();
  const auto p = tr::port_fields(two_media(1.5, 1.0, {0.3, -0.2}, 1, 0, false), 0).value();
  // 1/√2, the weight of the rotation between the two bases.
  constexpr double s = 0.7071067811865476;
  for (std::size_t m = 0; m < 2; ++m)
    for (std::size_t sense = 0; sense < 2; ++sense)
      for (std::size_t c = 0; c < 4; ++c) {
        const cplx h0 = h[tr::field_index(m, sense, 0) + c], h1 = h[tr::field_index(m, sense, 1) + c];
        // Exact equality: for each first index, sense and all four components, parity field 0 must
        // be (h1 - h0)/√2 and field 1 must be (h0 + h1)/√2, with the same rounding.
        EXPECT_EQ(p[tr::field_index(m, sense, 0) + c], (h1 - h0) * s);
        EXPECT_EQ(p[tr::field_index(m, sense, 1) + c], (h0 + h1) * s);
      }
}

// Interface n = 1 below, 1.5 above; the interface lists the medium below
// first, the ports list it second (ks = [ks_top, ks_bottom]).
TEST(SmatrixPower, LosslessInterfaceConservesPower) {
  for (std::uint64_t axis = 0; axis < 3; ++axis)
    for (double angle : {0.0, 0.4, 1.2})
      for (std::uint64_t d = 0; d < 2; ++d) {
        // q is the incident index times sin(angle). For d = 1 at angle 1.2 this gives 1.5·0.932 ≈
        // 1.40, above the index 1 on the far side, and it is the only total-reflection case; for d
        // = 0, q stays at most 1.
        const double q = (d == 0 ? 1.0 : 1.5) * std::sin(angle);
        const auto [s, res] =
            interface::interface({1.0, 1.0, 1.5, 1.5}, {1.0, 1.0 / 1.5}, {q, 0.0}, axis, false).value();
        const TrPorts ports = two_media(1.5, 1.0, {q, 0.0}, axis, d);
        const Matrix inc = column({0.3, -0.7}, {1.1, 0.2});
        // s[3*d] and s[2-d] pick the blocks passed as t and r for the chosen direction: s0 and s2
        // for d = 0, s3 and s1 for d = 1.
        const auto pw = tr::tr_value(view(s[3 * d]), view(s[2 - d]), inc, ports).value();
        // Row 0 is transmitted and row 1 reflected power per unit incident power, so a lossless
        // interface makes them sum to 1.
        EXPECT_NEAR(pw(0, 0) + pw(1, 0), 1.0, 1e-13) << axis << " " << angle << " " << d;
        if (q > 1.0) {
          EXPECT_NEAR(pw(0, 0), 0.0, 1e-15);  // total internal reflection from above
        } else {
          EXPECT_GT(pw(0, 0), 0.5);
        }
        EXPECT_GT(pw(1, 0), 0.0);
        // Normal-incidence reflectance is ((1.5 - 1)/(1.5 + 1))² = 0.2² = 0.04.
        if (angle == 0.0) { EXPECT_NEAR(pw(1, 0), 0.04, 1e-14); }
      }
}

TEST(SmatrixPower, IdentityTransmitsEverythingBothWays) {
  const Matrix one = Matrix::Identity(2, 2), zero = Matrix::Zero(2, 2);
  Matrix inc(2, 2);
  inc << cplx(0.2, 1.0), 0.0, cplx(-0.5, 0.1), 3.0;
  for (std::uint64_t d = 0; d < 2; ++d) {
    const TrPorts ports = two_media(1.2, 1.2, {0.4, 0.5}, 2, d);
    const auto r = tr::tr(view(one), view(zero), inc, ports, false).value();
    for (Eigen::Index j = 0; j < 2; ++j) {
      EXPECT_NEAR(r.forward.powers(0, j), 1.0, 1e-15);
      // Reflected power must be exactly zero because r is exactly zero.
      EXPECT_EQ(r.forward.powers(1, j), 0.0);
      EXPECT_GT(r.forward.incident_flux[j], 0.0);
    }
  }
}

TEST(SmatrixPower, GroupsAddFluxesWithoutInterference) {
  // Mode 0 fully transmitted, mode 1 fully reflected: coherent in one group
  // the reflection interferes with nothing (different senses), and in two
  // groups the powers are the flux-weighted means.
  Matrix t = Matrix::Zero(2, 2), r = Matrix::Zero(2, 2);
  t(0, 0) = 1.0;
  r(1, 1) = 1.0;
  TrPorts two = two_media(1.0, 1.0);
  two.q = {{0.0, 0.0}, {0.3, 0.0}};
  two.modes = {{0, 0}, {1, 0}};
  const Matrix inc = column(1.0, 1.0);
  // Both media have index 1 and each mode leaves fully, so the expected fractions are simply each
  // group's share of the incident flux.
  const auto pw = tr::tr_value(view(t), view(r), inc, two).value();
  const auto f = tr::port_fields(two, 0).value(), g = tr::port_fields(two, 1).value();
  auto flux = [](const tr::PortFields& x, std::size_t i) {
    // Flux from the four field components starting at i, taken as half the real part of
    // x0·conj(x3) - x1·conj(x2).
    return 0.5 * (x[i] * std::conj(x[i + 3]) - x[i + 1] * std::conj(x[i + 2])).real();
  };
  // The same slot (first index 1, sense 0, polarisation 0) is read from each group's fields, since
  // both modes use polarisation 0.
  const double f0 = flux(f, tr::field_index(1, 0, 0)), f1 = flux(g, tr::field_index(1, 0, 0));
  EXPECT_NEAR(pw(0, 0), f0 / (f0 + f1), 1e-15);
  EXPECT_NEAR(pw(1, 0), f1 / (f0 + f1), 1e-15);
}

TEST(SmatrixPower, EvaluationErrors) {
  const Matrix one = Matrix::Identity(2, 2), zero = Matrix::Zero(2, 2);
  const TrPorts ports = two_media(1.0, 1.0);
  // All-zero amplitudes carry no incident flux, so no power fraction can be formed.
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), column(0.0, 0.0), ports)),
            "transmittance requires positive finite incident power flux");
  Matrix nan = zero;
  nan(1, 1) = NAN;  // meets only a zero amplitude, still refused
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(nan), column(1.0, 0.0), ports)), kShape);
  // An illumination with no columns and one with three rows against two modes both fail the shape
  // check.
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), Matrix(2, 0), ports)), kShape);
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), Matrix::Ones(3, 1), ports)), kShape);
}

}  // namespace

namespace {

Matrix random_matrix(Eigen::Index r, Eigen::Index c, unsigned seed, double scale) {
  // Eigen's Random draws from std::rand, so seeding here makes each matrix repeat for a given
  // seed.
  std::srand(seed);
  Matrix m = Matrix::Random(r, c) * scale;
  return m;
}

// Bundles the ports, blocks and illumination shared by the derivative and state tests.
struct Lossy {
  TrPorts ports;
  Matrix t, r, inc;
};

// Two groups, three modes, lossy port media, both directions and bases.
Lossy lossy(std::uint64_t d, bool helicity) {
  // Modes 0 and 2 share group 0 with polarisations 0 and 1, and mode 1 is alone in group 1.
  // Wavenumbers and impedances have imaginary parts, so the media absorb.
  Lossy s;
  s.ports.q = {{0.3, 0.1}, {-0.2, 0.4}};
  s.ports.modes = {{0, 0}, {1, 1}, {0, 1}};
  // In the helicity basis medium 1 gets two different wavenumbers, a chiral medium; the parity
  // basis keeps them equal because validation requires achiral media there.
  const cplx k1 = helicity ? cplx(1.05, 0.03) : cplx(1.0, 0.02);
  s.ports.ks = {{{cplx(1.5, 0.05), cplx(1.5, 0.05)}, {cplx(1.0, 0.02), k1}}};
  s.ports.zs = {cplx(0.66, -0.02), cplx(1.0, -0.01)};
  s.ports.axis = 1;
  s.ports.direction = d;
  s.ports.helicity = helicity;
  s.t = random_matrix(3, 3, 11, 0.6);
  s.r = random_matrix(3, 3, 12, 0.2);
  // Three modes by two illumination columns; t is scaled larger than r.
  s.inc = random_matrix(3, 2, 13, 1.0);
  return s;
}

TEST(SmatrixPowerDerivatives, PushforwardMatchesDifferencesAndPullbackIsItsAdjoint) {
  for (std::uint64_t d = 0; d < 2; ++d)
    for (bool helicity : {true, false})
      for (bool fixed_q : {false, true}) {
        const Lossy s = lossy(d, helicity);
        const auto res = tr::tr(view(s.t), view(s.r), s.inc, s.ports, fixed_q).value();
        // All four blocks get tangents, but only ds[3d] and ds[2-d] enter the value, so the other
        // two must get exactly zero gradient below.
        SMatrix ds{random_matrix(3, 3, 21, 1.0), random_matrix(3, 3, 22, 1.0), random_matrix(3, 3, 23, 1.0),
                   random_matrix(3, 3, 24, 1.0)};
        const Matrix da = random_matrix(3, 2, 25, 1.0);
        // Parity ports stay achiral: both polarisations of a medium move together.
        const std::array<cplx, 4> dks{cplx(0.3, -0.1), helicity ? cplx(0.2, 0.1) : cplx(0.3, -0.1), cplx(-0.1, 0.05),
                                      helicity ? cplx(0.4, 0.2) : cplx(-0.1, 0.05)};
        const std::array<cplx, 2> dzs{cplx(0.1, 0.2), cplx(-0.3, 0.1)};
        const std::vector<std::array<double, 2>> dq{{0.2, -0.4}, {0.5, 0.1}};
        // With fixed_q the finite differences never move q, so a match with them shows the q
        // tangent is ignored in that mode.
        const auto tangent = res.pushforward(ds, da, dks, dzs, dq).value();
        // Central differences of the value function.
        auto at = [&](double h) {
          TrPorts p = s.ports;
          for (std::size_t m = 0; m < 2; ++m)
            for (std::size_t q = 0; q < 2; ++q) p.ks[m][q] += h * dks[2 * m + q];
          // Copying keeps the parity media bitwise achiral after the step, so validation accepts
          // the perturbed ports.
          if (!helicity) {
            p.ks[0][1] = p.ks[0][0];
            p.ks[1][1] = p.ks[1][0];
          }
          for (std::size_t m = 0; m < 2; ++m) p.zs[m] += h * dzs[m];
          if (!fixed_q)
            for (std::size_t g = 0; g < 2; ++g)
              for (std::size_t c = 0; c < 2; ++c) p.q[g][c] += h * dq[g][c];
          const Matrix t = s.t + h * ds[3 * d], r = s.r + h * ds[2 - d], a = s.inc + h * da;
          return tr::tr_value(view(t), view(r), a, p).value();
        };
        const double h = 1e-6;
        // Central difference with h = 1e-6; the truncation error is near h², far below the 1e-8
        // bound.
        const tr::PowerMatrix fd = (at(h) - at(-h)) / (2 * h);
        EXPECT_LT((fd - tangent).cwiseAbs().maxCoeff(), 1e-8) << d << helicity << fixed_q;
        // Dot-product test with a real cotangent.
        tr::PowerMatrix g(2, 2);
        g << 0.7, -1.3, 0.4, 2.1;
        const auto grad = res.pullback(g).value();
        // Adjoint identity: the power matrix is real, so the output side is a plain sum of
        // products. The input side pairs complex values as Re(conj(grad)·d) and pairs q as real
        // products.
        double lhs = (g.array() * tangent.array()).sum();
        double rhs = 0.0;
        for (int k = 0; k < 4; ++k) rhs += (grad.matrices[k].conjugate().cwiseProduct(ds[k])).sum().real();
        rhs += (grad.incident.conjugate().cwiseProduct(da)).sum().real();
        for (int k = 0; k < 4; ++k) rhs += (std::conj(grad.ks[k]) * dks[k]).real();
        for (int k = 0; k < 2; ++k) rhs += (std::conj(grad.zs[k]) * dzs[k]).real();
        for (int k = 0; k < 2; ++k) rhs += grad.q[k][0] * dq[k][0] + grad.q[k][1] * dq[k][1];
        EXPECT_NEAR(lhs, rhs, 1e-12 * (1.0 + std::abs(lhs))) << d << helicity << fixed_q;
        // The unused blocks are 1 and 3 for d = 0, and 2 and 0 for d = 1; their gradients must be
        // exactly zero.
        EXPECT_TRUE(grad.matrices[1 + d].isZero(0.0) && grad.matrices[3 - 3 * d].isZero(0.0));
        if (fixed_q) {
          for (const auto& q : grad.q) EXPECT_TRUE(q[0] == 0.0 && q[1] == 0.0);
        }
      }
}

TEST(SmatrixPowerDerivatives, ZeroTangentsAndErrors) {
  const Lossy s = lossy(0, true);
  const auto res = tr::tr(view(s.t), view(s.r), s.inc, s.ports, false).value();
  const Matrix z3 = Matrix::Zero(3, 3);
  const SMatrix zero{z3, z3, z3, z3};
  const std::vector<std::array<double, 2>> dq0(2, {0.0, 0.0});
  // Empty wavenumber and impedance tangents are accepted and act as zero, but dq still needs one
  // entry per group.
  const auto t = res.pushforward(zero, Matrix::Zero(3, 2), {}, {}, dq0).value();
  EXPECT_TRUE(t.isZero(0.0));
  const Matrix z4 = Matrix::Zero(4, 4);
  EXPECT_EQ(error_text(res.pushforward({z4, z4, z4, z4}, Matrix::Zero(3, 2), {}, {}, dq0)),
            "power matrix tangent shape mismatch");
  // A single q tangent for two groups is refused.
  EXPECT_EQ(error_text(res.pushforward(zero, Matrix::Zero(3, 2), {}, {}, {{0.0, 0.0}})),
            "power tangents must be finite and match inputs");
  // A single NaN wavenumber tangent is refused with the same message.
  EXPECT_EQ(error_text(res.pushforward(zero, Matrix::Zero(3, 2), {cplx(NAN, 0.0)}, {}, dq0)),
            "power tangents must be finite and match inputs");
  // The cotangent must be 2 by 2 (transmitted and reflected rows, one column per illumination) and
  // finite.
  for (const tr::PowerMatrix& g : {tr::PowerMatrix(tr::PowerMatrix::Zero(2, 3)),
                                   tr::PowerMatrix(tr::PowerMatrix::Zero(1, 2)),
                                   tr::PowerMatrix(tr::PowerMatrix::Constant(2, 2, NAN))})
    EXPECT_EQ(error_text(res.pullback(g)), "power cotangent must be finite and match output");
}

}  // namespace

namespace {

TEST(SmatrixPowerState, RoundTripAndCorruptions) {
  // One mode, one column and one group take 781 bytes; any zero count, or a mode count of 2^59, is
  // refused.
  EXPECT_EQ(tr::TrResidual::state_size(1, 1, 1).value(), 781u);
  for (auto counts : {std::array<std::uint64_t, 3>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {std::uint64_t{1} << 59, 1, 1}})
    EXPECT_EQ(error_text(tr::TrResidual::state_size(counts[0], counts[1], counts[2])),
              "invalid native derivative state");
  const Lossy s = lossy(1, false);
  const auto res = tr::tr(view(s.t), view(s.r), s.inc, s.ports, true).value();
  const auto bytes = res.save_state().value();
  // The saved size must equal state_size for three modes, two columns and two groups.
  ASSERT_EQ(bytes.size(), tr::TrResidual::state_size(3, 2, 2).value());
  const auto back = tr::TrResidual::from_state(bytes).value();
  EXPECT_EQ(back.save_state().value(), bytes);
  tr::PowerMatrix g(2, 2);
  g << 0.7, -1.3, 0.4, 2.1;
  const auto a = res.pullback(g).value(), b = back.pullback(g).value();
  // Exact equality: reloading must not change any gradient bit.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a.matrices[k], b.matrices[k]);
  EXPECT_EQ(a.incident, b.incident);
  EXPECT_EQ(a.ks, b.ks);
  EXPECT_EQ(a.zs, b.zs);
  // Corruptions: one byte more or less, helicity byte 2, zero incident flux,
  // a mode pointing past the groups.
  const std::size_t n = 3, c = 2, groups = 2;
  // For n = 3, c = 2 and two groups, these formulas give modes_at = 556 and flux_at = 615.
  const std::size_t modes_at = 42 + 2 * (1 + 16 * n * n) + 16 * n * c + 96 + 16 * groups;
  const std::size_t flux_at = modes_at + 9 * n + 16 * c;
  std::vector<quorix_core::saved::Bytes> bad(5, bytes);
  bad[0].push_back(0);
  bad[1].pop_back();
  // Byte 40 holds the helicity flag, and 2 is neither false nor true.
  bad[2][40] = 2;
  std::fill_n(bad[3].begin() + static_cast<std::ptrdiff_t>(flux_at), 8, 0);
  // A mode group of 2 with only two groups still decodes, but the restored ports fail validation,
  // so this case reports the shape message rather than the state message.
  bad[4][modes_at] = 2;
  const char* expected[] = {"invalid native derivative state", "invalid native derivative state",
                            "invalid native derivative state", "invalid native derivative state", kShape};
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_EQ(error_text(tr::TrResidual::from_state(bad[i])), expected[i]) << i;
}

}  // namespace
