/*
 * Evaluates the eight coordinate transforms: it maps a point from one system to another, and
 * re-expresses a complex vector's components in the target system's local basis at that point.
 * Both functions switch on the kind. Angles come from atan2 of the source coordinates and radial
 * lengths from length. The vector maps are real rotations built from the sines and cosines of phi
 * and/or theta, and they scale the real and imaginary parts alike. transform_vector reads its
 * point in the source system.
 */
#include "core/special/coordinate_transforms.hpp"

#include <cmath>

namespace quorix_core::special::coordinates {

namespace {
using K = CoordinateTransform;
}  // namespace

int components(K kind) noexcept { return (kind == K::car2pol || kind == K::pol2car) ? 2 : 3; }

Point transform_point(K kind, const Point& p) {
  switch (kind) {
    // rho is never negative, so theta = atan2(rho, z) in car2sph stays in [0, pi]; e.g. (0, 0, -2)
    // becomes (2, pi, 0).
    case K::car2cyl: return {length(p[0], p[1]), std::atan2(p[1], p[0]), p[2]};
    case K::car2sph: {
      const double rho = length(p[0], p[1]);
      return {length(rho, p[2]), std::atan2(rho, p[2]), std::atan2(p[1], p[0])};
    }
    case K::cyl2car:
    case K::pol2car: {
      const double s = std::sin(p[1]), c = std::cos(p[1]);
      // pol2car shares the rotation but writes 0 into the third slot and ignores p[2].
      return {p[0] * c, p[0] * s, kind == K::cyl2car ? p[2] : 0.0};
    }
    case K::cyl2sph: return {length(p[0], p[2]), std::atan2(p[0], p[2]), p[1]};
    case K::sph2car: {
      const double st = std::sin(p[1]), ct = std::cos(p[1]);
      const double sp = std::sin(p[2]), cp = std::cos(p[2]);
      const double rho = p[0] * st;
      return {rho * cp, rho * sp, p[0] * ct};
    }
    case K::sph2cyl: {
      const double st = std::sin(p[1]), ct = std::cos(p[1]);
      return {p[0] * st, p[2], p[0] * ct};
    }
    case K::car2pol: return {length(p[0], p[1]), std::atan2(p[1], p[0]), 0.0};
  }
  // Reached only for a kind value outside the eight enumerators, since every listed case returns.
  internal_error("unknown coordinate transform");
}

Vector transform_vector(K kind, const Vector& v, const Point& p) {
  switch (kind) {
    case K::car2cyl:
    case K::car2pol: {
      const double phi = std::atan2(p[1], p[0]);
      const double sp = std::sin(phi), cp = std::cos(phi);
      // Rotates (v_x, v_y) by -phi; at p = (0, 1, 0), phi = pi/2, and v = (1, 0, 0) becomes (0,
      // -1, 0).
      return {v[1] * sp + v[0] * cp, v[1] * cp - v[0] * sp, kind == K::car2cyl ? v[2] : cplx{}};
    }
    case K::car2sph: {
      const double rho = length(p[0], p[1]);
      const double theta = std::atan2(rho, p[2]), phi = std::atan2(p[1], p[0]);
      const double st = std::sin(theta), ct = std::cos(theta);
      const double sp = std::sin(phi), cp = std::cos(phi);
      // The rows are the spherical unit vectors r, theta and phi written in Cartesian components.
      return {ct * v[2] + (st * sp * v[1] + st * cp * v[0]), (ct * sp * v[1] + ct * cp * v[0]) - st * v[2],
              cp * v[1] - sp * v[0]};
    }
    case K::cyl2car: {
      const double sp = std::sin(p[1]), cp = std::cos(p[1]);
      return {cp * v[0] - sp * v[1], sp * v[0] + cp * v[1], v[2]};
    }
    case K::pol2car: {
      const double sp = std::sin(p[1]), cp = std::cos(p[1]);
      return {v[0] * cp - sp * v[1], cp * v[1] + v[0] * sp, cplx{}};
    }
    case K::cyl2sph: {
      // theta is recomputed from the cylindrical (rho, z), as in transform_point's cyl2sph case.
      const double theta = std::atan2(p[0], p[2]);
      const double st = std::sin(theta), ct = std::cos(theta);
      return {v[2] * ct + v[0] * st, v[0] * ct - v[2] * st, v[1]};
    }
    case K::sph2car: {
      const double st = std::sin(p[1]), ct = std::cos(p[1]);
      const double sp = std::sin(p[2]), cp = std::cos(p[2]);
      return {(ct * cp * v[1] + st * cp * v[0]) - sp * v[2], (ct * sp * v[1] + st * sp * v[0]) + cp * v[2],
              ct * v[0] - st * v[1]};
    }
    case K::sph2cyl: {
      const double st = std::sin(p[1]), ct = std::cos(p[1]);
      return {ct * v[1] + st * v[0], v[2], ct * v[0] - st * v[1]};
    }
  }
  internal_error("unknown coordinate transform");
}

}  // namespace quorix_core::special::coordinates
