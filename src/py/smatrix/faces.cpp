#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[2] = {&kChiralityDensityContextClass, &kOrientedChiralityContextClass};
PyMethodDef* const kFunctions[2] = {&kChiralityDensityDef, &kOrientedChiralityDef};

}  // namespace quorix_py::smatrix
