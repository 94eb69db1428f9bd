// The eight coordinate transforms between Cartesian (x, y, z), cylindrical
// (rho, phi, z), spherical (r, theta, phi) and polar (rho, phi) coordinates,
// one point or one vector at a time: the formulas that the coordinate ufunc
// loops and the coordinate fast paths share, so both give the same bits.
//
// Lengths are the guarded |(a, b)| of the core (one fma and a square root in
// the safe range, hypot outside it); angles come from atan2 of the point's
// components, never from quotients such as x / rho, so the z axis and the
// origin need no special case. A vector transform applies real coefficients,
// each a product of two trigonometric values formed first, to the components;
// complex components are thus transformed part by part. Neither radii nor
// angles are restricted to a range.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

#include "core/special/coordinates.hpp"

namespace quorix_py::ufunc::coordinate_kinds {

using quorix_core::special::coordinates::length;
using cplx = std::complex<double>;

inline constexpr const char* kCoordinatesNotFinite = quorix_core::special::coordinates::kCoordinatesNotFinite;
inline constexpr const char* kVectorNotFinite = "vector components must be finite";

inline bool finite(double x) noexcept { return std::isfinite(x); }
inline bool finite(const cplx& x) noexcept { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

// One sincos of an angle.
struct SinCos {
  double s, c;
  explicit SinCos(double angle) noexcept { ::sincos(angle, &s, &c); }
};

template <std::size_t N>
using Real = std::array<double, N>;
template <class V, std::size_t N>
using Vec = std::array<V, N>;

struct Car2Cyl {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept { return {length(p[0], p[1]), std::atan2(p[1], p[0]), p[2]}; }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const SinCos phi(std::atan2(p[1], p[0]));
    return {v[1] * phi.s + v[0] * phi.c, v[1] * phi.c - v[0] * phi.s, v[2]};
  }
};

struct Car2Pol {
  static constexpr std::size_t n = 2;
  static Real<2> point(const Real<2>& p) noexcept { return {length(p[0], p[1]), std::atan2(p[1], p[0])}; }
  template <class V>
  static Vec<V, 2> vector(const Vec<V, 2>& v, const Real<2>& p) noexcept {
    const SinCos phi(std::atan2(p[1], p[0]));
    return {v[1] * phi.s + v[0] * phi.c, v[1] * phi.c - v[0] * phi.s};
  }
};

struct Car2Sph {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept {
    const double rho = length(p[0], p[1]);
    return {length(rho, p[2]), std::atan2(rho, p[2]), std::atan2(p[1], p[0])};
  }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const double rho = length(p[0], p[1]);
    const SinCos theta(std::atan2(rho, p[2]));
    const SinCos phi(std::atan2(p[1], p[0]));
    return {(v[0] * (theta.s * phi.c) + v[1] * (theta.s * phi.s)) + v[2] * theta.c,
            (v[0] * (theta.c * phi.c) + v[1] * (theta.c * phi.s)) - v[2] * theta.s, v[1] * phi.c - v[0] * phi.s};
  }
};

struct Cyl2Car {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept {
    const SinCos phi(p[1]);
    return {p[0] * phi.c, p[0] * phi.s, p[2]};
  }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const SinCos phi(p[1]);
    return {v[0] * phi.c - v[1] * phi.s, v[0] * phi.s + v[1] * phi.c, v[2]};
  }
};

struct Pol2Car {
  static constexpr std::size_t n = 2;
  static Real<2> point(const Real<2>& p) noexcept {
    const SinCos phi(p[1]);
    return {p[0] * phi.c, p[0] * phi.s};
  }
  template <class V>
  static Vec<V, 2> vector(const Vec<V, 2>& v, const Real<2>& p) noexcept {
    const SinCos phi(p[1]);
    return {v[0] * phi.c - v[1] * phi.s, v[0] * phi.s + v[1] * phi.c};
  }
};

// A negative rho is used as given: it gives a negative theta.
struct Cyl2Sph {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept { return {length(p[0], p[2]), std::atan2(p[0], p[2]), p[1]}; }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const SinCos theta(std::atan2(p[0], p[2]));
    return {v[0] * theta.s + v[2] * theta.c, v[0] * theta.c - v[2] * theta.s, v[1]};
  }
};

struct Sph2Car {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept {
    const SinCos theta(p[1]);
    const SinCos phi(p[2]);
    const double t = p[0] * theta.s;
    return {t * phi.c, t * phi.s, p[0] * theta.c};
  }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const SinCos theta(p[1]);
    const SinCos phi(p[2]);
    return {(v[0] * (theta.s * phi.c) + v[1] * (theta.c * phi.c)) - v[2] * phi.s,
            (v[0] * (theta.s * phi.s) + v[1] * (theta.c * phi.s)) + v[2] * phi.c, v[0] * theta.c - v[1] * theta.s};
  }
};

struct Sph2Cyl {
  static constexpr std::size_t n = 3;
  static Real<3> point(const Real<3>& p) noexcept {
    const SinCos theta(p[1]);
    return {p[0] * theta.s, p[2], p[0] * theta.c};
  }
  template <class V>
  static Vec<V, 3> vector(const Vec<V, 3>& v, const Real<3>& p) noexcept {
    const SinCos theta(p[1]);
    return {v[0] * theta.s + v[1] * theta.c, v[2], v[0] * theta.c - v[1] * theta.s};
  }
};

}  // namespace quorix_py::ufunc::coordinate_kinds
