#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[5] = {&kFresnelContextClass, &kInterfaceCoefficientsContextClass,
                                                &kLayerStackContextClass, &kPropagationMatrixContextClass,
                                                &kSMatrixAddContextClass};
PyMethodDef* const kFunctions[5] = {&kFresnelDef, &kInterfaceCoefficientsDef, &kLayerStackDef, &kPropagationMatrixDef,
                                    &kSmatrixAddDef};

}  // namespace quorix_py::smatrix
