// Shared declarations of the probe module's function tables.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "py/entry.hpp"
#include "py/object.hpp"

namespace probe {

using Table = std::span<PyMethodDef* const>;
std::vector<Table> tables();

Table frame_functions();
Table convert_functions();
Table broadcast_functions();
Table ufunc_functions();

// The sizes of a Python sequence of non-negative integers.
std::vector<std::size_t> shape_of(PyObject* seq);

}  // namespace probe
