#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[4] = {&kFresnelContextClass, &kInterfaceCoefficientsContextClass,
                                                &kPropagationMatrixContextClass, &kSMatrixAddContextClass};
PyMethodDef* const kFunctions[4] = {&kFresnelDef, &kInterfaceCoefficientsDef, &kPropagationMatrixDef,
                                    &kSmatrixAddDef};

}  // namespace quorix_py::smatrix
