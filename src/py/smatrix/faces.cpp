#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[2] = {&kPropagationMatrixContextClass, &kSMatrixAddContextClass};
PyMethodDef* const kFunctions[2] = {&kPropagationMatrixDef, &kSmatrixAddDef};

}  // namespace quorix_py::smatrix
