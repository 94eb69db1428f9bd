/*
 * Converts Python tuples into core mode labels and positions. tuple_items checks the type and
 * exact length and exposes the tuple's item array. Each mode reader pulls its fields through the
 * records converters in tuple order. The sequence readers apply one element reader to every item
 * of a sequence; positions reads each item as exactly three real numbers.
 */
#include "py/modes.hpp"

#include "py/records.hpp"

namespace quorix_py::modes {

PyObject* const* tuple_items(PyObject* obj, Py_ssize_t n) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  const Py_ssize_t got = PyTuple_GET_SIZE(obj);
  if (got != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n, got);
    throw PythonError{};
  }
  // A borrowed pointer into the tuple's own item storage; it is valid only while obj stays alive,
  // and item[0] through item[n - 1] are guaranteed to exist.
  return &PyTuple_GET_ITEM(obj, 0);
}

std::pair<std::uint64_t, quorix_core::sw::Mode> spherical_mode(PyObject* obj) {
  PyObject* const* item = tuple_items(obj, 4);
  quorix_core::sw::Mode mode;
  // The position index comes first in the tuple but is returned beside the mode rather than inside
  // it.
  const std::uint64_t index = records::uint64(item[0]);
  // l goes through a signed 32-bit reader and is then cast, so -1 wraps to 4294967295 instead of
  // failing here.
  mode.l = static_cast<std::uint32_t>(records::int32(item[1]));
  mode.m = records::int32(item[2]);
  mode.pol = records::uint8(item[3]);
  return {index, mode};
}

quorix_core::sw::Mode spherical_label(PyObject* obj) {
  PyObject* const* item = tuple_items(obj, 3);
  quorix_core::sw::Mode mode;
  mode.l = static_cast<std::uint32_t>(records::int32(item[0]));
  mode.m = records::int32(item[1]);
  mode.pol = records::uint8(item[2]);
  return mode;
}

std::pair<std::uint64_t, quorix_core::cw::Mode> cylindrical_mode(PyObject* obj) {
  PyObject* const* item = tuple_items(obj, 4);
  quorix_core::cw::Mode mode;
  const std::uint64_t index = records::uint64(item[0]);
  // Unlike the spherical degree, the axial wavenumber kz is a real number.
  mode.kz = records::real_number(item[1]);
  mode.m = records::int32(item[2]);
  mode.pol = records::uint8(item[3]);
  return {index, mode};
}

std::vector<std::pair<std::uint64_t, quorix_core::sw::Mode>> spherical_modes(PyObject* obj) {
  return records::sequence(obj, spherical_mode);
}

std::vector<std::pair<std::uint64_t, quorix_core::cw::Mode>> cylindrical_modes(PyObject* obj) {
  return records::sequence(obj, cylindrical_mode);
}

std::vector<quorix_core::basis::Position> positions(PyObject* obj) {
  // fixed<3> applies this reader to each of the three coordinates of one element.
  auto real = [](PyObject* o) { return records::real_number(o); };
  return records::sequence(obj, [&](PyObject* o) { return records::fixed<3>(o, real); });
}

}  // namespace quorix_py::modes
