// The module functions of the scalar fast paths: the coordinate transforms,
// the vector plane waves and the one-element `_scalar` functions, which the
// execution slot adds as the "fast_paths" group; and the three fast paths
// that the ufunc registration adds under names of their own (pw_translate,
// cell_volume, cell_reciprocal).
#pragma once

#include <cstddef>

#include "py/object.hpp"

namespace quorix_py::ufunc::fast_paths {

// car2cyl, car2pol, car2sph, cyl2car, cyl2sph, pol2car, sph2car, sph2cyl,
// then the vector forms in the same order.
extern PyMethodDef coordinate_defs[16];

extern PyMethodDef vpw_A_def;
extern PyMethodDef vpw_M_def;
extern PyMethodDef vpw_N_def;
extern PyMethodDef pw_permute_xyz_scalar_def;

// Added by the ufunc registration.
extern PyMethodDef translate_def;
extern PyMethodDef volume_def;
extern PyMethodDef reciprocal_def;

// The group, alphabetical: these and the one-element functions of scalars.hpp.
inline constexpr std::size_t kGroupSize = 32;
extern PyMethodDef* const kFunctions[kGroupSize];

}  // namespace quorix_py::ufunc::fast_paths
