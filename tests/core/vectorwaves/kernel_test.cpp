/*
 * Checks the vector-wave kernel and its harmonics against closed-form values, symmetries and
 * finite differences. Harmonics are tested at the poles, under a theta sign flip, a 2π shift and
 * m-to-minus-m conjugation, and through a two-variable jet whose derivatives must match central
 * differences. Each vector_wave call takes a kind byte, a singular flag, a label {l, m,
 * polarization} and an argument array. Most calls go through the wave helper, so a failed Result
 * becomes a nonfatal expectation and later checks still run. The tests cover zero points, the
 * switch at |x| = 0.5, helicity mixing, plane waves and the exact error texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/pw/polarization.hpp"
#include "core/vectorwaves/harmonics.hpp"
#include "core/vectorwaves/kernel.hpp"
#include "test_support.hpp"

namespace vw = quorix_core::vectorwaves;
using cplx = std::complex<double>;
using quorix_test::error_text;
using vw::Vector3;

namespace {

const cplx I{0.0, 1.0};
constexpr double kPi = 3.141592653589793;
// This is the exact text shared by every argument-validation failure. The Errors test expects it
// for out-of-range l, |m| and polarization, and for a non-finite value in any slot.
const char* kArgs = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";

// Calls vector_wave and records a failure as a nonfatal expectation with its error text. On
// failure it returns a default Vector3, so the caller's later comparisons still run and report.
Vector3 wave(std::uint8_t kind, bool singular, vw::Label label, vw::Arguments a, bool helicity = false) {
  auto r = vw::vector_wave(kind, singular, label, a, helicity);
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Vector3{};
}

// Compares the vectors component by component by absolute difference. A tol of 0 demands exact
// equality, and a failure prints the component index and both values.
void expect_near(const Vector3& a, const Vector3& b, double tol) {
  for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(a[c] - b[c]), tol) << "component " << c << ": " << a[c] << " vs " << b[c];
}

}  // namespace

// For l = 4 at theta = 0 and pi: |m| >= 2 must give exactly zero y, a and b; |m| = 1 must give
// zero y but a and b above 0.1 in magnitude; m = 0 must give exactly zero b.
TEST(VectorHarmonics, PolesAndSymmetries) {
  for (double theta : {0.0, kPi}) {
    for (int m = -4; m <= 4; ++m) {
      const auto h = vw::harmonics<cplx>(4, m, true, theta, 0.3);
      ASSERT_TRUE(h);
      const int M = std::abs(m);
      if (M >= 2) {
        EXPECT_EQ(h->y, cplx(0));
        EXPECT_EQ(h->a, cplx(0));
        EXPECT_EQ(h->b, cplx(0));
      } else if (M == 1) {
        EXPECT_EQ(h->y, cplx(0));
        EXPECT_GT(std::abs(h->a), 0.1);
        EXPECT_GT(std::abs(h->b), 0.1);
      } else {
        EXPECT_EQ(h->b, cplx(0));
      }
    }
  }
  // Here m = 2 exceeds l = 1, so harmonics returns a failure rather than zeros.
  EXPECT_FALSE(vw::harmonics<cplx>(1, 2, true, 0.4, 0.1));
  // theta may be complex. At l = 0, y depends on neither angle, so its value is compared exactly
  // and b must be zero.
  const auto y00 = vw::harmonics<cplx>(0, 0, true, cplx(1.3, 0.2), 0.7);
  EXPECT_EQ(y00->y, cplx(0.28209479177387814));
  EXPECT_EQ(y00->b, cplx(0));
  for (int m = -3; m <= 3; ++m) {
    // a, b and c use theta = 0.5, -0.5 and 2π - 0.5. y and b must be bit-identical under the sign
    // flip, while after the 2π shift all three parts need only agree within 1e-14.
    const auto a = vw::harmonics<cplx>(5, m, true, 0.5, 0.2), b = vw::harmonics<cplx>(5, m, true, -0.5, 0.2),
               c = vw::harmonics<cplx>(5, m, true, 2 * kPi - 0.5, 0.2);
    EXPECT_TRUE(quorix_test::same_bits(a->y, b->y) && quorix_test::same_bits(a->b, b->b));
    EXPECT_LT(std::abs(a->y - c->y) + std::abs(a->a - c->a) + std::abs(a->b - c->b), 1e-14);
    // Y_l^-m = (-1)^m conj(Y_l^m) at real angles.
    const auto n = vw::harmonics<cplx>(5, -m, true, 0.5, 0.2);
    // The sign uses m % 2, which in C++ is -1 for odd negative m. So m = -3 still selects -1, like
    // m = 3.
    EXPECT_LT(std::abs(n->y - (m % 2 ? -1.0 : 1.0) * std::conj(a->y)), 1e-15);
  }
}

// Jet<2> carries derivative slot 0 for complex theta and slot 1 for real phi. Each derivative must
// match a central difference with h = 1e-5, whose O(h^2) error lies far below the 1e-8 tolerance.
TEST(VectorHarmonics, JetInstanceMatchesDifferences) {
  using J2 = quorix_core::numerics::jet::Jet<2>;
  const cplx theta(0.9, 0.3), phi(0.4, 0.0);
  for (int m : {0, 1, -2, 3}) {
    const auto j = vw::harmonics<J2>(4, m, true, J2::variable(theta, 0), J2::variable(phi, 1));
    ASSERT_TRUE(j);
    const double h = 1e-5;
    for (int d = 0; d < 2; ++d) {
      // Only the variable under test is shifted: d = 0 moves theta by h, and d = 1 moves phi by h.
      const cplx dt = d == 0 ? h : 0.0, dp = d == 1 ? h : 0.0;
      const auto p = vw::harmonics<cplx>(4, m, true, theta + dt, phi + dp);
      const auto q = vw::harmonics<cplx>(4, m, true, theta - dt, phi - dp);
      EXPECT_LT(std::abs(j->y.derivatives[d] - (p->y - q->y) / (2 * h)), 1e-8);
      EXPECT_LT(std::abs(j->a.derivatives[d] - (p->a - q->a) / (2 * h)), 1e-8);
      EXPECT_LT(std::abs(j->b.derivatives[d] - (p->b - q->b) / (2 * h)), 1e-8);
    }
  }
}

TEST(VectorWaveKernel, ZeroVectorsAndSmallArguments) {
  // l = 0 short-circuits before the (singular) radial function.
  expect_near(wave(3, true, {0, 0, 1}, {0, 0.3, 0.2}), {0, 0, 0}, 0);
  // m = 2 exceeds l = 1, yet vector_wave returns an exact zero vector rather than the failure that
  // harmonics gives in PolesAndSymmetries.
  expect_near(wave(3, true, {1, 2, 0}, {0.7, 0.3, 0.2}), {0, 0, 0}, 0);
  // Kind 0 at l = 0 is exactly zero. Kind 2 on the next line puts i times the l = 0 harmonic value
  // from PolesAndSymmetries in component 0 only.
  expect_near(wave(0, false, {0, 0, 0}, {0.3, 0.2}), {0, 0, 0}, 0);
  expect_near(wave(2, false, {0, 0, 0}, {0.3, 0.2}), {I * 0.28209479177387814, 0, 0}, 0);
  // Regular N at x = 0: (2/3) Y_1m + (sqrt 2 / 3) Z_1m.
  for (int m = -1; m <= 1; ++m) {
    const Vector3 y = wave(1, false, {1, m, 0}, {0.3, 0.2}), z = wave(2, false, {1, m, 0}, {0.3, 0.2});
    Vector3 expected;
    for (int c = 0; c < 3; ++c) expected[c] = 2.0 / 3.0 * y[c] + std::sqrt(2.0) / 3.0 * z[c];
    // Slot 0 is the zero point. The 1e-16 tolerance leaves room only for rounding of the 2/3 and
    // sqrt(2)/3 weights.
    expect_near(wave(3, false, {1, m, 1}, {0, 0.3, 0.2}), expected, 1e-16);
  }
  // For l = 2, the regular kind-3 wave with polarization 1 vanishes exactly at the zero point.
  expect_near(wave(3, false, {2, 1, 1}, {0, 0.3, 0.2}), {0, 0, 0}, 0);
  // Regular cylindrical M at x_rho = 0, |m| = 1: (i/2, -+1/2, 0) E.
  const cplx e = std::exp(I * (0.5 * 0.4 + 1.0 * 0.3));
  expect_near(wave(4, false, {0, 1, 0}, {0.5, 0, 0.3, 0.4, 0}), {0.5 * I * e, -0.5 * e, 0}, 1e-16);
  const cplx f = std::exp(I * (0.5 * 0.4 - 1.0 * 0.3));
  expect_near(wave(4, false, {0, -1, 0}, {0.5, 0, 0.3, 0.4, 0}), {0.5 * I * f, 0.5 * f, 0}, 1e-16);
  // kz = k: k_rho = 0 and N has no z component.
  EXPECT_EQ(wave(4, true, {0, 2, 1}, {1.5, 0.7, 0.3, 0.4, 1.5})[2], cplx(0));
}

TEST(VectorWaveKernel, SmallArgumentRuleIsContinuous) {
  // |x| just below and at 0.5: neighbouring orders against the quotient.
  for (int l : {1, 2, 7}) {
    // The argument steps by 1e-12 across 0.5. The 1e-11 tolerance leaves room only for the smooth
    // change of the wave, so a jump between the two evaluation rules would fail.
    const Vector3 below = wave(3, false, {std::uint32_t(l), 1, 1}, {cplx(0.5 - 1e-12, 0), 0.8, 0.1});
    const Vector3 at = wave(3, false, {std::uint32_t(l), 1, 1}, {cplx(0.5, 0), 0.8, 0.1});
    expect_near(below, at, 1e-11);
  }
  // The cylindrical kind crosses the same 0.5 boundary through a purely imaginary slot 1, so the
  // test exercises a magnitude of 0.5 rather than a real part.
  const Vector3 below = wave(4, false, {0, 3, 1}, {0.4, cplx(0, 0.5 - 1e-12), 0.3, 0.2, 1.1});
  const Vector3 at = wave(4, false, {0, 3, 1}, {0.4, cplx(0, 0.5), 0.3, 0.2, 1.1});
  expect_near(below, at, 1e-11);
}

TEST(VectorWaveKernel, HelicityWaves) {
  // s drives kind 3 with a complex slot 0; c drives kind 4 with a complex slot 1 and a nonzero
  // slot 4.
  const vw::Arguments s{cplx(2.1, 0.1), 0.7, 0.3, 0, 0, 0}, c{0.4, cplx(1.3, 0.2), 0.3, -0.5, 1.1, 0};
  for (std::uint8_t kind : {3, 4}) {
    const vw::Arguments& a = kind == 3 ? s : c;
    // m and n are the plain polarization-0 and polarization-1 waves that each helicity wave must
    // combine.
    const Vector3 m = wave(kind, true, {3, 2, 0}, a), n = wave(kind, true, {3, 2, 1}, a);
    for (std::uint8_t p : {0, 1}) {
      const Vector3 h = wave(kind, true, {3, 2, p}, a, true);
      // Polarization 1 must give (n + m)/sqrt 2 and polarization 0 must give (n - m)/sqrt 2, each
      // within 1e-15.
      const double sign = p == 1 ? 1.0 : -1.0;
      expect_near(h, {(n[0] + sign * m[0]) / std::sqrt(2.0), (n[1] + sign * m[1]) / std::sqrt(2.0),
                      (n[2] + sign * m[2]) / std::sqrt(2.0)},
                  1e-15);
    }
  }
}

TEST(VectorWaveKernel, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every one of the six kinds must reject l = 129, polarization 2 in helicity form, and m =
  // INT32_MIN, whose absolute value does not fit in int32. All three give kArgs.
  for (std::uint8_t kind = 0; kind <= 5; ++kind) {
    const vw::Arguments a{0.3, 0.4, 1.0, 0.1, 1.0, 0.2};
    EXPECT_EQ(error_text(vw::vector_wave(kind, false, {129, 0, 0}, a, false)), kArgs);
    EXPECT_EQ(error_text(vw::vector_wave(kind, false, {1, 0, 2}, a, true)), kArgs);
    EXPECT_EQ(error_text(vw::vector_wave(kind, false, {1, INT32_MIN, 0}, a, false)), kArgs);
    vw::Arguments b = a;
    b[5] = cplx(0, nan);  // a slot no kind but 5 reads
    EXPECT_EQ(error_text(vw::vector_wave(kind, false, {1, 0, 0}, b, false)), kArgs);
  }
  // Slot 4 is zero. Only the N part of a cylindrical wave requires a nonzero k.
  const vw::Arguments zero_k{0.4, 0.7, 0.3, 0.2, 0, 0};
  EXPECT_EQ(error_text(vw::vector_wave(4, false, {0, 1, 1}, zero_k, false)), "cylindrical N waves require nonzero k");
  EXPECT_EQ(error_text(vw::vector_wave(4, false, {0, 1, 0}, zero_k, true)), "cylindrical N waves require nonzero k");
  // Plain polarization 0 succeeds at zero k. Polarization 1 and the helicity form, which mixes in
  // N, both fail.
  EXPECT_TRUE(vw::vector_wave(4, false, {0, 1, 0}, zero_k, false));
  // With l = 1 the l = 0 shortcut does not apply, so an outgoing spherical wave at x = 0 fails.
  EXPECT_EQ(error_text(vw::vector_wave(3, true, {1, 0, 1}, {0, 0.3, 0.2}, false)),
            "outgoing spherical waves are singular at zero");
  // With x = -0.0 and polarization 0, the failure reported is the special-function layer's own
  // text behind a prefix, not the singular-at-zero message.
  EXPECT_EQ(error_text(vw::vector_wave(3, true, {1, 0, 0}, {cplx(-0.0, 0), 0.3, 0.2}, false)),
            "special-function evaluation failed: invalid input: check z and nu constraints");
  // Slot 1 = 0 is the zero point that an outgoing cylindrical wave cannot take.
  EXPECT_EQ(error_text(vw::vector_wave(4, true, {0, 1, 0}, {0.4, 0, 0.3, 0.2, 0, 0}, false)),
            "outgoing cylindrical waves are singular at zero");
  // x = 0.3 + 800i pushes the result past double range, so the finiteness check rejects the value
  // instead of returning inf or NaN.
  EXPECT_EQ(error_text(vw::vector_wave(0, false, {3, 1, 0}, {cplx(0.3, 800), 0.2}, false)),
            "non-finite vector wave or undefined derivative");
  // The first three slots (1, i, 0) have squares that sum to zero, so kind 5 cannot form its
  // polarization.
  EXPECT_EQ(error_text(vw::vector_wave(5, false, {0, 0, 0}, {1, cplx(0, 1), 0, 0, 0, 0}, false)),
            "undefined polarization for a null transverse vector");
}

TEST(VectorWaveKernel, PlaneWave) {
  // The expected phase is the dot product of slots 0–2 with slots 3–5, with a complex slot 0. It
  // multiplies pw::polarization(..., 1, true), which is compared with kind 5 in helicity form.
  const vw::Arguments a{cplx(0.3, 0.01), -0.4, 0.8, 1.5, -0.5, 0.25};
  const Vector3 v = wave(5, false, {0, 0, 1}, a, true);
  const auto p = quorix_core::pw::polarization::polarization({a[0], a[1], a[2]}, 1, true);
  const cplx e = std::exp(I * (a[0] * a[3] + a[1] * a[4] + a[2] * a[5]));
  expect_near(v, {(*p)[0] * e, (*p)[1] * e, (*p)[2] * e}, 1e-15);
}
