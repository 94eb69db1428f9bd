// Values of the coordinate transforms between Cartesian (x, y, z), cylindrical
// (rho, phi, z), spherical (r, theta, phi) and polar (rho, phi) coordinates:
// points, and the components of complex vectors re-expressed in the local
// basis of the target system at the same point (the point given in the
// source system). Polar points and vectors use the first two slots; the third
// slot of a polar result is 0.
//
// theta is the polar angle from the z axis, phi the azimuth; lengths use
// `length` (one fma and a square root in the safe range, hypot outside it).
// The caller checks finiteness.
#pragma once

#include "core/special/coordinates.hpp"

namespace quorix_core::special::coordinates {

// Components of a point or vector of the kind: 2 for the polar kinds, else 3.
int components(CoordinateTransform kind) noexcept;

Point transform_point(CoordinateTransform kind, const Point& p);
Vector transform_vector(CoordinateTransform kind, const Vector& v, const Point& p);

}  // namespace quorix_core::special::coordinates
