#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[10] = {
    &kBandsContextClass,           &kChiralityDensityContextClass,  &kFresnelContextClass,
    &kInterfaceCoefficientsContextClass, &kLayerStackContextClass, &kOrientedChiralityContextClass,
    &kPropagationMatrixContextClass, &kSMatrixAddContextClass,    &kSMatrixFromArrayContextClass,
    &kSMatrixPeriodicContextClass};
PyMethodDef* const kFunctions[10] = {&kBandsDef,          &kChiralityDensityDef,  &kFresnelDef,
                                     &kInterfaceCoefficientsDef, &kLayerStackDef, &kOrientedChiralityDef,
                                     &kPropagationMatrixDef, &kSmatrixAddDef,     &kSmatrixFromArrayDef,
                                     &kSmatrixPeriodicDef};

}  // namespace quorix_py::smatrix
