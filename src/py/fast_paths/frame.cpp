/*
 * Holds the helpers every fast path shares: passing a declined call on to its registered ufunc,
 * building NumPy result arrays, testing an array's element type, and reading one plain Python
 * number. forward reads the fallback table published in FALLBACKS. It then rebuilds a vectorcall
 * argument stack from the bound inputs plus whatever the binding left over. The array builders
 * allocate through convert::allocated and copy raw bytes, so values must already be laid out in C
 * order. has_element_type and scalar_input clear any Python error they meet, so a caller can
 * decline with no exception pending.
 */
#include "py/fast_paths/frame.hpp"

#include <cstring>
#include <vector>

#include "py/convert.hpp"
#include "py/numpy.hpp"

namespace quorix_py::ufunc::fast_paths {

PyObject* forward(std::size_t slot, const bind::Signature& sig, std::span<PyObject* const> inputs,
                  const Received& call) {
  // Acquire ordering pairs with the store that publishes the table, so the ufunc pointers read
  // after it are those filled in before publication.
  const Fallbacks* table = FALLBACKS.load(std::memory_order_acquire);
  PyObject* const ufunc = table == nullptr ? nullptr : table->ufuncs[slot];
  if (ufunc == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, kNotRegistered);
    throw PythonError{};
  }
  // n counts every positional argument of the received call; the keyword values follow them in
  // call.args at n up to n + nkw.
  const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(call.nargsf));
  const std::size_t nkw = call.kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(call.kwnames));
  // Example: two bound inputs and one surplus positional give three positional arguments; inputs
  // that were passed by keyword are counted here, since they now sit in signature order among the
  // inputs.
  const std::size_t positional = inputs.size() + call.surplus.positional;

  // One leading free slot lets the ufunc prepend an argument without a copy.
  std::vector<PyObject*> stack;
  stack.reserve(1 + positional + call.surplus.keywords);
  stack.push_back(nullptr);
  stack.insert(stack.end(), inputs.begin(), inputs.end());
  // The surplus positional arguments are the last surplus.positional of the received ones.
  stack.insert(stack.end(), call.args + (n - call.surplus.positional), call.args + n);

  Ref names;
  // When no keyword named an input, the received names tuple and its values are reused as they
  // are; this also covers a call with no keywords at all.
  if (call.surplus.keywords == nkw) {
    stack.insert(stack.end(), call.args + n, call.args + n + nkw);
    names = Ref::borrow(call.kwnames);
  } else if (call.surplus.keywords > 0) {
    // Inputs given by keyword now travel by position.
    names = check(PyTuple_New(static_cast<Py_ssize_t>(call.surplus.keywords)));
    // at indexes the new names tuple and advances only for keys that are kept.
    Py_ssize_t at = 0;
    for (std::size_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(call.kwnames, static_cast<Py_ssize_t>(k));
      // Keys that name a signature parameter were already bound into inputs and are skipped. For
      // example, kwnames ("x", "out") with x an input keeps only "out" and its value.
      if (bind::names_parameter(sig, key)) continue;
      PyTuple_SET_ITEM(names.get(), at++, Ref::borrow(key).release());
      stack.push_back(call.args[n + k]);
    }
  }
  // The offset flag lets the callee overwrite args[-1], which is the reserved null slot. When
  // keywords were given but none is surplus, names stays empty and the ufunc gets no kwnames.
  return PyObject_Vectorcall(ufunc, stack.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get());
}

// values must hold the product of the extents of shape, in C order. The const_cast is needed only
// because PyArray_SimpleNew takes a non-const dims pointer.
Ref real_array(std::span<const double> values, std::span<const Py_ssize_t> shape) {
  Ref out = convert::allocated(
      PyArray_SimpleNew(static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()), NPY_DOUBLE),
      values.size(), sizeof(double));
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), values.data(), values.size_bytes());
  return out;
}

// std::complex<double> has the layout of two doubles, which matches complex128, so a byte copy is
// enough.
Ref complex_vector(std::span<const cplx> values) {
  npy_intp n = static_cast<npy_intp>(values.size());
  Ref out = convert::allocated(PyArray_SimpleNew(1, &n, NPY_CDOUBLE), values.size(), sizeof(cplx));
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), values.data(), values.size_bytes());
  return out;
}

bool has_element_type(PyObject* array, bool complex) noexcept {
  // Built-in descriptors, kept for the life of the process.
  static PyArray_Descr* const float64 = PyArray_DescrFromType(NPY_DOUBLE);
  static PyArray_Descr* const complex128 = PyArray_DescrFromType(NPY_CDOUBLE);
  PyArray_Descr* const want = complex ? complex128 : float64;
  PyArray_Descr* const have = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array));
  // Pointer identity settles the usual case, where the array carries the built-in descriptor.
  if (have == want) return true;
  const bool same = PyArray_EquivTypes(have, want) != 0;
  // The error is cleared so that the noexcept function leaves no exception pending.
  if (PyErr_Occurred()) PyErr_Clear();
  return same;
}

std::optional<cplx> scalar_input(PyObject* obj) noexcept {
  // The check accepts subclasses. bool is a subclass of int, so it reaches the PyLong branch.
  if (PyFloat_Check(obj)) return cplx{PyFloat_AS_DOUBLE(obj), 0.0};
  if (PyComplex_Check(obj)) {
    const Py_complex c = reinterpret_cast<PyComplexObject*>(obj)->cval;
    return cplx{c.real, c.imag};
  }
  if (PyLong_Check(obj)) {
    const double v = PyLong_AsDouble(obj);
    // -1.0 is both a valid value and the error marker, so PyErr_Occurred tells them apart. An int
    // such as 10**400 fails here and is declined, not raised.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return cplx{v, 0.0};
  }
  return std::nullopt;
}

}  // namespace quorix_py::ufunc::fast_paths
