// Rows of three components crossing between NumPy and the plane-wave
// residuals (wave vectors, positions and their tangents and cotangents), and
// the body of a context's matrix-cotangent `pullback`.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/pw/polarization.hpp"
#include "py/bind.hpp"
#include "py/context.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"

namespace quorix_py::plane {

// A 2-D array as rows of three: the layout error for another dimensionality,
// ValueError "<name> must have shape (N, 3)" for another column count.
template <class T>
std::vector<std::array<T, 3>> triple_rows(Ref& array, const char* name) {
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != 2) {
    convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
  }
  return convert::rows<T, 3>(convert::view<T>(array), name);
}

// n complex triples as a new C-ordered (n, 3) complex128 array.
Ref complex_rows(const std::vector<quorix_core::pw::polarization::Vector3>& rows);

// `pullback(cotangent)`: a finite cotangent of shape(residual) = (rows, cols)
// is handed to the residual's pullback with the lock released; `finish`
// shapes its result.
template <class Residual, class Shape, class Finish>
PyObject* matrix_pullback(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames, Shape&& shape, Finish&& finish) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = holder::Object<Residual>::get(self);
    const auto [rows, cols] = shape(r);
    const convert::Matrix g = convert::matrix_cotangent(cotangent, rows, cols);
    cotangent = Ref();
    auto out = context::detached([&] { return r.pullback(g); });
    return finish(std::move(out)).release();
  });
}

}  // namespace quorix_py::plane
