// The pieces of one surface sample shared by the Q matrix and its
// derivatives: the point, the weight, the normal, the factor table and the
// cross-dot product of two waves.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

#include "core/ebcm/qmat.hpp"

namespace quorix_core::ebcm::detail {

struct Geometry {
  double sin = 0.0, cos = 0.0;
  fields::Point point{};
  double weight = 0.0;
  std::array<double, 3> normal{};
};

inline Geometry sample_geometry(const Surface& s, std::uint64_t i, bool radial_area_factor) noexcept {
  Geometry g;
  const double t = s.theta[i], r = s.radius[i], slope = s.slope[i];
  ::sincos(t, &g.sin, &g.cos);
  g.point = {r * g.sin, 0.0, r * g.cos};
  g.weight = s.weight[i] * g.sin * (radial_area_factor ? r : 1.0);
  g.normal = {r * g.sin - slope * g.cos, 0.0, r * g.cos + slope * g.sin};
  return g;
}

// F = (2 p_j - 1) z0 + (2 p_i - 1) z1 at index 2 p_i + p_j.
inline std::array<cplx, 4> factors(const std::array<cplx, 2>& zs) noexcept {
  return {-(zs[0] + zs[1]), zs[0] - zs[1], zs[1] - zs[0], zs[0] + zs[1]};
}

// (a x b) . n for a real normal in the plane y = 0.
inline cplx cross_dot(const cplx* a, const cplx* b, const std::array<double, 3>& n) noexcept {
  return (a[1] * b[2] - a[2] * b[1]) * n[0] + (a[2] * b[0] - a[0] * b[2]) * n[1] + (a[0] * b[1] - a[1] * b[0]) * n[2];
}

// (a x b) . n for a complex normal-like vector.
inline cplx cross_dot(const cplx* a, const cplx* b, const cplx* n) noexcept {
  return (a[1] * b[2] - a[2] * b[1]) * n[0] + (a[2] * b[0] - a[0] * b[2]) * n[1] + (a[0] * b[1] - a[1] * b[0]) * n[2];
}

// v . b (no conjugation) in real arithmetic: std::complex products go through
// the NaN-recovering library call, which dominates the column sums.
inline cplx dot3(const cplx* v, const cplx* b) noexcept {
  double re = 0.0, im = 0.0;
  for (int c = 0; c < 3; ++c) {
    const double vr = v[c].real(), vi = v[c].imag(), br = b[c].real(), bi = b[c].imag();
    re += vr * br - vi * bi;
    im += vr * bi + vi * br;
  }
  return {re, im};
}

inline std::size_t order_slot(std::int32_t m) noexcept { return static_cast<std::size_t>(m + 128); }

}  // namespace quorix_core::ebcm::detail
