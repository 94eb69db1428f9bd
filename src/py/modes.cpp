#include "py/modes.hpp"

#include "py/records.hpp"

namespace quorix_py::modes {

namespace {

// The items of a mode tuple; a list in its place is refused.
PyObject* const* four_items(PyObject* obj) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 4) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 4, but got tuple of length %zd", n);
    throw PythonError{};
  }
  return &PyTuple_GET_ITEM(obj, 0);
}

}  // namespace

SphericalEntry spherical_mode(PyObject* obj) {
  PyObject* const* t = four_items(obj);
  SphericalEntry e;
  e.first = records::uint64(t[0]);
  e.second.l = static_cast<std::uint32_t>(records::int32(t[1]));
  e.second.m = records::int32(t[2]);
  e.second.pol = records::uint8(t[3]);
  return e;
}

CylindricalEntry cylindrical_mode(PyObject* obj) {
  PyObject* const* t = four_items(obj);
  CylindricalEntry e;
  e.first = records::uint64(t[0]);
  e.second.kz = records::real_number(t[1]);
  e.second.m = records::int32(t[2]);
  e.second.pol = records::uint8(t[3]);
  return e;
}

std::vector<SphericalEntry> spherical_modes(PyObject* obj) { return records::sequence(obj, spherical_mode); }
std::vector<CylindricalEntry> cylindrical_modes(PyObject* obj) { return records::sequence(obj, cylindrical_mode); }

std::vector<Position> positions(PyObject* obj) {
  return records::sequence(obj, [](PyObject* p) {
    return records::fixed<3>(p, [](PyObject* x) { return records::real_number(x); });
  });
}

}  // namespace quorix_py::modes
