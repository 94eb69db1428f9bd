#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[1] = {&kSMatrixAddContextClass};
PyMethodDef* const kFunctions[1] = {&kSmatrixAddDef};

}  // namespace quorix_py::smatrix
