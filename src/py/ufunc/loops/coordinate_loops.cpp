// Point and vector coordinate transforms between Cartesian (x, y, z),
// cylindrical (rho, phi, z), spherical (r, theta, phi) and polar (rho, phi)
// coordinates, as generalized ufunc loops over a last axis of n components.
//
// Lengths are the guarded |(a, b)| of the core (one fma and a square root in
// the safe range, hypot outside it); angles come from atan2 of the point's
// components, never from quotients such as x / rho, so the z axis and the
// origin need no special case. A vector transform applies real coefficients,
// each a product of two trigonometric values formed first, to the components;
// complex components are thus transformed part by part.
//
// One serial pass in index order; the first element with a non-finite point
// (then vector) component ends the call. All inputs of an element are read
// before its outputs are written, so the output may be an input.
#include <array>
#include <cmath>

#include "core/special/coordinates.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

using quorix_core::special::coordinates::length;

inline constexpr const char* kCoordinatesNotFinite = quorix_core::special::coordinates::kCoordinatesNotFinite;
inline constexpr const char* kVectorNotFinite = "vector components must be finite";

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

bool finite(double x) noexcept { return std::isfinite(x); }
bool finite(const cplx& x) noexcept { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

// Component c of the element at `base` with component stride `step`.
template <class T>
T component(const char* base, std::intptr_t step, std::size_t c) noexcept {
  T value;
  std::memcpy(&value, base + static_cast<std::intptr_t>(c) * step, sizeof value);
  return value;
}

template <class T, std::size_t N>
void store(char* base, std::intptr_t step, const std::array<T, N>& values) noexcept {
  for (std::size_t c = 0; c < N; ++c) std::memcpy(base + static_cast<std::intptr_t>(c) * step, &values[c], sizeof(T));
}

// Reads the N components of an element; false at the first non-finite one.
template <class T, std::size_t N>
bool read_finite(const char* base, std::intptr_t step, std::array<T, N>& out) noexcept {
  for (std::size_t c = 0; c < N; ++c) {
    out[c] = component<T>(base, step, c);
    if (!finite(out[c])) return false;
  }
  return true;
}

// args: points, output; steps: their element strides, then their component strides.
template <class Kind>
void point_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  ffi::guard(false, [&]() -> quorix_core::Status {
    constexpr std::size_t n = Kind::n;
    for (std::intptr_t i = 0; i < dimensions[0]; ++i) {
      Real<n> p;
      if (!read_finite(args[0] + i * steps[0], steps[2], p)) return Error::invalid_input(kCoordinatesNotFinite);
      store(args[1] + i * steps[1], steps[3], Kind::point(p));
    }
    return {};
  });
}

// args: vectors, points, output; steps: their element strides, then their
// component strides. The point of an element is tested before its vector.
template <class Kind, class V>
void vector_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  ffi::guard(false, [&]() -> quorix_core::Status {
    constexpr std::size_t n = Kind::n;
    for (std::intptr_t i = 0; i < dimensions[0]; ++i) {
      Real<n> p;
      if (!read_finite(args[1] + i * steps[1], steps[4], p)) return Error::invalid_input(kCoordinatesNotFinite);
      Vec<V, n> v;
      if (!read_finite(args[0] + i * steps[0], steps[3], v)) return Error::invalid_input(kVectorNotFinite);
      store(args[2] + i * steps[2], steps[5], Kind::template vector<V>(v, p));
    }
    return {};
  });
}

}  // namespace

#define QX_COORDINATE_LOOPS(name, Kind)                                                                        \
  void name##_point_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {    \
    point_loop<Kind>(args, dimensions, steps);                                                                 \
  }                                                                                                            \
  void name##_vector_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {   \
    vector_loop<Kind, double>(args, dimensions, steps);                                                        \
  }                                                                                                            \
  void name##_vector_complex_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps,    \
                                  void*) {                                                                     \
    vector_loop<Kind, cplx>(args, dimensions, steps);                                                          \
  }

QX_COORDINATE_LOOPS(car2cyl, Car2Cyl)
QX_COORDINATE_LOOPS(car2sph, Car2Sph)
QX_COORDINATE_LOOPS(cyl2car, Cyl2Car)
QX_COORDINATE_LOOPS(cyl2sph, Cyl2Sph)
QX_COORDINATE_LOOPS(sph2car, Sph2Car)
QX_COORDINATE_LOOPS(sph2cyl, Sph2Cyl)
QX_COORDINATE_LOOPS(car2pol, Car2Pol)
QX_COORDINATE_LOOPS(pol2car, Pol2Car)

#undef QX_COORDINATE_LOOPS

}  // namespace quorix_py::ufunc::loops
