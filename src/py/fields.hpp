// The fields group of the module: fields of multipole coefficients at points
// and the sampling operator, with FieldContext and FieldOperatorContext.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::fields {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::fields
