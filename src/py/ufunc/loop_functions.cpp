// The inner-loop functions of every ufunc, by name, in creation order. The
// loops belong to the subsystems that compute them; an empty entry means the
// loop does not exist yet, and a ufunc is created only when all of its loops
// exist. Entries follow the order of their ufunc's loop list.
#include "py/ufunc/loop_functions.hpp"

#include "core/error.hpp"
#include "py/ufunc/array_ufuncs.hpp"
#include "py/ufunc/coordinate_family.hpp"
#include "py/ufunc/lattice_family.hpp"
#include "py/ufunc/loops/lattice_loops.hpp"
#include "py/ufunc/loops/loops.hpp"
#include "py/ufunc/table.hpp"

namespace quorix_py::ufunc {

namespace {

using cplx = std::complex<double>;

// Rows of the static table.
constexpr LoopFunctions kTable[] = {
    {"jv", {&loops::jv_loop}},
    {"yv", {&loops::yv_loop}},
    {"hankel1", {&loops::hankel1_loop}},
    {"hankel2", {&loops::hankel2_loop}},
    {"jv_d", {&loops::jv_d_loop}},
    {"yv_d", {&loops::yv_d_loop}},
    {"hankel1_d", {&loops::hankel1_d_loop}},
    {"hankel2_d", {&loops::hankel2_d_loop}},
    {"spherical_jn", {&loops::spherical_jn_loop}},
    {"spherical_yn", {&loops::spherical_yn_loop}},
    {"spherical_hankel1", {&loops::spherical_hankel1_loop}},
    {"spherical_hankel2", {&loops::spherical_hankel2_loop}},
    {"spherical_jn_d", {&loops::spherical_jn_d_loop}},
    {"spherical_yn_d", {&loops::spherical_yn_d_loop}},
    {"spherical_hankel1_d", {&loops::spherical_hankel1_d_loop}},
    {"spherical_hankel2_d", {&loops::spherical_hankel2_d_loop}},
    {"lpmv", {&loops::legendre_real_loop, &loops::legendre_complex_loop}},
    {"pi_fun", {&loops::pi_loop}},
    {"tau_fun", {&loops::tau_loop}},
    {"wignersmalld", {&loops::wigner_small_d_loop}},
    {"wignerd", {&loops::wigner_d_loop}},
    {"wigner3j", {&loops::wigner3j_loop}},
    {"incgamma", {&loops::gamma_loop}},
    {"intkambe", {&loops::kambe_loop}},
    {"refractive_indices", {&loops::refractive_indices_real_loop, &loops::refractive_indices_loop}},
    {"wave_vector_z", {&loops::wave_vector_z_loop<double>, &loops::wave_vector_z_loop<cplx>}},
    {"first_brillouin_1d", {&loops::first_brillouin_1d_loop}},
    {"sph_harm", {&loops::sph_harm_loop<double>, &loops::sph_harm_loop<cplx>}},
    {"vsh_X", {&loops::vsh_loop<0, double>, &loops::vsh_loop<0, cplx>}},
    {"vsh_Y", {&loops::vsh_loop<1, double>, &loops::vsh_loop<1, cplx>}},
    {"vsh_Z", {&loops::vsh_loop<2, double>, &loops::vsh_loop<2, cplx>}},
    {"vsw_M", {&loops::vsw_loop<true, 0, double>, &loops::vsw_loop<true, 0, cplx>}},
    {"vsw_N", {&loops::vsw_loop<true, 1, double>, &loops::vsw_loop<true, 1, cplx>}},
    {"vsw_A", {&loops::vsw_a_loop<true, double>, &loops::vsw_a_loop<true, cplx>}},
    {"vsw_rM", {&loops::vsw_loop<false, 0, double>, &loops::vsw_loop<false, 0, cplx>}},
    {"vsw_rN", {&loops::vsw_loop<false, 1, double>, &loops::vsw_loop<false, 1, cplx>}},
    {"vsw_rA", {&loops::vsw_a_loop<false, double>, &loops::vsw_a_loop<false, cplx>}},
    {"vcw_M", {&loops::vcw_m_loop<true>}},
    {"vcw_N", {&loops::vcw_n_loop<true>}},
    {"vcw_A", {&loops::vcw_a_loop<true>}},
    {"vcw_rM", {&loops::vcw_m_loop<false>}},
    {"vcw_rN", {&loops::vcw_n_loop<false>}},
    {"vcw_rA", {&loops::vcw_a_loop<false>}},
    {"tl_vcw", {&loops::tl_vcw_loop<true, cplx>}},
    {"tl_vcw_r", {&loops::tl_vcw_loop<false, double>, &loops::tl_vcw_loop<false, cplx>}},
    {"sw_rotate", {&loops::sw_rotate_loop}},
    {"cw_rotate", {&loops::cw_rotate_loop}},
    {"sw_periodic_to_pw_h", {&loops::sw_to_pw_loop<true, double>, &loops::sw_to_pw_loop<true, cplx>}},
    {"sw_periodic_to_pw_p", {&loops::sw_to_pw_loop<false, double>, &loops::sw_to_pw_loop<false, cplx>}},
    {"cw_periodic_to_pw", {&loops::cw_to_pw_loop<double>, &loops::cw_to_pw_loop<cplx>}},
    {"sw_periodic_to_cw_h", {&loops::sw_to_cw_loop<true>}},
    {"sw_periodic_to_cw_p", {&loops::sw_to_cw_loop<false>}},
    {"sw_translate_sh",
     {&loops::sw_translate_loop<true, true, double>, &loops::sw_translate_loop<true, true, cplx>}},
    {"sw_translate_rh",
     {&loops::sw_translate_loop<true, false, double>, &loops::sw_translate_loop<true, false, cplx>}},
    {"sw_translate_sp",
     {&loops::sw_translate_loop<false, true, double>, &loops::sw_translate_loop<false, true, cplx>}},
    {"sw_translate_rp",
     {&loops::sw_translate_loop<false, false, double>, &loops::sw_translate_loop<false, false, cplx>}},
    {"cw_translate_s",
     {&loops::cw_translate_loop<true, double>, &loops::cw_translate_loop<true, cplx>}},
    {"cw_translate_r",
     {&loops::cw_translate_loop<false, double>, &loops::cw_translate_loop<false, cplx>}},
    {"pw_to_sw_h", {&loops::pw_to_sw_loop<true, double>, &loops::pw_to_sw_loop<true, cplx>}},
    {"pw_to_sw_p", {&loops::pw_to_sw_loop<false, double>, &loops::pw_to_sw_loop<false, cplx>}},
    {"pw_to_cw", {&loops::pw_to_cw_loop<double>, &loops::pw_to_cw_loop<cplx>}},
    {"cw_to_sw_h", {&loops::cw_to_sw_loop<true>}},
    {"cw_to_sw_p", {&loops::cw_to_sw_loop<false>}},
    {"pw_permute_xyz_h", {&loops::pw_permute_loop<1, true, double>, &loops::pw_permute_loop<1, true, cplx>}},
    {"pw_permute_xyz_p", {&loops::pw_permute_loop<1, false, double>, &loops::pw_permute_loop<1, false, cplx>}},
    {"pw_permute_xyz_inverse_h",
     {&loops::pw_permute_loop<2, true, double>, &loops::pw_permute_loop<2, true, cplx>}},
    {"pw_permute_xyz_inverse_p",
     {&loops::pw_permute_loop<2, false, double>, &loops::pw_permute_loop<2, false, cplx>}},
    {"tl_vsw_A", {&loops::tl_vsw_loop<true, 0, double>, &loops::tl_vsw_loop<true, 0, cplx>}},
    {"tl_vsw_B", {&loops::tl_vsw_loop<true, 1, double>, &loops::tl_vsw_loop<true, 1, cplx>}},
    {"tl_vsw_rA", {&loops::tl_vsw_loop<false, 0, double>, &loops::tl_vsw_loop<false, 0, cplx>}},
    {"tl_vsw_rB", {&loops::tl_vsw_loop<false, 1, double>, &loops::tl_vsw_loop<false, 1, cplx>}},
};
// A row added here or removed without changing kTableSize stops the build. The count alone cannot
// catch rows in the wrong order; table_loops catches those by name.
static_assert(std::size(kTable) == kTableSize);

// Lattice sums: the Ewald parts have one loop (float64 labels), the shell sums
// two (int64 labels, then float64).
constexpr LoopFunctions kLattice[] = {
    {"lsumsw1d", {&loops::lattice_loop<0, 0, false>}},
    {"lsumsw1d_shift", {&loops::lattice_loop<0, 1, false>}},
    {"lsumsw2d", {&loops::lattice_loop<0, 2, false>}},
    {"lsumsw2d_shift", {&loops::lattice_loop<0, 3, false>}},
    {"lsumsw3d", {&loops::lattice_loop<0, 4, false>}},
    {"lsumcw1d", {&loops::lattice_loop<0, 5, false>}},
    {"lsumcw1d_shift", {&loops::lattice_loop<0, 6, false>}},
    {"lsumcw2d", {&loops::lattice_loop<0, 7, false>}},
    {"realsumsw1d", {&loops::lattice_loop<1, 0, false>}},
    {"realsumsw1d_shift", {&loops::lattice_loop<1, 1, false>}},
    {"realsumsw2d", {&loops::lattice_loop<1, 2, false>}},
    {"realsumsw2d_shift", {&loops::lattice_loop<1, 3, false>}},
    {"realsumsw3d", {&loops::lattice_loop<1, 4, false>}},
    {"realsumcw1d", {&loops::lattice_loop<1, 5, false>}},
    {"realsumcw1d_shift", {&loops::lattice_loop<1, 6, false>}},
    {"realsumcw2d", {&loops::lattice_loop<1, 7, false>}},
    {"recsumsw1d", {&loops::lattice_loop<2, 0, false>}},
    {"recsumsw1d_shift", {&loops::lattice_loop<2, 1, false>}},
    {"recsumsw2d", {&loops::lattice_loop<2, 2, false>}},
    {"recsumsw2d_shift", {&loops::lattice_loop<2, 3, false>}},
    {"recsumsw3d", {&loops::lattice_loop<2, 4, false>}},
    {"recsumcw1d", {&loops::lattice_loop<2, 5, false>}},
    {"recsumcw1d_shift", {&loops::lattice_loop<2, 6, false>}},
    {"recsumcw2d", {&loops::lattice_loop<2, 7, false>}},
    {"dsumsw1d", {&loops::lattice_loop<3, 0, true>, &loops::lattice_loop<3, 0, false>}},
    {"dsumsw1d_shift", {&loops::lattice_loop<3, 1, true>, &loops::lattice_loop<3, 1, false>}},
    {"dsumsw2d", {&loops::lattice_loop<3, 2, true>, &loops::lattice_loop<3, 2, false>}},
    {"dsumsw2d_shift", {&loops::lattice_loop<3, 3, true>, &loops::lattice_loop<3, 3, false>}},
    {"dsumsw3d", {&loops::lattice_loop<3, 4, true>, &loops::lattice_loop<3, 4, false>}},
    {"dsumcw1d", {&loops::lattice_loop<3, 5, true>, &loops::lattice_loop<3, 5, false>}},
    {"dsumcw1d_shift", {&loops::lattice_loop<3, 6, true>, &loops::lattice_loop<3, 6, false>}},
    {"dsumcw2d", {&loops::lattice_loop<3, 7, true>, &loops::lattice_loop<3, 7, false>}},
};
// The rows run part by part in LATTICE_PARTS order (lsum 0, realsum 1, recsum 2, dsum 3), each
// over the eight LATTICE_GEOMETRIES in their order. The first two template arguments are those two
// positions, so row index = part * 8 + geometry. For example, 1 * 8 + 1 = 9 is realsumsw1d_shift.
// Each dsum row's two loops keep the order of lattice_loop_types for the shell sum: the
// int64-label loop comes before the float64-label loop.
static_assert(std::size(kLattice) == kLatticeUfuncs);

// Ufuncs over whole arrays: the translation phase, the three vector plane waves, the cell volume
// with an int64 and a float64 loop, and the reciprocal cell. array_loops matches each row by name
// with ARRAY_UFUNCS at the same index.
constexpr LoopFunctions kArray[] = {
    {"translate", {&loops::pw_translate_loop<double>, &loops::pw_translate_loop<cplx>}},
    {"vpw_M", {&loops::vpw_loop<0, double>, &loops::vpw_loop<0, cplx>}},
    {"vpw_N", {&loops::vpw_loop<1, double>, &loops::vpw_loop<1, cplx>}},
    {"vpw_A", {&loops::vpw_loop<2, double>, &loops::vpw_loop<2, cplx>}},
    {"volume", {&loops::volume_int_loop, &loops::volume_float_loop}},
    {"reciprocal", {&loops::reciprocal_loop}},
};
// The row count must equal kArrayUfuncs, so that every index array_loops accepts for ARRAY_UFUNCS
// also exists here.
static_assert(std::size(kArray) == kArrayUfuncs);

// Per transform: the point loop, then the real and the complex vector loop.
constexpr LoopFunctions kCoordinate[] = {
    {"car2cyl", {&loops::car2cyl_point_loop, &loops::car2cyl_vector_loop, &loops::car2cyl_vector_complex_loop}},
    {"car2sph", {&loops::car2sph_point_loop, &loops::car2sph_vector_loop, &loops::car2sph_vector_complex_loop}},
    {"cyl2car", {&loops::cyl2car_point_loop, &loops::cyl2car_vector_loop, &loops::cyl2car_vector_complex_loop}},
    {"cyl2sph", {&loops::cyl2sph_point_loop, &loops::cyl2sph_vector_loop, &loops::cyl2sph_vector_complex_loop}},
    {"sph2car", {&loops::sph2car_point_loop, &loops::sph2car_vector_loop, &loops::sph2car_vector_complex_loop}},
    {"sph2cyl", {&loops::sph2cyl_point_loop, &loops::sph2cyl_vector_loop, &loops::sph2cyl_vector_complex_loop}},
    {"car2pol", {&loops::car2pol_point_loop, &loops::car2pol_vector_loop, &loops::car2pol_vector_complex_loop}},
    {"pol2car", {&loops::pol2car_point_loop, &loops::pol2car_vector_loop, &loops::pol2car_vector_complex_loop}},
};
// There is one row per entry of COORDINATE_KINDS, and each row holds three loops. The row is named
// after the transform, and coordinate_loops compares that name with the kind's point_name.
static_assert(std::size(kCoordinate) == COORDINATE_KINDS.size());

// Returns the same row after checking that its name equals the name the ufunc tables give that
// position. Only the name is compared, so the number and order of loops within a row are kept in
// step by hand. The index is used as given, so callers must keep it below the table's size.
const LoopFunctions& checked(const LoopFunctions& entry, std::string_view name) {
  // Suppose a row is inserted in one table but not in its partner. Every later row then shifts by
  // one, and the first lookup past it meets a different name. It fails here rather than attaching
  // another ufunc's loops.
  if (entry.name != name) quorix_core::internal_error("loop functions out of step with the ufunc tables");
  return entry;
}

}  // namespace

// The row number indexes both kTable and UFUNC_TABLE, so both must list their ufuncs in the same
// order. The attribute name of the UFUNC_TABLE row is the one compared.
const LoopFunctions& table_loops(std::size_t row) { return checked(kTable[row], UFUNC_TABLE[row].attribute); }

// The name to compare comes from the caller rather than from a table. The check is therefore only
// as strong as that name; lattice_name gives, for example, realsumsw1d_shift for part 1 and
// geometry 1, matching index 9.
const LoopFunctions& lattice_loops(std::size_t index, std::string_view name) {
  return checked(kLattice[index], name);
}

// The index is shared with ARRAY_UFUNCS, whose name field must be spelled exactly like the row
// here.
const LoopFunctions& array_loops(std::size_t index) { return checked(kArray[index], ARRAY_UFUNCS[index].name); }

// The kind indexes both kCoordinate and COORDINATE_KINDS. The returned row holds the point loop,
// then the real vector loop, then the complex vector loop.
const LoopFunctions& coordinate_loops(std::size_t kind) {
  return checked(kCoordinate[kind], COORDINATE_KINDS[kind].point_name);
}

}  // namespace quorix_py::ufunc
