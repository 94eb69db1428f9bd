// The smatrix group of the module: the S-matrix functions and their context
// classes, each defined in the file of its face.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::smatrix {

extern const registry::ClassSpec kBandsContextClass;
extern const registry::ClassSpec kChiralityDensityContextClass;
extern const registry::ClassSpec kFresnelContextClass;
extern const registry::ClassSpec kInterfaceCoefficientsContextClass;
extern const registry::ClassSpec kLayerStackContextClass;
extern const registry::ClassSpec kOrientedChiralityContextClass;
extern const registry::ClassSpec kPropagationMatrixContextClass;
extern const registry::ClassSpec kSMatrixAddContextClass;
extern const registry::ClassSpec kSMatrixFromArrayContextClass;
extern const registry::ClassSpec kSMatrixIlluminateContextClass;
extern const registry::ClassSpec kSMatrixPeriodicContextClass;
extern const registry::ClassSpec kSMatrixTrContextClass;

extern PyMethodDef kBandsDef;
extern PyMethodDef kChiralityDensityDef;
extern PyMethodDef kFresnelDef;
extern PyMethodDef kInterfaceCoefficientsDef;
extern PyMethodDef kLayerStackDef;
extern PyMethodDef kOrientedChiralityDef;
extern PyMethodDef kPropagationMatrixDef;
extern PyMethodDef kSmatrixAddDef;
extern PyMethodDef kSmatrixFromArrayDef;
extern PyMethodDef kSmatrixIlluminateDef;
extern PyMethodDef kSmatrixIlluminateValueDef;
extern PyMethodDef kSmatrixPeriodicDef;
extern PyMethodDef kSmatrixTrDef;
extern PyMethodDef kSmatrixTrValueDef;

// Classes by name, then functions by name.
extern const registry::ClassSpec* const kClasses[12];
extern PyMethodDef* const kFunctions[14];

}  // namespace quorix_py::smatrix
