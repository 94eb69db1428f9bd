// Test-only fields of single vector waves from the module's wave kernel, in
// Cartesian components at Cartesian points, for the conversion tests.
#pragma once

#include <array>
#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "core/basis/basis.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/vectorwaves/kernel.hpp"
#include "test_support.hpp"

namespace quorix_test::waves {

namespace vw = quorix_core::vectorwaves;
using cplx = std::complex<double>;
using Vec = std::array<cplx, 3>;
using Position = quorix_core::basis::Position;
using CwMode = quorix_core::cw::Mode;
using SwMode = quorix_core::sw::Mode;

// Spherical (r, theta, phi) or cylindrical (rho, phi, z) components in Cartesian form.
inline Vec from_spherical(const Vec& v, double theta, double phi) {
  const double st = std::sin(theta), ct = std::cos(theta), sp = std::sin(phi), cp = std::cos(phi);
  return {v[0] * st * cp + v[1] * ct * cp - v[2] * sp, v[0] * st * sp + v[1] * ct * sp + v[2] * cp,
          v[0] * ct - v[1] * st};
}
inline Vec from_cylindrical(const Vec& v, double phi) {
  const double sp = std::sin(phi), cp = std::cos(phi);
  return {v[0] * cp - v[1] * sp, v[0] * sp + v[1] * cp, v[2]};
}

// The regular (or outgoing) cylindrical wave of a mode centred at c, at point p,
// with the passive transverse wavenumber of the cylindrical basis. The kernel
// forms the k_rho / k of N_z from the principal root, so N_z = (k_rho / k) Z_m e
// is formed here.
inline Vec cylindrical_wave(const CwMode& mode, cplx k, const Position& c, const Position& p, bool helicity,
                     bool singular = false) {
  const double x = p[0] - c[0], y = p[1] - c[1], z = p[2] - c[2];
  const double rho = std::hypot(x, y), phi = std::atan2(y, x);
  const cplx k_rho = quorix_core::numerics::passive_root(k, std::sqrt(k * k - mode.kz * mode.kz));
  const auto parity = [&](std::uint8_t pol) {
    const auto w = vw::vector_wave(vw::kind::Cylindrical, singular, {0, mode.m, pol},
                                   {cplx{mode.kz}, k_rho * rho, cplx{phi}, cplx{z}, k, cplx{}}, false);
    EXPECT_TRUE(w) << quorix_test::error_text(w);
    return w ? *w : Vec{};
  };
  const Vec m = parity(0);
  Vec n = parity(1);
  const auto radial = quorix_core::special::bessel::cylindrical_radial(mode.m, singular, k_rho * rho);
  EXPECT_TRUE(radial) << quorix_test::error_text(radial);
  n[2] = k_rho / k * radial->value * std::exp(cplx{0.0, mode.kz * z + mode.m * phi});
  Vec w = mode.pol == 0 ? m : n;
  if (helicity) {
    const double sign = mode.pol == 1 ? 1.0 : -1.0;
    for (int a = 0; a < 3; ++a) w[a] = (n[a] + sign * m[a]) / std::sqrt(2.0);
  }
  return from_cylindrical(w, phi);
}

inline Vec spherical_wave(const SwMode& mode, cplx k, const Position& c, const Position& p, bool helicity,
                   bool singular = false) {
  const double x = p[0] - c[0], y = p[1] - c[1], z = p[2] - c[2];
  const double r = std::sqrt(x * x + y * y + z * z), theta = std::acos(z / r), phi = std::atan2(y, x);
  const auto w = vw::vector_wave(vw::kind::Spherical, singular, {mode.l, mode.m, mode.pol},
                                 {k * r, cplx{theta}, cplx{phi}, {}, {}, {}}, helicity);
  EXPECT_TRUE(w) << quorix_test::error_text(w);
  return from_spherical(*w, theta, phi);
}

inline double distance(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) s += std::norm(a[i] - b[i]);
  return std::sqrt(s);
}
inline double norm(const Vec& a) { return distance(a, Vec{}); }

}  // namespace quorix_test::waves
