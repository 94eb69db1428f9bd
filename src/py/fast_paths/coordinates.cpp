// The sixteen coordinate fast paths: one point (car2cyl(points)) or one
// vector at one point (vcar2cyl(vector, points)) given as a list, a tuple or
// a one-dimensional contiguous float64 (vector: also complex128) array of
// exactly n components. A vector is read as real first, then as complex; the
// result is a new float64 array, complex128 for a complex vector. Anything
// else goes to the ufunc of the same name.
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/error.hpp"
#include "core/special/coordinates.hpp"
#include "py/context.hpp"
#include "py/fast_paths/frame.hpp"
#include "py/fast_paths/group.hpp"
#include "py/numpy.hpp"
#include "py/ufunc/coordinate_kinds.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace {

namespace kinds = coordinate_kinds;
using kinds::Real;
using kinds::Vec;

// One item of a tuple or list by the float (or complex) protocol. A complex
// item is never read as real: NumPy's complex scalars convert to float by
// dropping their imaginary part (with a warning).
template <class T>
bool item_value(PyObject* item, T& out) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    if (PyComplex_Check(item) || PyArray_IsScalar(item, ComplexFloating)) return false;
    out = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  } else {
    const Py_complex c = PyComplex_AsCComplex(item);
    if (c.real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = {c.real, c.imag};
  }
  return true;
}

// The n components of a plain point or vector, the third slot zero when
// n = 2; false when the object is not plain. Never raises.
template <class T>
bool coordinate_input(PyObject* obj, std::size_t n, std::array<T, 3>& out) noexcept {
  out = {};
  if (PyArray_CheckExact(obj)) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != 1 || !has_element_type(obj, std::is_same_v<T, cplx>)) return false;
    if (static_cast<std::size_t>(PyArray_DIM(a, 0)) != n) return false;
    if (!(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) || !PyArray_ISALIGNED(a)) return false;
    const char* data = static_cast<const char*>(PyArray_DATA(a));
    if (data == nullptr) return false;
    std::memcpy(out.data(), data, n * sizeof(T));
    return true;
  }
  if (!PyTuple_CheckExact(obj) && !PyList_CheckExact(obj)) return false;
  if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // A conversion may run Python code that shortens a list: fetch by index
    // only while the index exists, and hold the item meanwhile.
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)) != n) return false;
    const Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(obj, static_cast<Py_ssize_t>(i)));
    if (!item_value(item.get(), out[i])) return false;
  }
  return true;
}

template <class T, std::size_t N>
bool all_finite(const std::array<T, N>& values) noexcept {
  for (const T& v : values) {
    if (!kinds::finite(v)) return false;
  }
  return true;
}

[[noreturn]] void invalid(const char* message) { context::raise(quorix_core::Error::invalid_input(message)); }

template <std::size_t N, class T>
std::array<T, N> leading(const std::array<T, 3>& v) noexcept {
  std::array<T, N> out;
  for (std::size_t c = 0; c < N; ++c) out[c] = v[c];
  return out;
}

template <class Kind>
Ref point_call(PyObject* points) {
  constexpr std::size_t n = Kind::n;
  std::array<double, 3> p;
  if (!coordinate_input(points, n, p)) return {};
  if (!all_finite(p)) invalid(kinds::kCoordinatesNotFinite);
  const Real<n> out = Kind::point(leading<n>(p));
  const Py_ssize_t shape[] = {static_cast<Py_ssize_t>(n)};
  return real_array(out, shape);
}

template <class Kind>
Ref vector_call(PyObject* vector, PyObject* points) {
  constexpr std::size_t n = Kind::n;
  std::array<double, 3> p;
  if (!coordinate_input(points, n, p)) return {};
  std::array<double, 3> real;
  if (coordinate_input(vector, n, real)) {
    if (!all_finite(p)) invalid(kinds::kCoordinatesNotFinite);
    if (!all_finite(real)) invalid(kinds::kVectorNotFinite);
    const Vec<double, n> out = Kind::template vector<double>(leading<n>(real), leading<n>(p));
    const Py_ssize_t shape[] = {static_cast<Py_ssize_t>(n)};
    return real_array(out, shape);
  }
  std::array<cplx, 3> v;
  if (!coordinate_input(vector, n, v)) return {};
  if (auto status = quorix_core::special::coordinates::validate(p); !status.ok()) {
    context::raise(std::move(status).error());
  }
  if (!all_finite(v)) invalid(kinds::kVectorNotFinite);
  return complex_vector(Kind::template vector<cplx>(leading<n>(v), leading<n>(p)));
}

constexpr bind::Param kPointParams[] = {{"points"}};
constexpr bind::Param kVectorParams[] = {{"vector"}, {"points"}};

// Slot of the point ufunc of each transform, in the order of the table.
constexpr std::size_t point_slot(std::size_t kind) { return kCoordinateSlots + 2 * kind; }

#define QX_DOC_TAIL(NAME) "\n\nMirrors ``quorix.special." NAME "``.\n\nDifferences from quorix: ``ValueError`` for non-finite input."

#define QX_COORDINATE_FAST_PATHS(NAME, Kind, INDEX, FROM, TO)                                                       \
  constexpr bind::Signature k_##NAME##_sig{#NAME "()", kPointParams};                                             \
  constexpr bind::Signature k_v##NAME##_sig{"v" #NAME "()", kVectorParams};                                       \
  PyObject* NAME(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {                        \
    return run<1>(k_##NAME##_sig, point_slot(INDEX), args, nargsf, kwnames,                                       \
                  [](const std::array<PyObject*, 1>& in) { return point_call<kinds::Kind>(in[0]); });             \
  }                                                                                                               \
  PyObject* v##NAME(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {                     \
    return run<2>(k_v##NAME##_sig, point_slot(INDEX) + 1, args, nargsf, kwnames,                                  \
                  [](const std::array<PyObject*, 2>& in) { return vector_call<kinds::Kind>(in[0], in[1]); });     \
  }                                                                                                               \
  constexpr const char* k_##NAME##_doc =                                                                          \
      #NAME "(points, *args, **kwargs)\n--\n\nTransform " FROM " points to " TO " coordinates.\n\n"               \
            "The last axis holds the components; ufunc options are supported." QX_DOC_TAIL(#NAME);                \
  constexpr const char* k_v##NAME##_doc =                                                                         \
      "v" #NAME "(vector, points, *args, **kwargs)\n--\n\nTransform vector components from the " FROM " to the " TO \
      " basis.\n\nPositions are given in the input coordinate system; the last axis\n"                            \
      "holds the components and ufunc options are supported." QX_DOC_TAIL("v" #NAME);

// Indices in the order of the coordinate ufuncs (coordinate_family.hpp).
QX_COORDINATE_FAST_PATHS(car2cyl, Car2Cyl, 0, "Cartesian", "cylindrical")
QX_COORDINATE_FAST_PATHS(car2sph, Car2Sph, 1, "Cartesian", "spherical")
QX_COORDINATE_FAST_PATHS(cyl2car, Cyl2Car, 2, "cylindrical", "Cartesian")
QX_COORDINATE_FAST_PATHS(cyl2sph, Cyl2Sph, 3, "cylindrical", "spherical")
QX_COORDINATE_FAST_PATHS(sph2car, Sph2Car, 4, "spherical", "Cartesian")
QX_COORDINATE_FAST_PATHS(sph2cyl, Sph2Cyl, 5, "spherical", "cylindrical")
QX_COORDINATE_FAST_PATHS(car2pol, Car2Pol, 6, "Cartesian", "polar")
QX_COORDINATE_FAST_PATHS(pol2car, Pol2Car, 7, "polar", "Cartesian")

#undef QX_COORDINATE_FAST_PATHS
#undef QX_DOC_TAIL

#define QX_DEF(NAME) \
  PyMethodDef{#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&NAME)), METH_FASTCALL | METH_KEYWORDS, k_##NAME##_doc}

}  // namespace

PyMethodDef coordinate_defs[16] = {
    QX_DEF(car2cyl),  QX_DEF(car2pol),  QX_DEF(car2sph),  QX_DEF(cyl2car),  QX_DEF(cyl2sph),  QX_DEF(pol2car),
    QX_DEF(sph2car),  QX_DEF(sph2cyl),  QX_DEF(vcar2cyl), QX_DEF(vcar2pol), QX_DEF(vcar2sph), QX_DEF(vcyl2car),
    QX_DEF(vcyl2sph), QX_DEF(vpol2car), QX_DEF(vsph2car), QX_DEF(vsph2cyl),
};

#undef QX_DEF

}  // namespace quorix_py::ufunc::fast_paths
