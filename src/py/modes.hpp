// Mode lists and positions at the Python boundary: a sequence of 4-tuples
// (position index, l or kz, m, polarisation) and a sequence of (x, y, z),
// converted in list order without checks (the core validates the basis).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "py/object.hpp"

namespace quorix_py::modes {

using quorix_core::basis::Position;
using SphericalEntry = std::pair<std::uint64_t, quorix_core::sw::Mode>;
using CylindricalEntry = std::pair<std::uint64_t, quorix_core::cw::Mode>;

// One mode: a tuple (or tuple subclass) of exactly four items; TypeError for
// anything else, ValueError for another length.
SphericalEntry spherical_mode(PyObject* obj);
CylindricalEntry cylindrical_mode(PyObject* obj);

std::vector<SphericalEntry> spherical_modes(PyObject* obj);
std::vector<CylindricalEntry> cylindrical_modes(PyObject* obj);
std::vector<Position> positions(PyObject* obj);

}  // namespace quorix_py::modes
