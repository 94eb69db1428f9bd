// Test-only vector spherical waves from their definitions, in Cartesian
// components, as the reference of the translation tests:
//   Y_l^m orthonormal with the Condon-Shortley phase,
//   a = m Y / (sin theta sqrt(l(l+1))),  b = (dY/dtheta) / sqrt(l(l+1)),
//   M = z_l(x) (0, -a, -i b),
//   N = (sqrt(l(l+1)) (z/x) i Y, R i b, -R a),  R = z' + z/x  (curl M / k),
// in (r, theta, phi) components, x = k |r|; helicity waves (N +- M) / sqrt 2.
// Associated Legendre functions by the plain upward recurrence in degree.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

#include "core/basis/spherical.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_test::vsw {

using cplx = std::complex<double>;
using Vec = std::array<cplx, 3>;

// P_l^m(cos t) and dP_l^m(cos t)/dt for 0 <= m <= l, 0 < t < pi.
inline std::array<double, 2> legendre(int l, int m, double t) {
  const double x = std::cos(t), s = std::sin(t);
  double pmm = 1.0;
  for (int k = 1; k <= m; ++k) pmm *= -(2.0 * k - 1.0) * s;
  double below = 0.0, p = pmm;  // P_(n-1)^m, P_n^m at n = m
  for (int n = m + 1; n <= l; ++n) {
    const double next = ((2.0 * n - 1.0) * x * p - (n + m - 1.0) * below) / (n - m);
    below = p;
    p = next;
  }
  // (1 - x^2) dP/dx = (l + m) P_(l-1)^m - l x P_l^m, dP/dt = -s dP/dx
  const double dpdt = (l * x * p - (l + m) * below) / s;
  return {p, dpdt};
}

// Y_l^m and dY_l^m/dtheta at (theta, phi).
inline std::array<cplx, 2> harmonic(int l, int m, double theta, double phi) {
  const int a = std::abs(m);
  auto [p, dp] = legendre(l, a, theta);
  double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI) * std::exp(std::lgamma(l - a + 1.0) - std::lgamma(l + a + 1.0)));
  if (m < 0 && (a % 2 == 1)) norm = -norm;  // Y_l^-m = (-1)^m conj(Y_l^m)
  const cplx e = std::polar(1.0, m * phi);
  return {norm * p * e, norm * dp * e};
}

// The wave of a mode at a point relative to its origin, Cartesian components.
inline Vec wave(const quorix_core::sw::Mode& mode, bool helicity, bool singular, cplx k,
                const std::array<double, 3>& r) {
  const int l = static_cast<int>(mode.l);
  const double rho = std::hypot(r[0], r[1]);
  const double len = std::hypot(rho, r[2]);
  const double theta = std::atan2(rho, r[2]), phi = std::atan2(r[1], r[0]);
  const auto [y, dy] = harmonic(l, mode.m, theta, phi);
  const double nl = std::sqrt(l * (l + 1.0));
  const cplx a = static_cast<double>(mode.m) * y / (std::sin(theta) * nl);
  const cplx b = dy / nl;
  const cplx x = k * len;
  const auto z = *quorix_core::special::bessel::spherical_radial(mode.l, singular, x);
  const cplx zx = z.value / x;
  const cplx rr = z.first + zx;
  const cplx i{0.0, 1.0};
  const Vec m_sph{0.0, -z.value * a, -i * z.value * b};
  const Vec n_sph{nl * zx * i * y, rr * i * b, -rr * a};
  Vec sph;
  if (helicity) {
    const double s = 2.0 * mode.pol - 1.0;
    for (int c = 0; c < 3; ++c) sph[c] = (n_sph[c] + s * m_sph[c]) / std::sqrt(2.0);
  } else {
    sph = mode.pol == 1 ? n_sph : m_sph;
  }
  const double st = std::sin(theta), ct = std::cos(theta), sp = std::sin(phi), cp = std::cos(phi);
  return {st * cp * sph[0] + ct * cp * sph[1] - sp * sph[2], st * sp * sph[0] + ct * sp * sph[1] + cp * sph[2],
          ct * sph[0] - st * sph[1]};
}

}  // namespace quorix_test::vsw
