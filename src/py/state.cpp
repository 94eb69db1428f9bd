/*
 * Moves a saved-state byte vector into a one-dimensional NumPy uint8 array without copying it, and
 * reads such an array back as a span over its own memory.
 */
#include "py/state.hpp"

#include "py/convert.hpp"

namespace quorix_py::context {

Ref bytes_array(Bytes&& bytes) {
  const npy_intp n = static_cast<npy_intp>(bytes.size());
  // An empty state gets a plain zero-length array with no owner, so no heap vector or capsule is
  // made for it.
  if (bytes.empty()) return check(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_UINT8));
  // The vector moves to the heap so its buffer stays put while the array points into it; the
  // capsule's destructor later deletes it.
  auto* owner = new Bytes(std::move(bytes));
  Ref capsule = Ref::steal(PyCapsule_New(owner, nullptr, [](PyObject* c) {
    delete static_cast<Bytes*>(PyCapsule_GetPointer(c, nullptr));
  }));
  // If the capsule could not be made, it never took `owner`, so the vector is freed here.
  if (!capsule) {
    delete owner;
    throw_python_error();
  }
  Ref array = check(PyArray_New(&PyArray_Type, 1, const_cast<npy_intp*>(&n), NPY_UINT8, nullptr, owner->data(), 0,
                                NPY_ARRAY_CARRAY, nullptr));
  // PyArray_SetBaseObject takes the capsule reference even when it fails, so it is released first
  // and never dropped twice.
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()));
  return array;
}

Ref state_argument(PyObject* obj) { return convert::typed_array(obj, NPY_UINT8, 1); }

std::span<const std::uint8_t> state_bytes(const Ref& state) {
  auto* a = reinterpret_cast<PyArrayObject*>(state.get());
  const npy_intp count = PyArray_SIZE(a);
  // An empty array skips the layout check and yields an empty span.
  if (count == 0) return {};
  const bool block = PyArray_CHKFLAGS(a, NPY_ARRAY_ALIGNED) &&
                     (PyArray_CHKFLAGS(a, NPY_ARRAY_C_CONTIGUOUS) || PyArray_CHKFLAGS(a, NPY_ARRAY_F_CONTIGUOUS)) &&
                     PyArray_DATA(a) != nullptr;
  if (!block) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    throw PythonError{};
  }
  return {static_cast<const std::uint8_t*>(PyArray_DATA(a)), static_cast<std::size_t>(count)};
}

}  // namespace quorix_py::context
