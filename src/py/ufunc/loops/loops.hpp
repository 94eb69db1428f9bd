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

// Wave loops (wave_loops.cpp), instances named by their template arguments:
// the kernel kind, the singular flag, the polarization of the M (0) and N (1)
// waves, and the type of the polar angle (double or complex).
template <std::uint8_t Kind, class Theta>
QX_LOOP(vsh_loop);
template <class Theta>
QX_LOOP(sph_harm_loop);
template <bool Singular, int Pol, class Theta>
QX_LOOP(vsw_loop);
template <bool Singular, class Theta>
QX_LOOP(vsw_a_loop);
template <bool Singular>
QX_LOOP(vcw_m_loop);
template <bool Singular>
QX_LOOP(vcw_n_loop);
template <bool Singular>
QX_LOOP(vcw_a_loop);
template <class T>
QX_LOOP(wave_vector_z_loop);
// vpw_M (0), vpw_N (1), vpw_A (2) with a real or complex wave vector
// (plane_loops.cpp).
template <std::uint8_t Wave, class K>
QX_LOOP(vpw_loop);
// translate with a real or complex wave vector (plane_loops.cpp).
template <class K>
QX_LOOP(pw_translate_loop);

// Axis-permutation loops (permute_loops.cpp): the turn count (1 forward, 2
// inverse), the helicity basis and the wave-vector element type.
template <std::uint64_t Turns, bool Helicity, class T>
QX_LOOP(pw_permute_loop);

// Translation-coefficient loops (translation_loops.cpp): the singular flag,
// the helicity basis or the source polarization (0 for A, 1 for B), and the
// type of the size argument or polar angle (double or complex).
template <bool Singular, std::uint8_t SourcePol, class Theta>
QX_LOOP(tl_vsw_loop);
template <bool Helicity, bool Singular, class Kr>
QX_LOOP(sw_translate_loop);
template <bool Singular, class X>
QX_LOOP(tl_vcw_loop);
template <bool Singular, class Krr>
QX_LOOP(cw_translate_loop);

// Conversion loops (conversion_loops.cpp): the helicity basis and the type of
// the wave-vector components (double or complex), or of the one component
// that may be complex.
template <bool Helicity, class K>
QX_LOOP(pw_to_sw_loop);
template <class Ky>
QX_LOOP(pw_to_cw_loop);
template <bool Helicity>
QX_LOOP(cw_to_sw_loop);
template <class Ky>
QX_LOOP(cw_to_pw_loop);
template <bool Helicity>
QX_LOOP(sw_to_cw_loop);
template <bool Helicity, class Kz>
QX_LOOP(sw_to_pw_loop);

// Rotation loops (rotation_loops.cpp).
QX_LOOP(sw_rotate_loop);
QX_LOOP(cw_rotate_loop);

#undef QX_LOOP

}  // namespace quorix_py::ufunc::loops
