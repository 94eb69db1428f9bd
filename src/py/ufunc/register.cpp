#include "py/ufunc/register.hpp"

namespace quorix_py::ufunc {

// No ufunc tables are linked in yet: nothing to add.
void register_ufuncs(PyObject* /*module*/) {}

}  // namespace quorix_py::ufunc
