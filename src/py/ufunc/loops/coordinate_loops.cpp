// Point and vector coordinate transforms (coordinate_kinds.hpp) as
// generalized ufunc loops over a last axis of n components.
//
// One serial pass in index order; the first element with a non-finite point
// (then vector) component ends the call. All inputs of an element are read
// before its outputs are written, so the output may be an input.
#include <array>
#include <cmath>

#include "py/ufunc/coordinate_kinds.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

using coordinate_kinds::finite;
using coordinate_kinds::kCoordinatesNotFinite;
using coordinate_kinds::kVectorNotFinite;
using coordinate_kinds::Real;
using coordinate_kinds::Vec;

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

QX_COORDINATE_LOOPS(car2cyl, coordinate_kinds::Car2Cyl)
QX_COORDINATE_LOOPS(car2sph, coordinate_kinds::Car2Sph)
QX_COORDINATE_LOOPS(cyl2car, coordinate_kinds::Cyl2Car)
QX_COORDINATE_LOOPS(cyl2sph, coordinate_kinds::Cyl2Sph)
QX_COORDINATE_LOOPS(sph2car, coordinate_kinds::Sph2Car)
QX_COORDINATE_LOOPS(sph2cyl, coordinate_kinds::Sph2Cyl)
QX_COORDINATE_LOOPS(car2pol, coordinate_kinds::Car2Pol)
QX_COORDINATE_LOOPS(pol2car, coordinate_kinds::Pol2Car)

#undef QX_COORDINATE_LOOPS

}  // namespace quorix_py::ufunc::loops
