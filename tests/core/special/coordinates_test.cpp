/*
 * Tests the point and vector derivative maps of the coordinate kinds against reference formulas
 * written out here. point_pushforward and vector_pushforward must match central finite differences
 * of transform and rotate. point_pullback and vector_pullback must be their adjoints under a real
 * inner product. The round-trip pairs must compose to the identity, and points on an axis or at
 * the origin must give kUndefinedAtAxis except for the directions where the map stays defined.
 * Non-finite inputs must report a fixed message, and length must fall back to hypot outside a safe
 * range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "core/special/coordinates.hpp"

namespace qc = quorix_core::special::coordinates;
using qc::CoordinateTransform;
using K = qc::CoordinateTransform;
using cplx = std::complex<double>;
using qc::Point;
using qc::Vector;

namespace {

// Every kind; each loop over it exercises all eight transforms.
const K kAll[] = {K::car2cyl, K::car2sph, K::cyl2car, K::cyl2sph, K::sph2car, K::sph2cyl, K::car2pol, K::pol2car};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The point transforms written out independently of the code under test.
Point transform(K kind, const Point& p) {
  switch (kind) {
    // The cylindrical angle comes from atan2(y, x), so it lies in (-pi, pi]. The test points keep
    // well away from the cut at pi.
    case K::car2cyl: return {std::hypot(p[0], p[1]), std::atan2(p[1], p[0]), p[2]};
    case K::car2pol: return {std::hypot(p[0], p[1]), std::atan2(p[1], p[0]), 0.0};
    case K::car2sph: {
      const double rho = std::hypot(p[0], p[1]);
      // The polar angle is atan2(rho, z), measured from +z. For example, (0, 0, -2) gives theta =
      // pi.
      return {std::hypot(rho, p[2]), std::atan2(rho, p[2]), std::atan2(p[1], p[0])};
    }
    case K::cyl2car: return {p[0] * std::cos(p[1]), p[0] * std::sin(p[1]), p[2]};
    case K::pol2car: return {p[0] * std::cos(p[1]), p[0] * std::sin(p[1]), 0.0};
    // Treats (rho, z) as the Cartesian pair of the spherical half plane. phi carries over
    // unchanged into the third slot.
    case K::cyl2sph: return {std::hypot(p[0], p[2]), std::atan2(p[0], p[2]), p[1]};
    case K::sph2car:
      return {p[0] * std::sin(p[1]) * std::cos(p[2]), p[0] * std::sin(p[1]) * std::sin(p[2]), p[0] * std::cos(p[1])};
    // The output order is (rho, phi, z): phi moves from slot 2 to slot 1.
    case K::sph2cyl: return {p[0] * std::sin(p[1]), p[2], p[0] * std::cos(p[1])};
  }
  return {};
}

// Applies the frame matrix of kind at p to v. M is read row-major, so out[i] is row i of M dotted
// with v.
Vector rotate(K kind, const Point& p, const Vector& v) {
  const auto f = qc::frame(kind, p);
  Vector out;
  for (int i = 0; i < 3; ++i) out[i] = f.M[3 * i] * v[0] + f.M[3 * i + 1] * v[1] + f.M[3 * i + 2] * v[2];
  return out;
}

double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double dot(const Vector& a, const Vector& b) {
  double s = 0;
  // Treats each complex component as two real coordinates. The adjoint checks below then hold
  // separately for the real and imaginary parts.
  for (int i = 0; i < 3; ++i) s += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
  return s;
}

// Generic points (off the axis, angles away from the branch cut of atan2).
const std::vector<Point> kPoints = {{0.7, 0.4, -1.3}, {-0.6, 1.1, 0.9}, {2.0, -0.5, 0.3}, {0.2, 0.3, 4.0}};

void expect_error(const quorix_core::Error& e, const char* message) {
  EXPECT_EQ(e.tag(), quorix_core::ErrorTag::InvalidInput);
  EXPECT_EQ(e.message(), message);
}

}  // namespace

// With h = 1e-6 the central difference has truncation error of order h^2 and rounding error near
// 1e-10. The tolerance of 1e-8 covers both, while the adjoint identities are exact algebra and get
// 1e-14.
TEST(Coordinates, PushforwardMatchesFiniteDifferencesAndPullbackIsAdjoint) {
  // A fixed seed keeps the random directions the same on every run.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double h = 1e-6;
  for (K kind : kAll) {
    for (const auto& p : kPoints) {
      for (int trial = 0; trial < 3; ++trial) {
        const Point dp{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)};
        const auto out = qc::point_pushforward(p, kind, dp);
        ASSERT_TRUE(out.ok());
        Point a = p, b = p;
        // a and b sit one step h on either side of p along dp; they are reused for the vector
        // check further down.
        for (int j = 0; j < 3; ++j) a[j] += h * dp[j], b[j] -= h * dp[j];
        const Point ta = transform(kind, a), tb = transform(kind, b);
        // Compares each pushforward component with (T(p + h dp) - T(p - h dp)) / 2h.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR((*out)[i], (ta[i] - tb[i]) / (2 * h), 1e-8) << int(kind) << " " << i;
        const auto back = qc::point_pullback(p, kind, c);
        ASSERT_TRUE(back.ok());
        // Adjoint check: <J dp, c> must equal <dp, J^T c>.
        EXPECT_NEAR(dot(*out, c), dot(dp, *back), 1e-14) << int(kind);

        // Vectors: d/ds of M(p + s dp) (v + s dv).
        const Vector v{cplx(u(rng), u(rng)), cplx(u(rng), u(rng)), cplx(u(rng), u(rng))};
        const Vector dv{cplx(u(rng), u(rng)), cplx(u(rng), u(rng)), cplx(u(rng), u(rng))};
        const Vector cv{cplx(u(rng), u(rng)), cplx(u(rng), u(rng)), cplx(u(rng), u(rng))};
        const auto vt = qc::vector_pushforward(v, p, kind, dv, dp);
        ASSERT_TRUE(vt.ok());
        Vector va, vb;
        for (int j = 0; j < 3; ++j) va[j] = v[j] + h * dv[j], vb[j] = v[j] - h * dv[j];
        // Both the point and the vector move by one step, so the difference captures both the
        // frame's change with p and the change of v.
        const Vector ra = rotate(kind, a, va), rb = rotate(kind, b, vb);
        for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs((*vt)[i] - (ra[i] - rb[i]) / (2 * h)), 1e-8) << int(kind);
        const auto vc = qc::vector_pullback(v, p, kind, cv);
        ASSERT_TRUE(vc.ok());
        // vector_pullback splits its result into a vector part, paired with dv, and a point part,
        // paired with dp. The two pairings together must equal the pairing of the pushforward with
        // cv.
        EXPECT_NEAR(dot(*vt, cv), dot(dv, vc->vector) + dot(dp, vc->point), 1e-14) << int(kind);
      }
    }
  }
}

TEST(Coordinates, RoundTrips) {
  // Only the three-component pairs are used. The polar kinds drop the third slot and cannot give
  // back a full point.
  const std::pair<K, K> pairs[] = {{K::car2cyl, K::cyl2car}, {K::car2sph, K::sph2car}, {K::cyl2sph, K::sph2cyl}};
  const Vector v{cplx(0.3, -1.0), cplx(2.0, 0.5), cplx(-0.7, 0.1)};
  for (const auto& [there, back] : pairs) {
    for (const auto& p : kPoints) {
      const Point q = transform(there, p);
      // Frames compose to the identity: M_back(q) M_there(p) v = v.
      const Vector w = rotate(back, q, rotate(there, p, v));
      for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(w[i] - v[i]), 1e-15);
      // Tangent maps are inverse to each other.
      const Point dp{0.3, -0.2, 0.9};
      const auto t = qc::point_pushforward(p, there, dp);
      ASSERT_TRUE(t.ok());
      // Chain rule: J_back(q) J_there(p) must be the identity, so pushing dp there and back
      // returns dp.
      const auto t2 = qc::point_pushforward(q, back, *t);
      ASSERT_TRUE(t2.ok());
      for (int i = 0; i < 3; ++i) EXPECT_NEAR((*t2)[i], dp[i], 1e-14);
    }
  }
}

TEST(Coordinates, AxisAndOrigin) {
  // The check is exact and also compares sign bits, so a result of +0.0 fails where -0.0 is
  // expected, and the reverse.
  auto ok = [](const quorix_core::Result<Point>& r, Point want) {
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((*r)[i], want[i]) << i;
      EXPECT_EQ(std::signbit((*r)[i]), std::signbit(want[i])) << i;
    }
  };
  // On the z axis, car2cyl has a defined derivative only for motion along z. A step of 0.5 in z
  // comes back as 0.5 in z.
  ok(qc::point_pushforward({0, 0, 1}, K::car2cyl, {0, 0, 0.5}), {0, 0, 0.5});
  expect_error(qc::point_pushforward({0, 0, 1}, K::car2cyl, {1, 0, 0.5}).error(), qc::kUndefinedAtAxis);
  // At z = -2 a step of +0.5 in z moves toward the origin, so r falls by 0.5. The theta rate must
  // be a negative zero, and the sign-bit check enforces that.
  ok(qc::point_pushforward({0, 0, -2}, K::car2sph, {0, 0, 0.5}), {-0.5, -0.0, 0});
  expect_error(qc::point_pushforward({0, 0, -2}, K::car2sph, {0.1, 0, 0.5}).error(), qc::kUndefinedAtAxis);
  // At the origin only the zero step is defined; any nonzero step errors.
  ok(qc::point_pushforward({0, 0, 0}, K::car2sph, {0, 0, 0}), {0, 0, 0});
  expect_error(qc::point_pushforward({0, 0, 0}, K::car2sph, {0, 0, 1}).error(), qc::kUndefinedAtAxis);
  // At z = -2 a cotangent on r alone pulls back to dr/dz = z/r = -1 in z. A cotangent on theta or
  // phi is undefined there.
  ok(qc::point_pullback({0, 0, -2}, K::car2sph, {1, 0, 0}), {0, 0, -1});
  expect_error(qc::point_pullback({0, 0, -2}, K::car2sph, {0, 1, 0}).error(), qc::kUndefinedAtAxis);
  expect_error(qc::point_pullback({0, 0, -2}, K::car2sph, {0, 0, 1}).error(), qc::kUndefinedAtAxis);
  // For cyl2sph at rho = z = 0, a cotangent on spherical phi (slot 2) maps to cylindrical phi
  // (slot 1). A cotangent on r errors.
  ok(qc::point_pullback({0, 0.4, 0}, K::cyl2sph, {0, 0, 1}), {0, 1, 0});
  expect_error(qc::point_pullback({0, 0.4, 0}, K::cyl2sph, {1, 0, 0}).error(), qc::kUndefinedAtAxis);
  // With x = y = 0, the car2pol angle has no derivative; z = 5 does not matter.
  expect_error(qc::point_pullback({0, 0, 5}, K::car2pol, {0, 2, 0}).error(), qc::kUndefinedAtAxis);

  // A negative rho is not special for cyl2sph.
  const auto neg = qc::point_pushforward({-0.5, 0.3, 1}, K::cyl2sph, {0.2, 0.7, 0.1});
  ASSERT_TRUE(neg.ok());
  EXPECT_NEAR((*neg)[0], 0.0, 1e-16);
  EXPECT_NEAR((*neg)[1], 0.2, 1e-16);
  EXPECT_EQ((*neg)[2], 0.7);

  // Vector forms on the axis: phi = atan2(0, 0) = 0 gives M = identity.
  const Vector dv{cplx(1, 2), cplx(3, -4), cplx(-5, 6)};
  // With v = 0 and dp = 0, only M dv remains, and on the axis M is the identity.
  const auto vt = qc::vector_pushforward({}, {0, 0, 1}, K::car2cyl, dv, {0, 0, 0});
  ASSERT_TRUE(vt.ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*vt)[i], dv[i]);
  // Any step off the axis is undefined there, however small.
  expect_error(qc::vector_pushforward({}, {0, 0, 1}, K::car2cyl, dv, {0, 1e-3, 0}).error(), qc::kUndefinedAtAxis);
  // A vector with an x component needs the frame's derivative on the axis, which is undefined.
  expect_error(qc::vector_pullback({cplx(1), cplx(0), cplx(0)}, {0, 0, 1}, K::car2cyl, dv).error(),
               qc::kUndefinedAtAxis);
  // A vector along z alone must pull back with a zero point part.
  const auto vc = qc::vector_pullback({cplx(0), cplx(0), cplx(3)}, {0, 0, 1}, K::car2cyl, dv);
  ASSERT_TRUE(vc.ok());
  for (double c : vc->point) EXPECT_EQ(c, 0.0);
}

TEST(Coordinates, PolarKindsLeaveTheThirdSlot) {
  const Point p{0.8, -0.6, 3.0}, d{0.1, 0.2, 0.3};
  for (K kind : {K::car2pol, K::pol2car}) {
    // The third slot of the point results is 0, whatever p[2] and d[2] hold.
    EXPECT_EQ((*qc::point_pushforward(p, kind, d))[2], 0.0);
    EXPECT_EQ((*qc::point_pullback(p, kind, d))[2], 0.0);
    const Vector v{cplx(1, 1), cplx(2, -1), cplx(7, 8)}, dv{cplx(0.5, 0), cplx(0, 0.5), cplx(-2, 3)};
    // In contrast to the point results, the vector maps pass the third component through
    // unchanged.
    EXPECT_EQ(rotate(kind, p, v)[2], v[2]);
    EXPECT_EQ((*qc::vector_pushforward(v, p, kind, dv, d))[2], dv[2]);
    EXPECT_EQ(qc::vector_pullback(v, p, kind, dv)->vector[2], dv[2]);
  }
}

TEST(Coordinates, NonFiniteInputs) {
  const Point good{1, 2, 3};
  const Vector v{}, bad_v{cplx(kNaN, 0), cplx(0), cplx(0)};
  // Each bad point holds one non-finite value, NaN, +inf or -inf, each in a different slot.
  for (const Point& bad : {Point{kNaN, 0, 0}, Point{0, kInf, 0}, Point{0, 0, -kInf}}) {
    expect_error(qc::validate(bad).error(), qc::kCoordinatesNotFinite);
    for (K kind : kAll) {
      expect_error(qc::point_pushforward(bad, kind, good).error(), qc::kCoordinatesNotFinite);
      expect_error(qc::point_pushforward(good, kind, bad).error(), qc::kCoordinatesNotFinite);
      expect_error(qc::point_pullback(bad, kind, good).error(), qc::kCoordinatesNotFinite);
      expect_error(qc::point_pullback(good, kind, bad).error(), qc::kCoordinatesNotFinite);
      // The point test comes first, also when the vector is not finite.
      expect_error(qc::vector_pushforward(bad_v, bad, kind, v, good).error(), qc::kCoordinatesNotFinite);
      expect_error(qc::vector_pushforward(bad_v, good, kind, v, bad).error(), qc::kCoordinatesNotFinite);
      expect_error(qc::vector_pullback(bad_v, bad, kind, v).error(), qc::kCoordinatesNotFinite);
    }
  }
  EXPECT_TRUE(qc::validate(good).ok());
  for (K kind : kAll) {
    // Once the points are finite, a non-finite v or dv reports the tangent message in pushforward,
    // and the cotangent message in pullback.
    expect_error(qc::vector_pushforward(bad_v, good, kind, v, good).error(), qc::kVectorTangentNotFinite);
    expect_error(qc::vector_pushforward(v, good, kind, bad_v, good).error(), qc::kVectorTangentNotFinite);
    expect_error(qc::vector_pullback(bad_v, good, kind, v).error(), qc::kVectorCotangentNotFinite);
    // An infinite imaginary part counts as non-finite too.
    expect_error(qc::vector_pullback(v, good, kind, {cplx(0, kInf), cplx(0), cplx(0)}).error(),
                 qc::kVectorCotangentNotFinite);
  }
}

TEST(Coordinates, LengthSwitchesToHypotOutsideTheSafeRange) {
  // Inside the safe range the plain formula gives exactly 5.
  EXPECT_EQ(qc::length(3, 4), 5.0);
  EXPECT_EQ(qc::length(3e200, 4e200), std::hypot(3e200, 4e200));
  // 1e150 squared still fits in a double, so the expected value is sqrt(fma(x, x, y*y)) rather
  // than hypot.
  EXPECT_EQ(qc::length(1e150, 1e149), std::sqrt(std::fma(1e150, 1e150, 1e149 * 1e149)));
  EXPECT_EQ(qc::length(3e-200, 4e-200), std::hypot(3e-200, 4e-200));
  EXPECT_EQ(qc::length(0, 0), 0.0);
  // An infinite input gives an infinite length rather than NaN.
  EXPECT_EQ(qc::length(kInf, 1), kInf);
}
