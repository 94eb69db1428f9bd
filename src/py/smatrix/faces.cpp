#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[11] = {
    &kBandsContextClass,           &kChiralityDensityContextClass,  &kFresnelContextClass,
    &kInterfaceCoefficientsContextClass, &kLayerStackContextClass, &kOrientedChiralityContextClass,
    &kPropagationMatrixContextClass, &kSMatrixAddContextClass,    &kSMatrixFromArrayContextClass,
    &kSMatrixPeriodicContextClass, &kSMatrixTrContextClass};
PyMethodDef* const kFunctions[12] = {&kBandsDef,          &kChiralityDensityDef,  &kFresnelDef,
                                     &kInterfaceCoefficientsDef, &kLayerStackDef, &kOrientedChiralityDef,
                                     &kPropagationMatrixDef, &kSmatrixAddDef,     &kSmatrixFromArrayDef,
                                     &kSmatrixPeriodicDef, &kSmatrixTrDef, &kSmatrixTrValueDef};

}  // namespace quorix_py::smatrix
