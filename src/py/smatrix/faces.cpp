/*
 * Gathers the smatrix group's twelve context-class specs and fourteen function definitions into
 * two fixed-size arrays. Each entry is only an address of an object defined in its own face's
 * file. The array lengths must match the extern declarations in the header, so adding a face means
 * changing both.
 */
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {

const registry::ClassSpec* const kClasses[12] = {
    &kBandsContextClass,           &kChiralityDensityContextClass,      &kFresnelContextClass,
    &kInterfaceCoefficientsContextClass, &kLayerStackContextClass,      &kOrientedChiralityContextClass,
    &kPropagationMatrixContextClass, &kSMatrixAddContextClass,          &kSMatrixFromArrayContextClass,
    &kSMatrixIlluminateContextClass, &kSMatrixPeriodicContextClass,     &kSMatrixTrContextClass};
PyMethodDef* const kFunctions[14] = {&kBandsDef,          &kChiralityDensityDef,  &kFresnelDef,
                                     &kInterfaceCoefficientsDef, &kLayerStackDef, &kOrientedChiralityDef,
                                     &kPropagationMatrixDef, &kSmatrixAddDef,     &kSmatrixFromArrayDef,
                                     &kSmatrixIlluminateDef, &kSmatrixIlluminateValueDef, &kSmatrixPeriodicDef,
                                     &kSmatrixTrDef,      &kSmatrixTrValueDef};

}  // namespace quorix_py::smatrix
