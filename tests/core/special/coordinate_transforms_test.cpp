/*
 * Checks the coordinate transforms through their public functions. Each kind in kAll maps a sample
 * point and a complex vector to the target system and back with its inverse kind, and the results
 * must match the inputs. Vector lengths must be unchanged. Further cases cover lengths far outside
 * the usual double range, a point on the z axis, and the polar kinds, which use only two
 * components.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "core/special/coordinate_transforms.hpp"

namespace qc = quorix_core::special::coordinates;
using K = qc::CoordinateTransform;
using cplx = std::complex<double>;

namespace {

// All eight kinds. The loops below rely on this list being complete, so a new kind must be added
// both here and to the switches in inverse and sample.
const K kAll[] = {K::car2cyl, K::car2sph, K::cyl2car, K::cyl2sph, K::sph2car, K::sph2cyl, K::car2pol, K::pol2car};

// The inverse kind of each transform.
K inverse(K kind) {
  switch (kind) {
    case K::car2cyl: return K::cyl2car;
    case K::cyl2car: return K::car2cyl;
    case K::car2sph: return K::sph2car;
    case K::sph2car: return K::car2sph;
    case K::cyl2sph: return K::sph2cyl;
    case K::sph2cyl: return K::cyl2sph;
    case K::car2pol: return K::pol2car;
    case K::pol2car: return K::car2pol;
  }
  // Reached only for a value that matches no enumerator; such a value is returned unchanged.
  return kind;
}

// A source point away from axes and origins.
qc::Point sample(K kind) {
  switch (kind) {
    case K::car2cyl:
    case K::car2sph: return {0.7, -1.3, 0.4};
    case K::car2pol: return {-0.7, 1.3, 0.0};
    case K::cyl2car:
    case K::cyl2sph: return {1.2, 2.5, -0.6};
    case K::pol2car: return {1.2, -2.5, 0.0};
    case K::sph2car:
    case K::sph2cyl: return {1.5, 0.9, -2.2};
  }
  // Like the fallback in inverse, reached only for a value outside the enumerators; it gives the
  // zero point.
  return {};
}

TEST(CoordinateTransforms, PointsAndVectorsRoundTrip) {
  for (K kind : kAll) {
    const qc::Point p = sample(kind);
    const qc::Point q = qc::transform_point(kind, p);
    const qc::Point back = qc::transform_point(inverse(kind), q);
    // The third component is nonzero only for three-component kinds. The polar kinds must leave
    // slot 2 zero, as the last test checks, so they get zero here.
    const qc::Vector v = {cplx(1, 2), cplx(-0.5, 0.25), qc::components(kind) == 3 ? cplx(3, -1) : cplx()};
    const qc::Vector w = qc::transform_vector(kind, v, p);
    // The inverse transform takes its basis at the mapped point q, not at p, so the round trip
    // must pass q.
    const qc::Vector u = qc::transform_vector(inverse(kind), w, q);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(back[i], p[i], 1e-14) << static_cast<int>(kind) << " " << i;
      EXPECT_NEAR(std::abs(u[i] - v[i]), 0.0, 1e-14) << static_cast<int>(kind) << " " << i;
    }
    // a rotation of the local basis keeps the length of the vector
    double a = 0, b = 0;
    // std::norm gives the squared magnitude of each complex component, so a and b are the squared
    // lengths before and after the change of basis.
    for (int i = 0; i < 3; ++i) a += std::norm(v[i]), b += std::norm(w[i]);
    EXPECT_NEAR(a, b, 1e-13);
  }
}

TEST(CoordinateTransforms, LengthsOutsideTheSafeRangeNeitherOverflowNorUnderflow) {
  const qc::Point big = qc::transform_point(K::car2sph, {3e200, 4e200, 0.0});
  EXPECT_DOUBLE_EQ(big[0], 5e200);
  const qc::Point tiny = qc::transform_point(K::car2cyl, {3e-200, 4e-200, 1.0});
  EXPECT_DOUBLE_EQ(tiny[0], 5e-200);
  // On the z axis, car2cyl must give a radius and an angle of exactly zero and pass z through
  // untouched; atan2(0, 0) yields 0.
  EXPECT_EQ(qc::transform_point(K::car2cyl, {0.0, 0.0, 2.0}), (qc::Point{0.0, 0.0, 2.0}));
}

TEST(CoordinateTransforms, PolarKindsLeaveTheThirdSlotZero) {
  EXPECT_EQ(qc::components(K::car2pol), 2);
  EXPECT_EQ(qc::components(K::pol2car), 2);
  EXPECT_EQ(qc::components(K::sph2cyl), 3);
  EXPECT_EQ(qc::transform_point(K::pol2car, {2.0, 0.0, 7.0})[2], 0.0);
  // The third input component, 9, must be dropped rather than carried through.
  EXPECT_EQ(qc::transform_vector(K::car2pol, {cplx(1), cplx(2), cplx(9)}, {1.0, 1.0, 0.0})[2], cplx());
}

}  // namespace
