/*
 * Converts Python arguments into C++ values for the bindings: numbers with range checks, flags,
 * text, bytes, sequences and shapes. Every failure sets a Python exception and then throws
 * PythonError, so callers only need to let it propagate. Items gives indexed access to a sequence,
 * reading a NumPy array of at least one dimension in place and any other sequence through a tuple
 * copy; sequence conversions such as shape and byte_values build on these element readers.
 */
#include "py/records.hpp"

#include <algorithm>

#include "core/numerics/broadcast/index.hpp"
#include "py/numpy.hpp"

namespace quorix_py::records {

namespace {

// A copy of the elements of a 1-D array of exactly `typenum`, read through
// its strides (one copy, also of a broadcast array).
template <class T>
std::vector<T> flat_copy(PyObject* obj, int typenum) {
  // typed_array refuses any array that is not 1-D or does not have exactly the type typenum.
  Ref array = convert::typed_array(obj, typenum, 1);
  return convert::view<T>(array).to_vector();
}

// A non-negative integer that fits std::size_t: __index__ only.
std::size_t length(PyObject* obj) {
  // PyNumber_Index accepts only objects with __index__, so a float such as 3.0 raises TypeError.
  Ref index = check(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // A return of all ones is also the error sentinel, so PyErr_Occurred tells a genuine maximum
  // from a failure; a negative input raises OverflowError here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return static_cast<std::size_t>(v);
}

}  // namespace

Ref items_of(PyObject* obj) {
  // A str is refused explicitly, because it is itself a sequence and would otherwise split into
  // characters.
  if (PyUnicode_Check(obj)) convert::refuse_str();
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  // Any other sequence is copied into a tuple, so a list [1, 2] becomes (1, 2), and later item
  // access reads from the tuple.
  return check(PySequence_Tuple(obj));
}

Items::Items(PyObject* obj) {
  // Only arrays with at least one dimension are indexed in place; a 0-d array goes through
  // items_of like any other object.
  in_place_ = PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) > 0;
  if (in_place_) {
    source_ = Ref::borrow(obj);
    size_ = PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 0);
  } else {
    source_ = items_of(obj);
    size_ = PyTuple_GET_SIZE(source_.get());
  }
}

Ref Items::at(Py_ssize_t i) const {
  // An in-place array gives each item as a new object, for example one row of a 2-D array.
  if (in_place_) return check(PySequence_GetItem(source_.get(), i));
  // Tuple items are borrowed; they stay alive because source_ holds the tuple.
  return Ref::borrow(PyTuple_GET_ITEM(source_.get(), i));
}

std::vector<double> float_array(PyObject* obj) { return flat_copy<double>(obj, NPY_FLOAT64); }
std::vector<Complex> complex_array(PyObject* obj) { return flat_copy<Complex>(obj, NPY_COMPLEX128); }
std::vector<std::int32_t> int32_array(PyObject* obj) { return flat_copy<std::int32_t>(obj, NPY_INT32); }

// The caller must pass a NumPy array with at least one dimension; the result is the length of its
// first axis.
std::size_t length_of(const Ref& array) {
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0));
}

// n is 0 when any length is 0 or the span is empty, and otherwise the largest length; for {1, 4,
// 4}, n is 4 and each length is tested with broadcasts against 4. A false valid raises the same
// error whatever the lengths are.
void check_lengths(std::span<const std::size_t> lengths, const char* message, bool valid) {
  // The rule of numerics::broadcast::broadcast_length, over a span.
  const bool empty = std::find(lengths.begin(), lengths.end(), 0u) != lengths.end();
  const std::size_t n = empty || lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
  const bool fits = std::all_of(lengths.begin(), lengths.end(),
                                [n](std::size_t len) { return quorix_core::numerics::broadcast::broadcasts(len, n); });
  if (!valid || !fits) context::raise(quorix_core::Error::invalid_input(message));
}

Shape shape(PyObject* obj) { return sequence(obj, length); }

// The count is checked only after every item has been converted, so a bad item is reported before
// a wrong length.
std::vector<Shape> shapes(PyObject* obj, std::size_t count) {
  std::vector<Shape> out = sequence(obj, [](PyObject* item) { return shape(item); });
  if (out.size() != count) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zu)", count, out.size());
    throw PythonError{};
  }
  return out;
}

double real_number(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);  // the common case: no type checks, no lookup
  // A complex number is refused as Python refuses one: NumPy's complex scalars and arrays would
  // convert to float by dropping the imaginary part (with a warning only).
  const bool complex = PyComplex_Check(obj) || PyArray_IsScalar(obj, ComplexFloating) ||
                       (PyArray_Check(obj) && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(obj)));
  if (complex) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  // Any other real object goes through its __float__ or __index__.
  const double v = PyFloat_AsDouble(obj);
  // A genuine -1.0 is returned; only -1.0 together with a pending error counts as a failure.
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

Complex complex_number(PyObject* obj) {
  // Exact floats and complex numbers have no conversion method to look up.
  if (PyFloat_CheckExact(obj)) return {PyFloat_AS_DOUBLE(obj), 0.0};
  if (PyComplex_CheckExact(obj)) return {PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj)};
  // Other objects convert through __complex__, __float__ or __index__, and a real result gets a
  // zero imaginary part.
  const Py_complex v = PyComplex_AsCComplex(obj);
  if (v.real == -1.0 && PyErr_Occurred()) throw PythonError{};
  return {v.real, v.imag};
}

std::int32_t int32(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  int overflow = 0;
  // overflow is set for values beyond long long, and the range test below narrows the result to 32
  // bits; both cases give the same OverflowError message.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t int64(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  // Values beyond 64 bits raise CPython's own OverflowError, unlike int32 and uint64, which
  // replace its message.
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return static_cast<std::int64_t>(v);
}

std::uint8_t uint8(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  // 256 and -1 are both refused, and any value from 0 to 255 is returned.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::uint8_t>(v);
}

std::uint32_t uint32(PyObject* obj) {
  // Negative values and values beyond 64 bits already fail inside uint64, so only the upper bound
  // of 32 bits is left to check.
  const std::uint64_t v = uint64(obj);
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::uint32_t>(v);
}

std::uint64_t uint64(PyObject* obj) {
  // An exact int is its own index.
  Ref index = PyLong_CheckExact(obj) ? Ref::borrow(obj) : check(PyNumber_Index(obj));
  // negative values and values beyond 64 bits raise OverflowError here
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // An error other than OverflowError passes through unchanged; an OverflowError is replaced by
    // the uniform range message.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::uint64_t>(v);
}

bool flag(PyObject* obj) {
  // Only True, False and NumPy bool scalars are accepted; the ints 0 and 1 raise TypeError.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (PyArray_IsScalar(obj, Bool)) return PyObject_IsTrue(obj) == 1;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(obj)->tp_name);
  throw PythonError{};
}

std::string_view text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  Py_ssize_t n = 0;
  // The view points into the UTF-8 buffer that CPython caches inside the str, so it stays valid
  // only while obj is alive.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) throw PythonError{};
  return {s, static_cast<std::size_t>(n)};
}

// The single value is given an empty shape, which makes it a 0-d array.
Ref scalar_array(Complex value) { return broadcast::shaped(std::vector<Complex>{value}, {}); }

std::vector<std::uint8_t> byte_values(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return {p, p + PyBytes_GET_SIZE(obj)};
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return {p, p + PyByteArray_GET_SIZE(obj)};
  }
  // Any other sequence is read item by item through uint8, for example [0, 1, 1].
  return sequence(obj, uint8);
}

Ref pair(Ref first, Ref second) {
  Ref tuple = check(PyTuple_New(2));
  // PyTuple_SET_ITEM steals a reference, so release hands each object's ownership over to the
  // tuple.
  PyTuple_SET_ITEM(tuple.get(), 0, first.release());
  PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  return tuple;
}

}  // namespace quorix_py::records
