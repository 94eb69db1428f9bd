/*
 * Computes derivatives of the coordinate transforms. Point tangents go through the Jacobian and
 * cotangents through its transpose, and the vector versions add the turning of the local frame as
 * the angles move. Four elementary maps are written out. The polar kinds reuse the cylindrical
 * ones without z, and car2sph and sph2car chain two maps through an intermediate cylindrical
 * point, in reverse order for pullbacks. Each entry checks finiteness first; at the axis or origin
 * an angle derivative fails only when the incoming component there is nonzero.
 */
#include "core/special/coordinates.hpp"

#include <cmath>

namespace quorix_core::special::coordinates {
namespace {

using K = CoordinateTransform;

bool finite(const Point& p) noexcept { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }
bool finite(const Vector& v) noexcept {
  for (const auto& c : v) {
    if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) return false;
  }
  return true;
}

Error coordinates_not_finite() { return Error::invalid_input(kCoordinatesNotFinite); }
Error undefined_at_axis() { return Error::invalid_input(kUndefinedAtAxis); }

// Tangent maps of the four elementary transforms; the composite kinds chain
// them. p is the source point of the elementary map.
Result<Point> car2cyl_tangent(const Point& p, const Point& dp, bool keep_z) {
  // Computes drho = (x dx + y dy)/rho and dphi = (x dy - y dx)/rho^2 via (u, w) = (x, y)/rho; e.g.
  // p = (3, 4, 0), dp = (1, 0, 0) gives drho = 0.6, dphi = -0.16.
  const double rho = length(p[0], p[1]);
  double drho = 0.0, dphi = 0.0;
  if (rho != 0.0) {
    const double u = p[0] / rho, w = p[1] / rho;
    drho = dp[0] * u + dp[1] * w;
    dphi = (dp[1] * u - dp[0] * w) / rho;
  } else if (dp[0] != 0.0 || dp[1] != 0.0) {
    // On the z axis a nonzero (dx, dy) has no defined drho or dphi; a zero one leaves both at 0.
    return undefined_at_axis();
  }
  return Point{drho, dphi, keep_z ? dp[2] : 0.0};
}

Point cyl2car_tangent(const Point& p, const Point& dp, bool keep_z) {
  const double rho = p[0], s = std::sin(p[1]), c = std::cos(p[1]);
  // This is the Jacobian of x = rho cos phi, y = rho sin phi, which exists everywhere, so there is
  // no error path.
  return Point{c * dp[0] - (rho * s) * dp[1], s * dp[0] + (rho * c) * dp[1], keep_z ? dp[2] : 0.0};
}

Result<Point> cyl2sph_tangent(const Point& p, const Point& dp) {
  const double rho = p[0], z = p[2];
  const double r = length(rho, z);
  double dr = 0.0, dtheta = 0.0;
  if (r != 0.0) {
    // Computes dr = (rho drho + z dz)/r and dtheta = (z drho - rho dz)/r^2 for theta = atan2(rho,
    // z); dphi passes through.
    dr = dp[2] * (z / r) + (rho / r) * dp[0];
    dtheta = (dp[0] * (z / r) - dp[2] * (rho / r)) / r;
  } else if (dp[0] != 0.0 || dp[2] != 0.0) {
    return undefined_at_axis();
  }
  return Point{dr, dtheta, dp[1]};
}

Point sph2cyl_tangent(const Point& p, const Point& dp) {
  const double r = p[0], s = std::sin(p[1]), c = std::cos(p[1]);
  return Point{r * c * dp[1] + s * dp[0], dp[2], c * dp[0] - s * r * dp[1]};
}

// Cotangent maps (transposes of the tangent maps above).
Result<Point> car2cyl_cotangent(const Point& p, const Point& c, bool keep_z) {
  const double rho = length(p[0], p[1]);
  double ux = 1.0, uy = 0.0;
  if (rho != 0.0) {
    ux = p[0] / rho;
    uy = p[1] / rho;
  } else if (c[0] != 0.0 || c[1] != 0.0) {
    return undefined_at_axis();
  }
  // Testing c[1] first avoids 0/0 when rho is 0 and the cotangent is zero; the defaults ux = 1, uy
  // = 0 then multiply only zeros.
  const double w = c[1] != 0.0 ? c[1] / rho : 0.0;
  return Point{c[0] * ux - uy * w, c[0] * uy + ux * w, keep_z ? c[2] : 0.0};
}

Point cyl2car_cotangent(const Point& p, const Point& c, bool keep_z) {
  const double rho = p[0], s = std::sin(p[1]), co = std::cos(p[1]);
  // Transpose of the cyl2car Jacobian: c_rho = cos c_x + sin c_y, c_phi = rho (cos c_y - sin c_x).
  return Point{s * c[1] + co * c[0], (co * c[1] - s * c[0]) * rho, keep_z ? c[2] : 0.0};
}

Result<Point> cyl2sph_cotangent(const Point& p, const Point& c) {
  const double rho = p[0], z = p[2];
  const double r = length(rho, z);
  if (r != 0.0) {
    // Computes c_rho = (rho c_r + z c_theta / r)/r and c_z = (z c_r - rho c_theta / r)/r; the phi
    // cotangent moves from slot 2 to slot 1.
    return Point{(z / r) * (c[1] / r) + (rho / r) * c[0], c[2], (z / r) * c[0] - (rho / r) * c[1] / r};
  }
  if (c[0] != 0.0 || c[1] != 0.0) return undefined_at_axis();
  // At the origin only c_phi survives, because its row does not involve r.
  return Point{0.0, c[2], 0.0};
}

Point sph2cyl_cotangent(const Point& p, const Point& c) {
  const double r = p[0], s = std::sin(p[1]), co = std::cos(p[1]);
  return Point{co * c[2] + s * c[0], (co * c[0] - s * c[2]) * r, c[1]};
}

// These give the intermediate points of the composite kinds, where the second elementary map must
// be evaluated.
Point cylindrical_of_cartesian(const Point& p) { return {length(p[0], p[1]), std::atan2(p[1], p[0]), p[2]}; }
Point cylindrical_of_spherical(const Point& p) { return {p[0] * std::sin(p[1]), p[2], p[0] * std::cos(p[1])}; }

// Number of angles of a kind.
int angle_count(K kind) { return (kind == K::car2sph || kind == K::sph2car) ? 2 : 1; }

std::array<cplx, 3> apply(const std::array<double, 9>& A, const Vector& v) {
  std::array<cplx, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = A[3 * i] * v[0] + A[3 * i + 1] * v[1] + A[3 * i + 2] * v[2];
  return out;
}

}  // namespace

double length(double a, double b) noexcept {
  const double m = std::fmax(std::fabs(a), std::fabs(b));
  // In this range the fused form cannot overflow or flush to zero; e.g. (3, 4) gives sqrt(fma(3,
  // 3, 16)) = 5. Zero, tiny or huge inputs go to hypot, so length(0, 0) is 0.
  if (m >= 1e-150 && m <= 1e150) return std::sqrt(std::fma(a, a, b * b));
  return std::hypot(a, b);
}

Status validate(const Point& p) {
  if (!finite(p)) return coordinates_not_finite();
  return {};
}

Frame frame(K kind, const Point& p) noexcept {
  Frame f;
  double st = 0, ct = 0, sp = 0, cp = 0;
  switch (kind) {
    case K::car2cyl:
    case K::car2pol: {
      const double phi = std::atan2(p[1], p[0]);
      sp = std::sin(phi), cp = std::cos(phi);
      // M rotates (x, y) components by -phi into (rho, phi) components, and D1 = dM/dphi; the
      // third row passes z through, also for car2pol.
      f.M = {cp, sp, 0, -sp, cp, 0, 0, 0, 1};
      f.D1 = {-sp, cp, 0, -cp, -sp, 0, 0, 0, 0};
      break;
    }
    case K::cyl2car:
    case K::pol2car:
      sp = std::sin(p[1]), cp = std::cos(p[1]);
      f.M = {cp, -sp, 0, sp, cp, 0, 0, 0, 1};
      f.D1 = {-sp, -cp, 0, cp, -sp, 0, 0, 0, 0};
      break;
    case K::car2sph: {
      const double theta = std::atan2(length(p[0], p[1]), p[2]);
      const double phi = std::atan2(p[1], p[0]);
      st = std::sin(theta), ct = std::cos(theta), sp = std::sin(phi), cp = std::cos(phi);
      // D1 is dM/dtheta and D2 is dM/dphi; both angles are derived from the Cartesian point.
      f.M = {st * cp, st * sp, ct, ct * cp, ct * sp, -st, -sp, cp, 0};
      f.D1 = {ct * cp, ct * sp, -st, -st * cp, -st * sp, -ct, 0, 0, 0};
      f.D2 = {-st * sp, st * cp, 0, -ct * sp, ct * cp, 0, -cp, -sp, 0};
      break;
    }
    case K::sph2car:
      st = std::sin(p[1]), ct = std::cos(p[1]), sp = std::sin(p[2]), cp = std::cos(p[2]);
      // This is the transpose of the car2sph M, with theta and phi read directly from the
      // spherical point.
      f.M = {st * cp, ct * cp, -sp, st * sp, ct * sp, cp, ct, -st, 0};
      f.D1 = {ct * cp, -st * cp, 0, ct * sp, -st * sp, 0, -st, -ct, 0};
      f.D2 = {-st * sp, -ct * sp, -cp, st * cp, ct * cp, -sp, 0, 0, 0};
      break;
    case K::cyl2sph: {
      const double theta = std::atan2(p[0], p[2]);
      st = std::sin(theta), ct = std::cos(theta);
      // Only theta is involved: rho and z mix, and the phi component moves from slot 1 to slot 2.
      f.M = {st, 0, ct, ct, 0, -st, 0, 1, 0};
      f.D1 = {ct, 0, -st, -st, 0, -ct, 0, 0, 0};
      break;
    }
    case K::sph2cyl:
      st = std::sin(p[1]), ct = std::cos(p[1]);
      f.M = {st, ct, 0, 0, 0, 1, ct, -st, 0};
      f.D1 = {ct, -st, 0, 0, 0, 0, -st, -ct, 0};
      break;
  }
  return f;
}

Result<Point> point_pushforward(const Point& p, K kind, const Point& dp) {
  if (!finite(p) || !finite(dp)) return coordinates_not_finite();
  switch (kind) {
    case K::car2cyl: return car2cyl_tangent(p, dp, true);
    case K::car2pol: return car2cyl_tangent(p, dp, false);
    case K::cyl2car: return cyl2car_tangent(p, dp, true);
    case K::pol2car: return cyl2car_tangent(p, dp, false);
    case K::cyl2sph: return cyl2sph_tangent(p, dp);
    case K::sph2cyl: return sph2cyl_tangent(p, dp);
    case K::car2sph: {
      // Chain rule: car2cyl at p, then cyl2sph at p's cylindrical image.
      QX_TRY_ASSIGN(const Point cyl, car2cyl_tangent(p, dp, true));
      return cyl2sph_tangent(cylindrical_of_cartesian(p), cyl);
    }
    case K::sph2car: return cyl2car_tangent(cylindrical_of_spherical(p), sph2cyl_tangent(p, dp), true);
  }
  internal_error("unknown coordinate transform");
}

Result<Point> point_pullback(const Point& p, K kind, const Point& c) {
  if (!finite(p) || !finite(c)) return coordinates_not_finite();
  switch (kind) {
    case K::car2cyl: return car2cyl_cotangent(p, c, true);
    case K::car2pol: return car2cyl_cotangent(p, c, false);
    case K::cyl2car: return cyl2car_cotangent(p, c, true);
    case K::pol2car: return cyl2car_cotangent(p, c, false);
    case K::cyl2sph: return cyl2sph_cotangent(p, c);
    case K::sph2cyl: return sph2cyl_cotangent(p, c);
    case K::car2sph: {
      // On the z axis a nonzero theta or phi cotangent is rejected up front. The chain would also
      // fail there: c = (0, 1, 0) at p = (0, 0, 1) turns into c_rho = 1. A radial c = (1, 0, 0)
      // passes as (0, 0, 1).
      if (length(p[0], p[1]) == 0.0 && (c[1] != 0.0 || c[2] != 0.0)) return undefined_at_axis();
      // Transposes compose in reverse: cyl2sph at the cylindrical image, then car2cyl at p.
      QX_TRY_ASSIGN(const Point cyl, cyl2sph_cotangent(cylindrical_of_cartesian(p), c));
      return car2cyl_cotangent(p, cyl, true);
    }
    // This reverses the pushforward chain: cyl2car at the cylindrical image, then sph2cyl at p.
    case K::sph2car: return sph2cyl_cotangent(p, cyl2car_cotangent(cylindrical_of_spherical(p), c, true));
  }
  internal_error("unknown coordinate transform");
}

namespace {

// Tangents of the kind's first and second angle.
Result<std::array<double, 2>> angle_tangents(const Point& p, K kind, const Point& dp) {
  // Angles that are source coordinates take their rates from dp. For target angles the point
  // tangent is pushed forward and its angle slots are read, in Frame's D1, D2 order.
  switch (kind) {
    case K::cyl2car:
    case K::pol2car:
    case K::sph2cyl: return std::array<double, 2>{dp[1], 0.0};
    case K::sph2car: return std::array<double, 2>{dp[1], dp[2]};
    case K::car2cyl:
    case K::car2pol:
    case K::cyl2sph: {
      QX_TRY_ASSIGN(const Point out, point_pushforward(p, kind, dp));
      return std::array<double, 2>{out[1], 0.0};
    }
    case K::car2sph: {
      QX_TRY_ASSIGN(const Point out, point_pushforward(p, kind, dp));
      return std::array<double, 2>{out[1], out[2]};
    }
  }
  internal_error("unknown coordinate transform");
}

}  // namespace

Result<Vector> vector_pushforward(const Vector& v, const Point& p, K kind, const Vector& dv, const Point& dp) {
  if (!finite(p) || !finite(dp)) return coordinates_not_finite();
  if (!finite(v) || !finite(dv)) return Error::invalid_input(kVectorTangentNotFinite);
  QX_TRY_ASSIGN(const auto da, angle_tangents(p, kind, dp));
  const Frame f = frame(kind, p);
  // Product rule on v_target = M(angles) v: M dv, plus each D_a v times that angle's rate.
  Vector out = apply(f.M, dv);
  if (da[0] != 0.0) {
    const auto w = apply(f.D1, v);
    for (int i = 0; i < 3; ++i) out[i] += w[i] * da[0];
  }
  if (da[1] != 0.0) {
    const auto w = apply(f.D2, v);
    for (int i = 0; i < 3; ++i) out[i] += w[i] * da[1];
  }
  return out;
}

Result<VectorCotangent> vector_pullback(const Vector& v, const Point& p, K kind, const Vector& c) {
  if (!finite(p)) return coordinates_not_finite();
  if (!finite(v) || !finite(c)) return Error::invalid_input(kVectorCotangentNotFinite);
  const Frame f = frame(kind, p);
  VectorCotangent out;
  // This is M^T c, column j of M, the adjoint of v -> M v under the real inner product.
  for (int j = 0; j < 3; ++j) out.vector[j] = f.M[j] * c[0] + f.M[3 + j] * c[1] + f.M[6 + j] * c[2];

  // g_a = Re sum conj(c_i) (D_a v)_i
  std::array<double, 2> g{0.0, 0.0};
  // One-angle kinds leave g[1] at 0.
  for (int a = 0; a < angle_count(kind); ++a) {
    const auto w = apply(a == 0 ? f.D1 : f.D2, v);
    for (int i = 0; i < 3; ++i) g[a] += c[i].real() * w[i].real() + c[i].imag() * w[i].imag();
  }

  switch (kind) {
    case K::cyl2car:
    // Here the angles are source coordinates, so their cotangents go straight into the angle slots
    // of the point.
    case K::pol2car: out.point = {0.0, g[0], 0.0}; break;
    case K::sph2cyl: out.point = {0.0, g[0], 0.0}; break;
    case K::sph2car: out.point = {0.0, g[0], g[1]}; break;
    case K::car2cyl:
    case K::car2pol:
    case K::cyl2sph: {
      // The angle sits in target slot 1, so its cotangent is pulled back through the point map; on
      // the axis a nonzero g fails.
      QX_TRY_ASSIGN(out.point, point_pullback(p, kind, Point{0.0, g[0], 0.0}));
      break;
    }
    case K::car2sph: {
      QX_TRY_ASSIGN(out.point, point_pullback(p, kind, Point{0.0, g[0], g[1]}));
      break;
    }
  }
  return out;
}

}  // namespace quorix_core::special::coordinates
