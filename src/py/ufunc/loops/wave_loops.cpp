// Loops of the vector-harmonic, spherical-harmonic and spherical and
// cylindrical vector-wave ufuncs. Each element narrows its integer labels,
// packs its inputs into the six complex slots of the vector-wave kernel and
// returns the kernel's components; the kind, the singular and helicity flags
// and the polarization of the M and N waves are template parameters, so no
// element pays a dispatch.
#include "core/vectorwaves/kernel.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace vw = quorix_core::vectorwaves;
using ffi::Vector3;

// Element-count threshold given to every driven_loop in this file. wave_vector_z_loop runs its own
// serial pass and does not use it.
inline constexpr std::uint64_t kWaveThreshold = 1024;

// Carries l, m and pol into the kernel label unchanged and in that order.
vw::Label label_of(const quorix_core::sw::Mode& mode) noexcept { return {mode.l, mode.m, mode.pol}; }

// Real inputs such as phi, z and kz enter the complex kernel slots with a zero imaginary part, so
// 0.7 becomes 0.7 + 0i.
cplx real_slot(char* const* args, const std::intptr_t* steps, std::size_t k, std::uint64_t i) noexcept {
  return {read<double>(args, steps, k, i), 0.0};
}

// vsh_X, vsh_Y, vsh_Z (l, m, theta, phi).
template <std::uint8_t Kind, class Theta>
struct HarmonicElement {
  // l and m come from columns 0 and 1 with polarization 0. Theta fills slot 0 and phi fills slot
  // 1, the other four slots stay zero, and both the singular and helicity flags are false.
  Result<Vector3> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const auto mode, integer_wave_mode(read<std::int64_t>(args, steps, 0, i),
                                                     read<std::int64_t>(args, steps, 1, i), 0));
    const vw::Arguments a{read_complex<Theta>(args, steps, 2, i), real_slot(args, steps, 3, i), cplx{}, cplx{}, cplx{},
                          cplx{}};
    return vw::vector_wave_of<Kind>(false, label_of(mode), a, false);
  }
};

// sph_harm (m, l, phi, theta): float labels, then -i times the r component of Z.
template <class Theta>
struct SphHarmElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t l, m;
    // sph_harm takes m before l, so column 1 is read as l and column 0 as m. l is checked first,
    // and either label that label() refuses yields the range error.
    if (!label(read<double>(args, steps, 1, i), l) || !label(read<double>(args, steps, 0, i), m)) {
      return Error::invalid_input(kLabelsRange);
    }
    // phi (column 2) goes into slot 1 as a real value and theta (column 3) into slot 0, the
    // reverse of their column order.
    const vw::Arguments a{read_complex<Theta>(args, steps, 3, i), real_slot(args, steps, 2, i), cplx{}, cplx{}, cplx{},
                          cplx{}};
    QX_TRY_ASSIGN(const Vector3 z, vw::vector_wave_of<vw::kind::Z>(false, {static_cast<std::uint32_t>(l), m, 0}, a,
                                                                   false));
    // Multiplying by -i maps a + bi to b - ai, so z[0] = 2 + 3i gives 3 - 2i.
    return quorix_core::numerics::mul(cplx{-0.0, -1.0}, z[0]);
  }
};

// vsw_* (l, m, x, theta, phi[, p]); Pol < 0 reads the helicity from input 5.
template <bool Singular, int Pol, class Theta>
struct SphericalElement {
  Result<Vector3> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    // For Pol < 0 the helicity label p comes from column 5, the sixth input of vsw_a_loop.
    // Otherwise the fixed Pol is the polarization and column 5 is never read.
    const std::int64_t p = Pol < 0 ? read<std::int64_t>(args, steps, 5, i) : Pol;
    QX_TRY_ASSIGN(const auto mode, integer_wave_mode(read<std::int64_t>(args, steps, 0, i),
                                                     read<std::int64_t>(args, steps, 1, i), p));
    // x (column 2) is read as complex, theta is widened from Theta and phi is kept real. The final
    // flag to the kernel is Pol < 0, which selects the helicity case.
    const vw::Arguments a{read<cplx>(args, steps, 2, i), read_complex<Theta>(args, steps, 3, i), real_slot(args, steps, 4, i),
                          cplx{}, cplx{}, cplx{}};
    return vw::vector_wave_of<vw::kind::Spherical>(Singular, label_of(mode), a, Pol < 0);
  }
};

// vcw_* (kz, m, xrho, phi, z[, k][, pol]); Pol < 0 reads the helicity from
// input 6, the N and A waves read k from input 5.
template <bool Singular, int Pol>
struct CylindricalElement {
  Result<Vector3> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    // The helicity label sits in column 6 for vcw_a, after k. l is passed as 0 and m comes from
    // column 1.
    const std::int64_t p = Pol < 0 ? read<std::int64_t>(args, steps, 6, i) : Pol;
    QX_TRY_ASSIGN(const auto mode, integer_wave_mode(0, read<std::int64_t>(args, steps, 1, i), p));
    // vcw_m has only five inputs, so for Pol == 0 column 5 is not read and the k slot stays zero.
    const cplx k = Pol == 0 ? cplx{} : read<cplx>(args, steps, 5, i);
    // The slots hold kz, xrho, phi, z, k and one unused zero; kz, phi and z are real columns.
    const vw::Arguments a{real_slot(args, steps, 0, i), read<cplx>(args, steps, 2, i), real_slot(args, steps, 3, i),
                          real_slot(args, steps, 4, i), k, cplx{}};
    return vw::vector_wave_of<vw::kind::Cylindrical>(Singular, label_of(mode), a, Pol < 0);
  }
};

// kz = sqrt(k^2 - kx^2 - ky^2) on the branch with Im kz >= 0 (NaN kept).
cplx axial(cplx kx, cplx ky, cplx k) noexcept {
  // Squares each argument from its real and imaginary parts rather than through std::complex
  // multiplication, so (1 + 2i)^2 = -3 + 4i.
  const auto square = [](cplx a) { return cplx{a.real() * a.real() - a.imag() * a.imag(), 2.0 * a.real() * a.imag()}; };
  // For kx = 3, ky = 0, k = 5 this gives sqrt(25 - 9) = 4. For k = 1, kx = 2 it takes the root of
  // -3, i sqrt(3), whose imaginary part is already non-negative.
  const cplx s = quorix_core::numerics::complex_sqrt(square(k) - square(kx) - square(ky));
  // Flips only a strictly negative imaginary part. A -0 or NaN imaginary part fails the
  // comparison, and the root is kept as it is.
  return s.imag() < 0.0 ? -s : s;
}

}  // namespace

template <std::uint8_t Kind, class Theta>
void vsh_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  // The count after the output type is the number of input columns: 4 here and for sph_harm, 5 for
  // vsw and vcw_m, 6 for vsw_a and vcw_n, and 7 for vcw_a.
  driven_loop<Vector3, 4, HarmonicElement<Kind, Theta>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <class Theta>
void sph_harm_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 4, SphHarmElement<Theta>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <bool Singular, int Pol, class Theta>
void vsw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<Vector3, 5, SphericalElement<Singular, Pol, Theta>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <bool Singular, class Theta>
void vsw_a_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<Vector3, 6, SphericalElement<Singular, -1, Theta>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <bool Singular>
void vcw_m_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<Vector3, 5, CylindricalElement<Singular, 0>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <bool Singular>
void vcw_n_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<Vector3, 6, CylindricalElement<Singular, 1>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

template <bool Singular>
void vcw_a_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<Vector3, 7, CylindricalElement<Singular, -1>>(args, dimensions, steps, Fixed<kWaveThreshold>{});
}

// Its own serial pass: no failure, no pool; all-broadcast calls evaluate once.
template <class T>
void wave_vector_z_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  ffi::guard(true, [&]() -> quorix_core::Status {
    // The inputs kx, ky and k are columns 0 to 2 of type T, widened to complex. The result is
    // written to column 3 by memcpy, which needs no alignment of the output.
    const std::intptr_t n = dimensions[0];
    const auto at = [&](std::size_t k, std::uint64_t i) { return cplx(read<T>(args, steps, k, i)); };
    const auto store = [&](std::intptr_t i, cplx v) { std::memcpy(args[3] + i * steps[3], &v, sizeof v); };
    // With n > 1 and every input stride zero, all elements share one input, so kz is computed once
    // and copied n times. n = 1 takes the general loop with the same result, and n <= 0 writes
    // nothing.
    if (n > 1 && steps[0] == 0 && steps[1] == 0 && steps[2] == 0) {
      const cplx kz = axial(at(0, 0), at(1, 0), at(2, 0));
      for (std::intptr_t i = 0; i < n; ++i) store(i, kz);
      return {};
    }
    for (std::intptr_t i = 0; i < n; ++i) {
      const auto u = static_cast<std::uint64_t>(i);
      store(i, axial(at(0, u), at(1, u), at(2, u)));
    }
    return {};
  });
}

// Explicit instantiations of each parameter set. The vcw loops vary only by Singular, because
// their polarization is fixed by which loop is called.
template void vsh_loop<vw::kind::X, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsh_loop<vw::kind::X, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsh_loop<vw::kind::Y, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsh_loop<vw::kind::Y, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsh_loop<vw::kind::Z, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsh_loop<vw::kind::Z, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void sph_harm_loop<double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void sph_harm_loop<cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<true, 0, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<true, 0, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<true, 1, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<true, 1, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<false, 0, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<false, 0, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<false, 1, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_loop<false, 1, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_a_loop<true, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_a_loop<true, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_a_loop<false, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vsw_a_loop<false, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_m_loop<true>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_m_loop<false>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_n_loop<true>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_n_loop<false>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_a_loop<true>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vcw_a_loop<false>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void wave_vector_z_loop<double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void wave_vector_z_loop<cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);

}  // namespace quorix_py::ufunc::loops
