// Python mode lists: sequences of 4-tuples (position index, degree l or axial
// wavenumber kz, order m, polarization) with a companion sequence of (x, y, z)
// positions, converted to a core basis in the given order. Labels are only
// range-converted here; the core validates the basis.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "py/object.hpp"

namespace quorix_py::modes {

// The items of a tuple of exactly n items: TypeError for another type,
// ValueError "expected tuple of length {n}, but got tuple of length {}".
PyObject* const* tuple_items(PyObject* obj, Py_ssize_t n);

std::pair<std::uint64_t, quorix_core::sw::Mode> spherical_mode(PyObject* obj);
std::pair<std::uint64_t, quorix_core::cw::Mode> cylindrical_mode(PyObject* obj);
// A 3-tuple (l, m, polarization) without a position index; a negative l
// becomes an out-of-range degree that the core refuses.
quorix_core::sw::Mode spherical_label(PyObject* obj);
// Sequences (not a str) of mode tuples.
std::vector<std::pair<std::uint64_t, quorix_core::sw::Mode>> spherical_modes(PyObject* obj);
std::vector<std::pair<std::uint64_t, quorix_core::cw::Mode>> cylindrical_modes(PyObject* obj);
std::vector<quorix_core::basis::Position> positions(PyObject* obj);

}  // namespace quorix_py::modes
