#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[7] = {
    &kChiralityDensityContextClass, &kFresnelContextClass,          &kInterfaceCoefficientsContextClass,
    &kLayerStackContextClass,       &kOrientedChiralityContextClass, &kPropagationMatrixContextClass,
    &kSMatrixAddContextClass};
PyMethodDef* const kFunctions[7] = {&kChiralityDensityDef,  &kFresnelDef,           &kInterfaceCoefficientsDef,
                                    &kLayerStackDef,        &kOrientedChiralityDef, &kPropagationMatrixDef,
                                    &kSmatrixAddDef};

}  // namespace quorix_py::smatrix
