// Bessel kernel, small-argument series and radial functions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>

#include "core/special/bessel/array.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/threads/threads.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/special/bessel/series.hpp"
#include "platform/bessel/cbessel.hpp"

namespace {

using namespace quorix_core::special::bessel;
using quorix_core::ErrorTag;

// π written to more digits than a double holds, so it rounds to the nearest double.
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr BesselKind kJ = BesselKind::J, kY = BesselKind::Y, kH1 = BesselKind::H1,
                     kH2 = BesselKind::H2;

// Returns the value, or NaN after recording the failure, so a failed evaluation fails every
// comparison that uses it.
cplx ok(const quorix_core::Result<cplx>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : cplx(NAN, NAN);
}

// Relative check |a − b| ≤ tol·|b|; |b| is floored at 1e-300, so b = 0 demands an a that is
// practically zero.
void expect_near(cplx a, cplx b, double tol, const std::string& what = "") {
  EXPECT_LE(std::abs(a - b), tol * std::max(std::abs(b), 1e-300)) << what << ": " << a << " vs " << b;
}

// A failure must match both its tag and its full display text.
void expect_error(const quorix_core::Result<cplx>& r, ErrorTag tag, const std::string& display) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().tag(), tag);
  EXPECT_EQ(r.error().display(), display);
}

TEST(BesselSeries, SphericalAtZeroAndLargeDegrees) {
  // At z = 0 the series gives the Taylor values j_0 = 1 with j_0'' = −1/3, j_1' = 1/3 and j_2'' =
  // 2/15, and the remaining members are zero.
  const RadialTriple t0 = regular_spherical_series(0, 0.0);
  EXPECT_EQ(t0.value, cplx(1.0));
  EXPECT_EQ(t0.first, cplx(0.0));
  EXPECT_DOUBLE_EQ(t0.second.real(), -1.0 / 3.0);
  const RadialTriple t1 = regular_spherical_series(1, 0.0);
  EXPECT_EQ(t1.value, cplx(0.0));
  EXPECT_DOUBLE_EQ(t1.first.real(), 1.0 / 3.0);
  EXPECT_EQ(t1.second, cplx(0.0));
  const RadialTriple t2 = regular_spherical_series(2, 0.0);
  EXPECT_EQ(t2.value, cplx(0.0));
  EXPECT_EQ(t2.first, cplx(0.0));
  EXPECT_DOUBLE_EQ(t2.second.real(), 2.0 / 15.0);
  // For degrees 150 to 256 at |z| ≈ 0.36, all three members must come out as exact zeros rather
  // than tiny values.
  for (std::uint32_t l : {150u, 200u, 256u}) {
    const RadialTriple t = regular_spherical_series(l, {0.3, 0.2});
    EXPECT_EQ(t.value, cplx(0.0));
    EXPECT_EQ(t.first, cplx(0.0));
    EXPECT_EQ(t.second, cplx(0.0));
  }
}

// Series triples against the library (DLMF 10.6.2, 10.51.2 for the derivatives).
TEST(BesselSeries, AgreesWithTheLibrary) {
  for (const cplx z : {cplx(0.25, 0.0), cplx(-0.3, 0.35), cplx(0.1, -0.45), cplx(0.0, 0.49)}) {
    for (int n : {0, 1, 2, 5, 12}) {
      // sequence fills J_n, J_{n+1} and J_{n+2} at z; the first two give the reference
      // derivatives.
      cplx jn[3];
      ASSERT_EQ(cbessel::sequence(cbessel::Kind::J, n, z, 3, jn), cbessel::Status::ok);
      // J_n' = n J_n/z - J_{n+1};  J_n'' = (n^2/z^2 - 1) J_n - J_n'/z
      const cplx d1 = double(n) * jn[0] / z - jn[1];
      const cplx d2 = (double(n * n) / (z * z) - 1.0) * jn[0] - d1 / z;
      const RadialTriple t = regular_cylindrical_series(n, z);
      expect_near(t.value, jn[0], 4e-15, "J");
      expect_near(t.first, d1, 1e-14, "J'");
      expect_near(t.second, d2, 1e-13, "J''");
      // J_{−n} = (−1)^n J_n must hold bit for bit in all three members.
      const RadialTriple r = regular_cylindrical_series(-n, z);
      const double u = (n % 2) ? -1.0 : 1.0;
      EXPECT_EQ(r.value, u * t.value);
      EXPECT_EQ(r.first, u * t.first);
      EXPECT_EQ(r.second, u * t.second);
      // Spherical: j_l = s(z) J_{l+1/2}.
      cplx h[2];
      // h receives J_{n+1/2} and J_{n+3/2}, which spherical_factor turns into j_n and j_{n+1}.
      ASSERT_EQ(cbessel::sequence(cbessel::Kind::J, n + 0.5, z, 2, h), cbessel::Status::ok);
      const cplx s = spherical_factor(z);
      const cplx a = s * h[0], b = s * h[1];
      const cplx e1 = double(n) * a / z - b;
      const RadialTriple sp = regular_spherical_series(n, z);
      expect_near(sp.value, a, 4e-15, "j");
      expect_near(sp.first, e1, 1e-14, "j'");
    }
  }
}

TEST(BesselKernel, EdgeCases) {
  const cplx z(1.3, 0.7);
  // The arguments are kind, spherical flag, derivative order, order ν and z; spherical J at zero
  // gives j_0 = 1, j_1 = 0, j_0'' = −1/3 and j_1' = 1/3.
  EXPECT_EQ(ok(bessel(kJ, true, 0, 0.0, 0.0)), cplx(1.0));
  EXPECT_EQ(ok(bessel(kJ, true, 1, 0.0, 0.0)), cplx(0.0));
  EXPECT_DOUBLE_EQ(ok(bessel(kJ, true, 2, 0.0, 0.0)).real(), -1.0 / 3.0);
  EXPECT_DOUBLE_EQ(ok(bessel(kJ, true, 1, 1.0, 0.0)).real(), 1.0 / 3.0);
  // A non-integer spherical order at z = 0 is refused as non-finite.
  expect_error(bessel(kJ, true, 0, 0.5, 0.0), ErrorTag::SpecialFunction,
               "special-function evaluation failed: non-finite Bessel result");
  // A subnormal order is +0.
  EXPECT_EQ(ok(bessel(kY, false, 0, 4.9e-324, z)), ok(bessel(kY, false, 0, 0.0, z)));
  // Negative orders by the kernel's reflection.
  EXPECT_EQ(ok(bessel(kJ, false, 0, -3.0, z)), -ok(bessel(kJ, false, 0, 3.0, z)));
  EXPECT_EQ(ok(bessel(kY, false, 0, -2.0, z)), ok(bessel(kY, false, 0, 2.0, z)));
  // From J_{−ν} = cos(νπ) J_ν − sin(νπ) Y_ν with ν = 1/2, this must hold exactly.
  EXPECT_EQ(ok(bessel(kJ, false, 0, -0.5, z)), -ok(bessel(kY, false, 0, 0.5, z)));
  // Derivatives at order 0.
  EXPECT_EQ(ok(bessel(kJ, false, 1, 0.0, z)), -ok(bessel(kJ, false, 0, 1.0, z)));
  // An order of −0 is handled like +0.
  EXPECT_EQ(ok(bessel(kH2, false, 1, -0.0, z)), -ok(bessel(kH2, false, 0, 1.0, z)));
  {
    // C'' = (C_{ν−2} − 2C_ν + C_{ν+2})/4; the sequence started at order −2 puts orders −2, 0 and 2
    // in v[0], v[2] and v[4].
    cplx v[5];
    ASSERT_EQ(cbessel::sequence(cbessel::Kind::H1, -2.0, z, 5, v), cbessel::Status::ok);
    EXPECT_EQ(ok(bessel(kH1, false, 2, 0.0, z)), (v[0] - 2.0 * v[2] + v[4]) * 0.25);
  }
  // Y at zero: the library's message after the prefix.
  for (bool sph : {false, true})
    expect_error(bessel(kY, sph, 0, 2.0, 0.0), ErrorTag::SpecialFunction,
                 "special-function evaluation failed: invalid input: check z and nu constraints");
  // Rejected before any evaluation.
  const std::string bad = "finite order/argument and derivative 0, 1 or 2 required";
  expect_error(bessel(kJ, false, 0, INFINITY, z), ErrorTag::InvalidInput, bad);
  expect_error(bessel(kJ, false, 0, 1.0, cplx(NAN, 0.0)), ErrorTag::InvalidInput, bad);
  // Derivative order 3 lies outside the supported 0 to 2.
  expect_error(bessel(kJ, false, 3, 1.0, z), ErrorTag::InvalidInput, bad);
  // Overflow is a failure, never an infinity.
  expect_error(bessel(kY, false, 0, 300.0, 0.5), ErrorTag::SpecialFunction,
               "special-function evaluation failed: overflow: result magnitude exceeds "
               "representable range");
}

TEST(BesselKernel, SphericalFactor) {
  for (double zero : {0.0, -0.0}) {
    // On the negative real axis both signs of the zero imaginary part give −i·sqrt(π/4).
    const cplx s = spherical_factor({-2.0, zero});
    EXPECT_EQ(s.real(), 0.0);
    EXPECT_DOUBLE_EQ(s.imag(), -std::sqrt(pi / 4.0));
  }
  const cplx s = spherical_factor({2.0, 0.0});
  EXPECT_DOUBLE_EQ(s.real(), std::sqrt(pi / 4.0));
  EXPECT_EQ(s.imag(), 0.0);
  // z = 0 gives NaN rather than an infinity.
  EXPECT_TRUE(std::isnan(spherical_factor(0.0).real()));
}

// Near the origin (|2z|^2 below the normal range, or zero) the factor keeps
// every digit: s = sqrt(pi / (2|z|)) e^{-i arg(z) / 2}, arg taken from above
// on the negative axis; and y_0(z) = -cos(z) / z = -1/z there (DLMF 10.49.4).
TEST(BesselKernel, SphericalFactorAtTinyArguments) {
  const cplx cases[] = {{1e-160, 0.0},     {3e-156, 0.0},      {0.0, 1e-200},  {-3e-170, 0.0},
                        {-3e-170, -0.0},   {1e-300, -2e-300},  {-7e-158, 4e-158}, {2e-308, 0.0},
                        {1e-320, 0.0},     {0.0, -4.9e-324}};
  for (const cplx z : cases) {
    const double r = std::abs(z);
    // The reference argument is π on the negative real axis, whatever the sign of the zero
    // imaginary part.
    const double arg = (z.real() < 0.0 && z.imag() == 0.0) ? pi : std::arg(z);
    const cplx expect_s = std::polar(std::sqrt(pi / 2.0) / std::sqrt(r), -0.5 * arg);
    expect_near(spherical_factor(z), expect_s, 4e-16, "s");
    if (r < 1e-300) continue;  // -1/z is beyond the double range
    const cplx expect_y = -std::polar(1.0 / r, -arg);
    expect_near(ok(bessel(kY, true, 0, 0.0, z)), expect_y, 1e-15, "y0");
    expect_near(ok(bessel(kH1, true, 0, 0.0, z)), cplx(0.0, 1.0) * expect_y, 1e-15, "h1_0");
  }
}

TEST(BesselKernel, ExactQuarterPoints) {
  // Whole and half-integer multiples give exact 0 and ±1, with none of the rounding std::cos would
  // add.
  EXPECT_EQ(cos_pi(200.0), 1.0);
  EXPECT_EQ(sin_pi(200.0), 0.0);
  EXPECT_EQ(cos_pi(2.5), 0.0);
  EXPECT_EQ(sin_pi(2.5), 1.0);
  EXPECT_EQ(sin_pi(3.5), -1.0);
  EXPECT_EQ(cos_pi(3.0), -1.0);
  EXPECT_NEAR(cos_pi(0.3), std::cos(0.3 * pi), 1e-16);
  EXPECT_NEAR(sin_pi(1.7), std::sin(1.7 * pi), 1e-15);
}

// First and second derivatives against central differences of the values, for
// every kind, cylindrical and spherical, negative orders included.
TEST(BesselKernel, DerivativesMatchFiniteDifferences) {
  const double h = 5e-4;  // fourth-order stencils
  for (const cplx z : {cplx(2.3, 0.4), cplx(-4.0, 1.5), cplx(0.9, -0.6), cplx(12.0, 0.0)}) {
    for (BesselKind kind : {kJ, kY, kH1, kH2}) {
      for (bool sph : {false, true}) {
        for (double nu : {0.0, 1.0, 2.5, -1.3, 7.0}) {
          auto f = [&](cplx w) { return ok(bessel(kind, sph, 0, nu, w)); };
          const cplx fp2 = f(z + 2.0 * h), fp1 = f(z + h), f0 = f(z), fm1 = f(z - h),
                     fm2 = f(z - 2.0 * h);
          const cplx fd1 = (-fp2 + 8.0 * fp1 - 8.0 * fm1 + fm2) / (12.0 * h);
          const cplx fd2 = (-fp2 + 16.0 * fp1 - 30.0 * f0 + 16.0 * fm1 - fm2) / (12.0 * h * h);
          // Both tolerances scale with |f| + |f'| + |f''|, so small values near zeros of f do not
          // tighten the test; the second difference divides by h² and gets the looser 1e-7.
          const double scale = std::abs(f0) + std::abs(fd1) + std::abs(fd2);
          const std::string what = "kind " + std::to_string(int(kind)) + " sph " +
                                   std::to_string(sph) + " nu " + std::to_string(nu);
          EXPECT_LT(std::abs(ok(bessel(kind, sph, 1, nu, z)) - fd1), 1e-9 * scale) << what << z;
          EXPECT_LT(std::abs(ok(bessel(kind, sph, 2, nu, z)) - fd2), 1e-7 * scale) << what << z;
        }
      }
    }
  }
}

TEST(BesselKernel, HankelBelow) {
  const cplx z(3.0, 0.5);
  cplx v[3];
  ASSERT_EQ(cbessel::sequence(cbessel::Kind::H1, -1.0, z, 3, v), cbessel::Status::ok);
  // The sequence from order −1 gives v = H_{−1}, H_0, H_1; hankel_below(0) must return (−H_1, H_0)
  // and hankel_below(1) must return (H_0, H_1), that is orders n−1 and n.
  const auto p0 = hankel_below(0, z);
  ASSERT_TRUE(p0.ok());
  EXPECT_EQ(p0->first, -v[2]);
  EXPECT_EQ(p0->second, v[1]);
  const auto p1 = hankel_below(1, z);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->first, v[1]);
  EXPECT_EQ(p1->second, v[2]);
}

TEST(RadialFunctions, ClosedValuesAndRejections) {
  const auto r0 = spherical_radial(0, false, 0.0);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0->value, cplx(1.0));
  EXPECT_DOUBLE_EQ(r0->second.real(), -1.0 / 3.0);
  EXPECT_DOUBLE_EQ(spherical_radial(2, false, 0.0)->second.real(), 2.0 / 15.0);
  // Spherical degrees run from 0 to 256; 257 and a non-finite argument get the same message.
  const std::string sph_bad = "require finite argument and 0 <= l <= 256";
  EXPECT_EQ(spherical_radial(257, false, 1.0).error().message(), sph_bad);
  EXPECT_EQ(spherical_radial(1, false, cplx(INFINITY, 0.0)).error().message(), sph_bad);
  // The outgoing function at zero is refused, here with both zero parts negative.
  EXPECT_EQ(spherical_radial(1, true, cplx(-0.0, -0.0)).error().message(),
            "outgoing spherical waves are singular at zero");

  // At zero, J_{−1}' = −J_1'(0) = −1/2, J_{−2}'' = J_2''(0) = 1/4, J_3''(0) = 0 and J_0''(0) =
  // −1/2.
  const auto c1 = cylindrical_radial(-1, false, 0.0);
  EXPECT_EQ(c1->first, cplx(-0.5));
  EXPECT_EQ(cylindrical_radial(-2, false, 0.0)->second, cplx(0.25));
  EXPECT_EQ(cylindrical_radial(3, false, 0.0)->second, cplx(0.0));
  EXPECT_EQ(cylindrical_radial(0, false, 0.0)->second, cplx(-0.5));
  EXPECT_EQ(cylindrical_radial(2, true, 0.0).error().message(),
            "outgoing cylindrical waves are singular at zero");
  // INT32_MIN, whose absolute value does not fit in an int32, is refused like any order above 256.
  EXPECT_EQ(cylindrical_radial(std::numeric_limits<std::int32_t>::min(), false, 1.0).error().message(),
            "require finite argument and |m| <= 256");
  EXPECT_EQ(cylindrical_radial(257, false, 1.0).error().tag(), ErrorTag::InvalidInput);
  // C_{-n} = (-1)^n C_n in all three members, series and kernel paths.
  for (const cplx z : {cplx(0.3, 0.1), cplx(2.0, -1.0)}) {
    for (bool singular : {false, true}) {
      for (int n : {1, 2, 7}) {
        const auto p = cylindrical_radial(n, singular, z), q = cylindrical_radial(-n, singular, z);
        ASSERT_TRUE(p.ok() && q.ok());
        const double u = (n % 2) ? -1.0 : 1.0;
        EXPECT_EQ(q->value, u * p->value);
        EXPECT_EQ(q->first, u * p->first);
        EXPECT_EQ(q->second, u * p->second);
      }
    }
  }
}

// Both sides of |z| = 0.5 (series below, kernel at and above) agree, and the
// triples satisfy the differential equations.
TEST(RadialFunctions, ContinuousAcrossTheSeriesBoundary) {
  for (const double t : {0.0, 0.3, 0.75, 1.0, -0.5}) {
    const cplx dir = std::polar(1.0, pi * t);
    // below lies just inside |z| = 0.5 and at lies on it, taken along five directions.
    const cplx below = 0.5 * (1.0 - 1e-13) * dir, at = 0.5 * dir;
    for (int n : {0, 1, 3, 10}) {
      // The points differ by 1e-13 relative; values scale like z^n.
      const double tol = 1e-14 + (n + 2) * 1e-13;
      const auto a = spherical_radial(n, false, below), b = spherical_radial(n, false, at);
      ASSERT_TRUE(a.ok() && b.ok());
      expect_near(a->value, b->value, tol, "j");
      expect_near(a->first, b->first, tol, "j'");
      expect_near(a->second, b->second, tol, "j''");
      const auto c = cylindrical_radial(-n, false, below), d = cylindrical_radial(-n, false, at);
      ASSERT_TRUE(c.ok() && d.ok());
      expect_near(c->value, d->value, tol, "J");
      expect_near(c->first, d->first, tol, "J'");
      expect_near(c->second, d->second, tol, "J''");
    }
  }
  // Bessel equations z^2 f'' + z f' + (z^2 - n^2) f = 0 and
  // z^2 f'' + 2 z f' + (z^2 - l(l+1)) f = 0 for the outgoing functions.
  for (const cplx z : {cplx(0.7, 0.1), cplx(-3.0, 2.0), cplx(25.0, 0.0)}) {
    for (int n : {0, 2, 9}) {
      const auto c = cylindrical_radial(n, true, z);
      ASSERT_TRUE(c.ok());
      // Residual of Bessel's equation for the outgoing function, judged relative to |z² f| and
      // looser for higher orders.
      const cplx res = z * z * c->second + z * c->first + (z * z - double(n * n)) * c->value;
      EXPECT_LT(std::abs(res), 1e-13 * std::abs(z * z * c->value) * (1 + n)) << z << " " << n;
      const auto s = spherical_radial(n, true, z);
      ASSERT_TRUE(s.ok());
      const cplx rs =
          z * z * s->second + 2.0 * z * s->first + (z * z - double(n * (n + 1))) * s->value;
      EXPECT_LT(std::abs(rs), 1e-13 * std::abs(z * z * s->value) * (1 + n)) << z << " " << n;
    }
  }
}

// Outgoing cylindrical triples near the origin, where |z|^4 leaves the normal
// range: H1_n''(z) = -(i/pi) c_n z^(-n-2) (1 + O(z^2 ln z)), from H1_0 ~
// (2i/pi) ln z and H1_n ~ -(i/pi) (n-1)! (2/z)^n (DLMF 10.7.2, 10.7.7), with
// c_0 = 2 and c_n = (n-1)! 2^n n(n+1).
TEST(RadialFunctions, OutgoingCylindricalSecondDerivativeNearTheOrigin) {
  struct Case {
    int m;
    cplx z;
  };
  const Case cases[] = {{0, {1e-85, 0.0}},     {0, {0.0, 1e-100}},     {0, {-3e-90, 2e-90}},
                        {0, {-1e-120, -0.0}},  {0, {1e-154, 0.0}},     {0, {-8e-155, 2e-155}},
                        {1, {1e-80, 0.0}},     {-1, {-2e-95, -1e-95}}, {1, {0.0, 3e-90}}};
  for (const Case& c : cases) {
    const auto t = cylindrical_radial(c.m, true, c.z);
    ASSERT_TRUE(t.ok()) << c.z;
    const int n = std::abs(c.m);
    // c_n as in the comment above; u restores the factor (−1)^n for negative odd orders.
    const double cn = n == 0 ? 2.0 : std::tgamma(n) * std::ldexp(1.0, n) * n * (n + 1);
    const double u = (c.m < 0 && n % 2) ? -1.0 : 1.0;
    const cplx zi = 1.0 / c.z;  // libstdc++'s scaled division
    cplx p = 1.0;
    // p = z^{−(n+2)}, built by repeated multiplication with one reciprocal.
    for (int k = 0; k < n + 2; ++k) p *= zi;
    expect_near(t->second, u * cplx(0.0, -cn / pi) * p, 1e-14, "H1''");
  }
}

TEST(RadialFunctions, SphericalHankelRuns) {
  // Degrees 0 to 2 give three values, and h_0(1) = sin 1 − i cos 1.
  const auto r = spherical_hankels(0, 2, 1.0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  expect_near((*r)[0], cplx(std::sin(1.0), -std::cos(1.0)), 1e-15, "h0");
  // Recurrence path against the kernel's sequence path at the edges of its range.
  for (double x : {0.5, 7.0, 10000.0}) {
    // Degrees 0 to 64 at 0.5, 7 and 10000 are compared with the same points moved a tiny step off
    // the real axis.
    const auto rec = spherical_hankels(0, 64, x);
    const auto ker = spherical_hankels(0, 64, cplx(x, 1e-300));  // forces the kernel path
    ASSERT_TRUE(rec.ok() && ker.ok());
    for (std::size_t k = 0; k < 65; ++k) expect_near((*rec)[k], (*ker)[k], 1e-13, "h");
  }
  // A run of a single degree must equal the value member of spherical_radial.
  const auto single = spherical_hankels(3, 3, cplx(2.0, 1.0));
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  const auto triple = spherical_radial(3, true, cplx(2.0, 1.0));
  expect_near((*single)[0], triple->value, 1e-15, "h3");
}

// --- Arrays and their residual ---------------------------------------------

std::vector<cplx> args(std::size_t n) {
  std::vector<cplx> zs;
  // Fixed points whose real parts step from 0.3 to 6.22 and repeat every 17, and whose imaginary
  // parts step from −0.4 to 0.4 and repeat every 5.
  for (std::size_t i = 0; i < n; ++i) zs.emplace_back(0.3 + 0.37 * double(i % 17), 0.2 * double(i % 5) - 0.4);
  return zs;
}

TEST(BesselArrays, BroadcastLengths) {
  // One order broadcasts over five arguments, and each value equals a scalar call bit for bit.
  const auto five = bessel_array({1.5}, args(5), kJ, false, 0);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->values.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(five->values[i], ok(bessel(kJ, false, 0, 1.5, args(5)[i])));
  // Three orders against five arguments cannot broadcast; no orders with one argument gives an
  // empty result but with two arguments is refused, and one order with no arguments gives an empty
  // result.
  EXPECT_EQ(bessel_array({1.0, 2.0, 3.0}, args(5), kJ, false, 0).error().message(), kBesselLengths);
  EXPECT_EQ(bessel_array({}, args(1), kJ, false, 0)->values.size(), 0u);
  EXPECT_EQ(bessel_array({}, args(2), kJ, false, 0).error().message(), kBesselLengths);
  EXPECT_EQ(bessel_array({1.0}, {}, kJ, false, 0)->values.size(), 0u);
  // A single-element call with derivative 2 is refused with the length message.
  EXPECT_EQ(bessel_array({1.0}, args(1), kJ, false, 2).error().message(), kBesselLengths);
  // An element failure is returned unchanged.
  const auto bad = bessel_array({0.0}, {cplx(1.0), cplx(0.0)}, kY, false, 0);
  ASSERT_FALSE(bad.ok());
  // message() holds the text without the special-function prefix that display() adds.
  EXPECT_EQ(bad.error().message(), "invalid input: check z and nu constraints");
}

// Pushforward against central differences along the tangent, pullback
// against pushforward (dot-product test), for value and derivative arrays.
TEST(BesselArrays, PushforwardAndPullback) {
  const std::vector<double> orders = {0.0, 1.0, 2.5, -1.5, 4.0, 0.7};
  const auto zs = args(6);
  const std::vector<cplx> t = {{0.3, -0.2}, {1.0, 0.0}, {-0.5, 0.4}, {0.0, 1.0}, {0.2, 0.2}, {-1.0, 0.1}};
  const std::vector<cplx> g = {{0.1, 0.9}, {-0.4, 0.3}, {1.0, -1.0}, {0.5, 0.0}, {0.0, -0.7}, {0.3, 0.3}};
  for (BesselKind kind : {kJ, kY, kH1, kH2}) {
    for (bool sph : {false, true}) {
      for (std::uint8_t d : {0, 1}) {
        // d selects value arrays (0) or first-derivative arrays (1); the pushforward must then be
        // the next derivative along t.
        const auto arr = bessel_array(orders, zs, kind, sph, d);
        ASSERT_TRUE(arr.ok());
        const auto pf = arr->residual.pushforward(t);
        ASSERT_TRUE(pf.ok());
        // Central difference with h = 1e-5, checked relative to |fd| + |value|.
        const double h = 1e-5;
        for (std::size_t i = 0; i < 6; ++i) {
          const cplx fd = (ok(bessel(kind, sph, d, orders[i], zs[i] + h * t[i])) -
                           ok(bessel(kind, sph, d, orders[i], zs[i] - h * t[i]))) / (2.0 * h);
          EXPECT_LT(std::abs((*pf)[i] - fd), 1e-7 * (std::abs(fd) + std::abs(arr->values[i])));
        }
        const auto pb = arr->residual.pullback(g);
        ASSERT_TRUE(pb.ok());
        // Dot-product test: Re⟨g, J t⟩ must equal Re⟨J^H g, t⟩.
        double lhs = 0.0, rhs = 0.0;
        for (std::size_t i = 0; i < 6; ++i) {
          lhs += (std::conj(g[i]) * (*pf)[i]).real();
          rhs += (std::conj((*pb)[i]) * t[i]).real();
        }
        EXPECT_NEAR(lhs, rhs, 1e-13 * (std::abs(lhs) + 1.0));
      }
    }
  }
}

TEST(BesselArrays, TangentRules) {
  const auto arr = bessel_array({1.0, 2.0, 3.0}, args(3), kJ, false, 0);
  ASSERT_TRUE(arr.ok());
  const BesselResidual& r = arr->residual;
  // A length-1 tangent serves every element.
  const auto one_t = r.pushforward(std::vector<cplx>{{0.5, 0.5}});
  const auto full_t = r.pushforward(std::vector<cplx>(3, {0.5, 0.5}));
  ASSERT_TRUE(one_t.ok() && full_t.ok());
  EXPECT_EQ(*one_t, *full_t);
  // A length-2 tangent, a NaN tangent, a length-1 cotangent and an infinite cotangent entry are
  // each refused.
  EXPECT_EQ(r.pushforward(std::vector<cplx>(2)).error().message(), kBesselTangent);
  EXPECT_EQ(r.pushforward(std::vector<cplx>{{NAN, 0.0}}).error().message(), kBesselTangent);
  EXPECT_EQ(r.pullback(std::vector<cplx>{1.0}).error().message(), kBesselCotangent);
  EXPECT_EQ(r.pullback(std::vector<cplx>{1.0, {0.0, INFINITY}, 1.0}).error().message(),
            kBesselCotangent);
  // Zero tangents and cotangents skip evaluation: no error even for Y at 0.
  const auto y0 = BesselResidual::create({0.0}, {cplx(0.0)}, kY, false, 0);
  ASSERT_TRUE(y0.ok());
  // Y_0(0) is undefined, yet a −0 tangent comes back with its sign and a zero cotangent succeeds;
  // a nonzero cotangent must fail.
  EXPECT_EQ(y0->pushforward(std::vector<cplx>{cplx(-0.0, 0.0)})->at(0), cplx(-0.0, 0.0));
  EXPECT_TRUE(y0->pullback(std::vector<cplx>{0.0}).ok());
  EXPECT_FALSE(y0->pullback(std::vector<cplx>{1.0}).ok());
  // Derivative 0 pulls back with first derivatives: g = 1 gives conj(f'(z)).
  const cplx z(1.2, 0.3);
  // Three orders share one argument z, so the pullback has one entry, the sum of conj(H1_ν'(z))
  // over ν = 0, 1, 2.
  const auto shared = BesselResidual::create({0.0, 1.0, 2.0}, {z}, kH1, false, 0);
  ASSERT_TRUE(shared.ok());
  const auto sum = shared->pullback(std::vector<cplx>(3, 1.0));
  ASSERT_TRUE(sum.ok());
  ASSERT_EQ(sum->size(), 1u);
  cplx expect = 0.0;
  for (double nu : {0.0, 1.0, 2.0}) expect += std::conj(ok(bessel(kH1, false, 1, nu, z)));
  EXPECT_LT(std::abs((*sum)[0] - expect), 1e-15 * std::abs(expect));
  // With no orders, the single shared argument still receives a zero gradient.
  const auto empty = BesselResidual::create({}, {z}, kJ, false, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty->pullback({}), std::vector<cplx>{0.0});
}

TEST(BesselArrays, SameResultsWithOneAndEightThreads) {
  std::vector<double> orders;
  // Orders step by 0.5 from −3 to 8 and repeat every 23 elements.
  for (int i = 0; i < 200; ++i) orders.push_back(0.5 * (i % 23) - 3.0);
  const auto zs = args(200);
  std::vector<cplx> g(200, {0.3, -0.7});
  // Sets the thread count, then returns the values and the pullback for the first n elements, so
  // the two runs can be compared bitwise.
  auto run = [&](std::uint64_t threads, std::size_t n) {
    quorix_core::threads::set_num_threads(threads);
    std::vector<double> o(orders.begin(), orders.begin() + n);
    std::vector<cplx> a(zs.begin(), zs.begin() + n);
    auto arr = bessel_array(o, a, kH1, true, 1);
    EXPECT_TRUE(arr.ok());
    auto pb = arr->residual.pullback(std::span<const cplx>(g.data(), n));
    EXPECT_TRUE(pb.ok());
    std::vector<cplx> all = arr->values;
    all.insert(all.end(), pb->begin(), pb->end());
    return all;
  };
  // n = 63, 64 and 200 must each give identical vectors on one and eight threads.
  for (std::size_t n : {63u, 64u, 200u}) EXPECT_EQ(run(1, n), run(8, n)) << n;
  // Restores the default thread count, since run leaves its last setting in place.
  quorix_core::threads::set_num_threads(std::nullopt);
}

}  // namespace
