/*
 * Checks the single-mode plane-wave expansion coefficients ex::to_sw and ex::to_cw, the grouping
 * of basis modes into angular labels, and the permutation helpers in pm. Each test builds a wave
 * vector as a Vector3 of complex components and calls one function. It then checks an exact or
 * near value, a sign relation between mirrored waves, or the exact error text. Several calls pass
 * inputs that are wrong in more than one way, so the message that comes back shows which check
 * runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "core/pw/expand.hpp"
#include "core/pw/permute.hpp"
#include "test_support.hpp"

namespace ex = quorix_core::pw::expand;
namespace pm = quorix_core::pw::permute;
using cplx = std::complex<double>;
using quorix_core::pw::polarization::Vector3;
using quorix_test::error_text;

namespace {

// Imaginary unit, used in expected coefficients and to build null or complex wave vectors.
const cplx I{0.0, 1.0};

// Builds a spherical mode from degree l, order m and polarization in that member order; cw_mode
// below takes kz, m and polarization.
quorix_core::sw::Mode sw_mode(std::uint32_t l, std::int32_t m, std::uint8_t pol) { return {l, m, pol}; }
quorix_core::cw::Mode cw_mode(double kz, std::int32_t m, std::uint8_t pol) { return {kz, m, pol}; }

TEST(PlaneToSw, PolarAxisCouplesFirstOrdersOnly) {
  for (const double kz : {1.5, -1.5}) {
    const Vector3 k{cplx{}, cplx{}, cplx{kz, 0.0}};
    for (std::int32_t m = -3; m <= 3; ++m) {
      // The third argument is the wave's polarization and the last selects the helicity basis, as
      // the helicity test below shows.
      const auto c = ex::to_sw(sw_mode(3, m, 1), k, 1, false);
      ASSERT_TRUE(c) << error_text(c);
      // On the axis only |m| = 1 is nonzero; for l = 3 the other five orders must be exactly zero,
      // not merely small.
      EXPECT_EQ(*c != cplx{}, std::abs(m) == 1) << "m " << m << " kz " << kz;
    }
  }
  // backward (cos theta = -1): tau_l^1(pi) = (-1)^l tau_l^1(0), pi_l^1(pi) = (-1)^(l+1) pi_l^1(0)
  for (std::uint8_t pol : {0, 1}) {
    const auto fw = ex::to_sw(sw_mode(2, 1, pol), Vector3{cplx{}, cplx{}, cplx{2.0, 0.0}}, 1, false);
    const auto bw = ex::to_sw(sw_mode(2, 1, pol), Vector3{cplx{}, cplx{}, cplx{-2.0, 0.0}}, 1, false);
    ASSERT_TRUE(fw && bw);
    // For l = 2, tau is even and pi is odd under the flip, so polarization 1 expects fw == bw and
    // polarization 0 expects fw == -bw.
    EXPECT_NEAR(std::abs(*fw - (pol == 1 ? 1.0 : -1.0) * *bw), 0.0, 1e-14) << *fw << " " << *bw;
  }
}

TEST(PlaneToSw, HelicityMismatchIsZeroAfterTheWaveIsChecked) {
  const Vector3 k{cplx{0.3, 0.0}, cplx{0.4, 0.0}, cplx{1.2, 0.0}};
  // Mode polarization 0 against wave polarization 1 in the helicity basis gives an exact zero.
  const auto zero = ex::to_sw(sw_mode(2, 1, 0), k, 1, true);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, cplx{});
  const auto parity = ex::to_sw(sw_mode(2, 1, 0), k, 1, false);  // pi_lm
  ASSERT_TRUE(parity);
  EXPECT_NE(*parity, cplx{});
  // The null transverse vector (1, i, 0) is still refused with the helicity flag set, so the
  // mismatch shortcut does not skip validation of the wave.
  const auto bad = ex::to_sw(sw_mode(2, 1, 0), Vector3{cplx{1.0, 0.0}, I, cplx{}}, 1, true);
  EXPECT_EQ(error_text(bad), "undefined polarization for a null transverse vector");
}

TEST(PlaneToSw, NegativeOrderUsesFactorialRatio) {
  // l = 1: c_1m = 2 sqrt(3 pi / 2) sqrt((1 - m)! / (1 + m)!) i; on the +z axis tau = pi = 1 (m = 1)
  // and the m = -1 factor is sqrt 2 times that of the Legendre start 1/2.
  const Vector3 k{cplx{}, cplx{}, cplx{1.0, 0.0}};
  const auto plus = ex::to_sw(sw_mode(1, 1, 1), k, 1, false);
  const auto minus = ex::to_sw(sw_mode(1, -1, 1), k, 1, false);
  ASSERT_TRUE(plus && minus);
  // base = 2 sqrt(3 pi / 2) ≈ 4.342, so plus should be about -3.070 i and minus about +3.070 i:
  // the same magnitude with opposite sign.
  const double base = 2.0 * std::sqrt(3.0 * M_PI / 2.0);
  EXPECT_NEAR(std::abs(*plus - base / std::sqrt(2.0) * I * -1.0), 0.0, 1e-14) << *plus;
  EXPECT_NEAR(std::abs(*minus - base * std::sqrt(2.0) * 0.5 * I), 0.0, 1e-14) << *minus;
}

TEST(PlaneToSw, Errors) {
  const Vector3 k{cplx{0.3, 0.0}, cplx{0.4, 0.0}, cplx{1.2, 0.0}};
  const Vector3 nan{cplx{NAN, 0.0}, cplx{}, cplx{}};
  // The mode is checked first: degree 0, degree 129 and |m| > l are refused, so valid degrees run
  // 1..128.
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(0, 0, 0), k, 0, true)), "invalid spherical mode");
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(129, 0, 0), k, 0, true)), "invalid spherical mode");
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(2, -3, 0), k, 0, true)), "invalid spherical mode");
  // Mode polarization 2 is reported ahead of the NaN wave; the next two lines show wave
  // polarization is checked before finiteness.
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(2, 1, 2), nan, 0, true)), "invalid spherical mode");
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(2, 1, 0), nan, 2, true)), "polarization must be 0 or 1");
  EXPECT_EQ(error_text(ex::to_sw(sw_mode(2, 1, 0), nan, 1, true)), "wavevector must be finite");
}

TEST(PlaneToCw, MatchesExactlyAndRefusesComplexAxialComponents) {
  // The transverse part (0.3, 0.4) has length 0.5, so cos phi = 0.6, sin phi = 0.8 and exp(-i phi)
  // = 0.6 - 0.8 i.
  const Vector3 k{cplx{0.3, 0.0}, cplx{0.4, 0.0}, cplx{0.8, 0.0}};
  const auto c = ex::to_cw(cw_mode(0.8, 2, 1), k, 1);
  ASSERT_TRUE(c);
  const cplx phase = std::pow(cplx{0.6, -0.8}, 2);  // exp(-2 i phi)
  EXPECT_NEAR(std::abs(*c + phase), 0.0, 1e-15);    // i^2 = -1
  const double near = 0.8 * (1.0 + 1e-15);
  // A mode kz one part in 10^15 away from the axial component already yields zero.
  const auto off = ex::to_cw(cw_mode(near, 2, 1), k, 1);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, cplx{});  // exact comparison, unlike the whole-basis expansion
  const Vector3 zero{};
  // With mismatched polarizations the zero vector returns zero rather than an error, so to_cw
  // tests the mismatch before the algebraic norm.
  const auto mismatch = ex::to_cw(cw_mode(0.0, 1, 0), zero, 1);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*mismatch, cplx{});
  EXPECT_EQ(error_text(ex::to_cw(cw_mode(0.0, 1, 0), zero, 0)), "wavevector must have nonzero algebraic norm");
  const Vector3 axis{cplx{}, cplx{}, cplx{1.0, 0.0}};
  for (std::int32_t m : {-3, 0, 2}) {
    const auto a = ex::to_cw(cw_mode(1.0, m, 0), axis, 0);
    ASSERT_TRUE(a);
    // On the axis the coefficient is exactly i^m, compared bitwise with numerics::powi.
    EXPECT_EQ(*a, quorix_core::numerics::powi(I, m));
  }
  // An imaginary part of 1e-300 on the axial component is enough to refuse the wave.
  const Vector3 tiny{cplx{0.3, 0.0}, cplx{0.4, 0.0}, cplx{0.8, 1e-300}};
  EXPECT_EQ(error_text(ex::to_cw(cw_mode(0.8, 0, 0), tiny, 0)),
            "finite wavevector, real axial component and polarization 0/1 required");
  // Order 129 is reported ahead of the complex axial component, so the mode is checked first.
  EXPECT_EQ(error_text(ex::to_cw(cw_mode(0.8, 129, 0), tiny, 0)),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  EXPECT_EQ(error_text(ex::to_cw(cw_mode(0.8, 0, 0), k, 2)),
            "finite wavevector, real axial component and polarization 0/1 required");
}

TEST(PlaneAngularLabels, FirstOccurrenceOrderAndSharedPositions) {
  quorix_core::basis::Basis<quorix_core::sw::Mode> b;
  b.positions = {{0, 0, 0}, {1, 0, 0}};
  // Labels count distinct (l, m, pol) in order of first occurrence and ignore the position, so the
  // two (2,1,0) modes share label 0.
  b.modes = {{0, sw_mode(2, 1, 0)}, {1, sw_mode(1, 0, 1)}, {1, sw_mode(2, 1, 0)}, {0, sw_mode(2, 1, 1)}};
  const auto labels = ex::AngularLabels::of(quorix_core::basis::MultipoleBasis(b));
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->mode_labels, (std::vector<std::uint64_t>{0, 1, 0, 2}));
  ASSERT_EQ(labels->labels.size(), 3u);
  EXPECT_EQ(labels->labels[2].first_mode, 3u);
  quorix_core::basis::Basis<quorix_core::cw::Mode> c;
  c.positions = {{0, 0, 0}};
  // 0.0 and -0.0 compare equal as doubles but still get separate labels.
  c.modes = {{0, cw_mode(0.0, 1, 0)}, {0, cw_mode(-0.0, 1, 0)}};  // distinct bit patterns
  const auto cl = ex::AngularLabels::of(quorix_core::basis::MultipoleBasis(c));
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->labels.size(), 2u);
}

TEST(PlanePermutationPair, ClosedFormAgreesWithFrameForm) {
  // The same direction at a scale outside the closed form's range takes the
  // polar frames; the values and derivatives (scaled) must agree.
  const Vector3 k{cplx{0.3, 0.1}, cplx{-0.5, 0.0}, cplx{0.8, -0.2}};
  // Scaling by 1e-75 keeps the direction but moves the computation onto the polar-frame path; g
  // and h depend only on direction.
  const double s = 1e-75;
  const Vector3 small{k[0] * s, k[1] * s, k[2] * s};
  for (std::uint64_t t : {1u, 2u}) {
    const auto a = pm::permutation_pair(k, t), b = pm::permutation_pair(small, t);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(std::abs(a->g - b->g), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(a->h - b->h), 0.0, 1e-15);
    const auto ja = pm::permutation_pair_jet(k, t), jb = pm::permutation_pair_jet(small, t);
    ASSERT_TRUE(ja && jb) << error_text(jb);
    for (int c = 0; c < 3; ++c) {
      // Derivatives at the scaled point are taken with respect to the scaled components, so they
      // are 1/s larger; multiplying by s restores them.
      EXPECT_NEAR(std::abs(ja->g.derivatives[c] - jb->g.derivatives[c] * s), 0.0, 1e-14);
      EXPECT_NEAR(std::abs(ja->h.derivatives[c] - jb->h.derivatives[c] * s), 0.0, 1e-14);
    }
  }
}

TEST(PlanePermutationPair, AxisAndTurns) {
  const Vector3 z{cplx{}, cplx{}, cplx{1.0, 0.0}};
  const auto one = pm::permutation_pair(z, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->g, cplx{});
  EXPECT_NEAR(std::abs(one->h + I), 0.0, 1e-16);
  for (std::uint64_t t : {1u, 2u}) {
    EXPECT_EQ(error_text(pm::permutation_pair_jet(z, t)),
              "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors");
  }
  // With t = 0 the jet succeeds on the axis, while t = 1 and t = 2 fail.
  EXPECT_TRUE(pm::permutation_pair_jet(z, 0));
  // Every turn count reports the null transverse vector before the zero algebraic norm.
  for (std::uint64_t turns : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(error_text(pm::permute_xyz(Vector3{cplx{1.0, 0.0}, I, cplx{}}, 0, 0, turns, false)),
              "undefined polarization for a null transverse vector");
    EXPECT_EQ(error_text(pm::permute_xyz(Vector3{cplx{1.0, 0.0}, cplx{}, I}, 0, 0, turns, false)),
              "wavevector must have nonzero algebraic norm");
  }
  // With turns = 6 and polarizations 1 and 1 in the helicity basis the result is exactly 1.0.
  const auto identity = pm::permute_xyz(Vector3{cplx{0.3, 0.0}, cplx{0.4, 0.0}, cplx{1.2, 0.0}}, 1, 1, 6, true);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, cplx(1.0, 0.0));
}

TEST(PlanePermutation, ValidatesPolarizationsBeforeWaveVectors) {
  const Vector3 bad{cplx{NAN, 0.0}, cplx{}, cplx{}};
  // Polarization 2 in the list is refused with the list message before the NaN vectors are
  // examined.
  auto r = pm::permutation({bad, bad}, {0, 2}, 1, true);
  EXPECT_EQ(error_text(r), "require matching nonempty vectors and polarizations");
}

}  // namespace
