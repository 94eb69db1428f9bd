/*
 * Fills the "fast_paths" group table with pointers to method definitions in alphabetical order of
 * function name. The coordinate transforms are taken from coordinate_defs by index, as the
 * trailing comments note.
 */
#include "py/fast_paths/group.hpp"

#include "py/fast_paths/scalars.hpp"

namespace quorix_py::ufunc::fast_paths {

// The size is fixed by kGroupSize, so adding a function means adding an entry here and raising
// that count. translate_def, volume_def and reciprocal_def are left out.
PyMethodDef* const kFunctions[kGroupSize] = {
    &angular_scalar_def,
    &coordinate_defs[0],  // car2cyl
    &coordinate_defs[1],  // car2pol
    &coordinate_defs[2],  // car2sph
    &cw_rotate_scalar_def,
    &cw_translate_scalar_def,
    &coordinate_defs[3],  // cyl2car
    &coordinate_defs[4],  // cyl2sph
    &dsumcw1d_scalar_def,
    &dsumcw1d_shift_scalar_def,
    &dsumcw2d_scalar_def,
    &hankel_scalar_def,
    &incgamma_scalar_def,
    &intkambe_scalar_def,
    &lpmv_real_scalar_def,
    &coordinate_defs[5],  // pol2car
    &pw_permute_xyz_scalar_def,
    &coordinate_defs[6],  // sph2car
    &coordinate_defs[7],  // sph2cyl
    &tl_vcw_scalar_def,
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
    &wigner3j_scalar_def,
};

}  // namespace quorix_py::ufunc::fast_paths
