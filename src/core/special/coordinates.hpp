// Derivatives of the coordinate transforms between Cartesian (x, y, z),
// cylindrical (rho, phi, z), spherical (r, theta, phi) and polar (rho, phi)
// coordinates, for points and for the components of complex vectors attached
// to points.
//
// Conventions shared with the value transforms: rho = |(x, y)|,
// phi = atan2(y, x), r = |(rho, z)|, theta = atan2(rho, z); atan2 keeps signed
// zeros, so phi = 0 on the z axis. A polar point uses the first two slots of a
// point; polar vectors have the cylindrical layout (the third component passes
// through). On the z axis (rho = 0) and at the origin (r = 0) the angles are
// not differentiable: a nonzero tangent or cotangent in an undefined slot is an
// error there, a zero one is fine.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::special::coordinates {

using cplx = std::complex<double>;
using Point = std::array<double, 3>;
using Vector = std::array<cplx, 3>;

enum class CoordinateTransform : std::uint8_t {
  car2cyl = 0,
  car2sph = 1,
  cyl2car = 2,
  cyl2sph = 3,
  sph2car = 4,
  sph2cyl = 5,
  car2pol = 6,
  pol2car = 7,
};

inline constexpr const char* kCoordinatesNotFinite = "coordinates must be finite";
inline constexpr const char* kUndefinedAtAxis = "coordinate derivative is undefined at this axis or origin";
inline constexpr const char* kVectorTangentNotFinite = "vector and tangent must be finite";
inline constexpr const char* kVectorCotangentNotFinite = "vector and cotangent must be finite";

// Three row-major 3x3 matrices: M takes source components to target
// components (v_target = M v_source); D1, D2 are its derivatives with respect
// to the kind's first and second angle (0 where there is one angle).
struct Frame {
  std::array<double, 9> M{}, D1{}, D2{};
};

// |(a, b)|: one fma and a square root in the safe range [1e-150, 1e150] of the
// larger magnitude, hypot outside it.
double length(double a, double b) noexcept;

Status validate(const Point& p);
Frame frame(CoordinateTransform kind, const Point& p) noexcept;

Result<Point> point_pushforward(const Point& p, CoordinateTransform kind, const Point& dp);
Result<Point> point_pullback(const Point& p, CoordinateTransform kind, const Point& c);

// The pullback is the adjoint of the pushforward for the real inner product
// (Re a Re b + Im a Im b over complex slots): point cotangents are real.
struct VectorCotangent {
  Vector vector;
  Point point;
};
Result<Vector> vector_pushforward(const Vector& v, const Point& p, CoordinateTransform kind, const Vector& dv,
                                  const Point& dp);
Result<VectorCotangent> vector_pullback(const Vector& v, const Point& p, CoordinateTransform kind, const Vector& c);

}  // namespace quorix_core::special::coordinates
