// The inner-loop functions of the special-function, coordinate and
// refractive-index ufuncs, in NumPy's generic loop signature.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix_py::ufunc::loops {

#define QX_LOOP(name) void name(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void* data)

// Bessel and Hankel functions: (order float64, z complex128) -> complex128.
QX_LOOP(jv_loop);
QX_LOOP(yv_loop);
QX_LOOP(hankel1_loop);
QX_LOOP(hankel2_loop);
QX_LOOP(jv_d_loop);
QX_LOOP(yv_d_loop);
QX_LOOP(hankel1_d_loop);
QX_LOOP(hankel2_d_loop);
QX_LOOP(spherical_jn_loop);
QX_LOOP(spherical_yn_loop);
QX_LOOP(spherical_hankel1_loop);
QX_LOOP(spherical_hankel2_loop);
QX_LOOP(spherical_jn_d_loop);
QX_LOOP(spherical_yn_d_loop);
QX_LOOP(spherical_hankel1_d_loop);
QX_LOOP(spherical_hankel2_d_loop);

// Associated Legendre functions (float64 and complex128 argument), pi and tau.
QX_LOOP(legendre_real_loop);
QX_LOOP(legendre_complex_loop);
QX_LOOP(pi_loop);
QX_LOOP(tau_loop);

// Incomplete gamma and Kambe integrals.
QX_LOOP(gamma_loop);
QX_LOOP(kambe_loop);

// Wigner 3j symbols and rotation functions.
QX_LOOP(wigner3j_loop);
QX_LOOP(wigner_small_d_loop);
QX_LOOP(wigner_d_loop);

// Refractive indices of the two helicities.
QX_LOOP(refractive_indices_real_loop);
QX_LOOP(refractive_indices_loop);

// The first Brillouin zone of a 1D lattice.
QX_LOOP(first_brillouin_1d_loop);

// Cell volumes (int64 and float64 cells) and reciprocal cells.
QX_LOOP(volume_int_loop);
QX_LOOP(volume_float_loop);
QX_LOOP(reciprocal_loop);

// Coordinate transforms, per kind: the point loop, the vector loop with real
// components and the vector loop with complex components.
QX_LOOP(car2cyl_point_loop);
QX_LOOP(car2cyl_vector_loop);
QX_LOOP(car2cyl_vector_complex_loop);
QX_LOOP(car2sph_point_loop);
QX_LOOP(car2sph_vector_loop);
QX_LOOP(car2sph_vector_complex_loop);
QX_LOOP(cyl2car_point_loop);
QX_LOOP(cyl2car_vector_loop);
QX_LOOP(cyl2car_vector_complex_loop);
QX_LOOP(cyl2sph_point_loop);
QX_LOOP(cyl2sph_vector_loop);
QX_LOOP(cyl2sph_vector_complex_loop);
QX_LOOP(sph2car_point_loop);
QX_LOOP(sph2car_vector_loop);
QX_LOOP(sph2car_vector_complex_loop);
QX_LOOP(sph2cyl_point_loop);
QX_LOOP(sph2cyl_vector_loop);
QX_LOOP(sph2cyl_vector_complex_loop);
QX_LOOP(car2pol_point_loop);
QX_LOOP(car2pol_vector_loop);
QX_LOOP(car2pol_vector_complex_loop);
QX_LOOP(pol2car_point_loop);
QX_LOOP(pol2car_vector_loop);
QX_LOOP(pol2car_vector_complex_loop);

#undef QX_LOOP

}  // namespace quorix_py::ufunc::loops
