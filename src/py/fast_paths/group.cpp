#include "py/fast_paths/group.hpp"

namespace quorix_py::ufunc::fast_paths {

PyMethodDef* const kFunctions[kGroupSize] = {
    &coordinate_defs[0],  // car2cyl
    &coordinate_defs[1],  // car2pol
    &coordinate_defs[2],  // car2sph
    &coordinate_defs[3],  // cyl2car
    &coordinate_defs[4],  // cyl2sph
    &coordinate_defs[5],  // pol2car
    &pw_permute_xyz_scalar_def,
    &coordinate_defs[6],   // sph2car
    &coordinate_defs[7],   // sph2cyl
    &coordinate_defs[8],   // vcar2cyl
    &coordinate_defs[9],   // vcar2pol
    &coordinate_defs[10],  // vcar2sph
    &coordinate_defs[11],  // vcyl2car
    &coordinate_defs[12],  // vcyl2sph
    &coordinate_defs[13],  // vpol2car
    &vpw_A_def,
    &vpw_M_def,
    &vpw_N_def,
    &coordinate_defs[14],  // vsph2car
    &coordinate_defs[15],  // vsph2cyl
};

}  // namespace quorix_py::ufunc::fast_paths
