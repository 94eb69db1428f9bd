// Loops of the element-wise conversion ufuncs: the amplitude of one wave in
// another (plane to spherical and cylindrical, cylindrical to spherical, and
// periodic arrays of multipoles to cylindrical and plane waves). Every element
// reads and tests its own labels (nothing is hoisted out of the loop), calls
// one scalar kernel and refuses a non-finite amplitude.
#include <cmath>
#include <cstdint>

#include "core/channels/kernels.hpp"
#include "core/cw/to_sw.hpp"
#include "core/pw/expand.hpp"
#include "core/sw/periodic_to_cw.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace expand = quorix_core::pw::expand;
namespace channels = quorix_core::channels;
using quorix_core::cw::Mode;

inline constexpr std::uint64_t kConversionThreshold = 1024;
inline constexpr const char* kInvalidOrder = "invalid order";
inline constexpr const char* kNonFiniteConversion = "non-finite conversion coefficient";

// A cylindrical order label: any value of 32 signed bits (the kernels test
// |m| <= 128 themselves).
inline Result<std::int32_t> order_label(std::int64_t m) {
  if (m < INT32_MIN || m > INT32_MAX) return Error::invalid_input(kInvalidOrder);
  return static_cast<std::int32_t>(m);
}

// A polarization label: exactly 0 or 1.
inline Result<std::uint8_t> polarization_label(std::int64_t p) {
  if (p != 0 && p != 1) return Error::invalid_input(quorix_core::pw::polarization::kPolarizationIndex);
  return static_cast<std::uint8_t>(p);
}

// pw_to_sw_* (l, m, polsw, kx, ky, kz, polpw).
template <bool Helicity, class K>
struct PlaneToSpherical {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const quorix_core::sw::Mode mode, integer_wave_mode_at(args, steps, 0, i));
    QX_TRY_ASSIGN(const std::uint8_t p, polarization_label(read<std::int64_t>(args, steps, 6, i)));
    const expand::Vector3 k{read_complex<K>(args, steps, 3, i), read_complex<K>(args, steps, 4, i),
                            read_complex<K>(args, steps, 5, i)};
    return expand::to_sw(mode, k, p, Helicity);
  }
};

// to_cw (kzcw, m, polcw, kx, ky, kzpw, polpw): only ky may be complex.
template <class Ky>
struct PlaneToCylindrical {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const std::int32_t m, order_label(read<std::int64_t>(args, steps, 1, i)));
    QX_TRY_ASSIGN(const std::uint8_t pol, polarization_label(read<std::int64_t>(args, steps, 2, i)));
    QX_TRY_ASSIGN(const std::uint8_t p, polarization_label(read<std::int64_t>(args, steps, 6, i)));
    const Mode mode{read<double>(args, steps, 0, i), m, pol};
    const expand::Vector3 k{read_complex<double>(args, steps, 3, i), read_complex<Ky>(args, steps, 4, i),
                            read_complex<double>(args, steps, 5, i)};
    return expand::to_cw(mode, k, p);
  }
};

// cw_to_sw_* (l, m, polsw, kz, mu, polcw, k).
template <bool Helicity>
struct CylindricalToSpherical {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const quorix_core::sw::Mode mode, integer_wave_mode_at(args, steps, 0, i));
    QX_TRY_ASSIGN(const std::int32_t mu, order_label(read<std::int64_t>(args, steps, 4, i)));
    QX_TRY_ASSIGN(const std::uint8_t pol, polarization_label(read<std::int64_t>(args, steps, 5, i)));
    return quorix_core::cw::to_sw::to_sw(mode, Mode{read<double>(args, steps, 3, i), mu, pol}, Helicity,
                                         read<cplx>(args, steps, 6, i));
  }
};

// periodic_to_pw (kx, ky, kz, pol, qz, m, qol, area): only ky may be complex.
template <class Ky>
struct CylinderChainToPlane {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const std::int32_t m, order_label(read<std::int64_t>(args, steps, 5, i)));
    QX_TRY_ASSIGN(const std::uint8_t qol, polarization_label(read<std::int64_t>(args, steps, 6, i)));
    QX_TRY_ASSIGN(const std::uint8_t pol, polarization_label(read<std::int64_t>(args, steps, 3, i)));
    const channels::WaveVector k{read_complex<double>(args, steps, 0, i), read_complex<Ky>(args, steps, 1, i),
                                 read_complex<double>(args, steps, 2, i)};
    return channels::cw_periodic_to_pw(Mode{read<double>(args, steps, 4, i), m, qol}, k, pol,
                                       read<double>(args, steps, 7, i));
  }
};

// sw_periodic_to_cw_* (kz, m, pol, l, mu, qol, k, area).
template <bool Helicity>
struct SphereChainToCylindrical {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const std::int32_t m, order_label(read<std::int64_t>(args, steps, 1, i)));
    QX_TRY_ASSIGN(const std::uint8_t pol, polarization_label(read<std::int64_t>(args, steps, 2, i)));
    const Mode cylindrical{read<double>(args, steps, 0, i), m, pol};
    QX_TRY_ASSIGN(const quorix_core::sw::Mode spherical, integer_wave_mode_at(args, steps, 3, i));
    return quorix_core::sw::periodic_to_cw::periodic_to_cw(cylindrical, spherical, Helicity,
                                                           read<cplx>(args, steps, 6, i),
                                                           read<double>(args, steps, 7, i));
  }
};

// sw_periodic_to_pw_* (kx, ky, kz, pol, l, m, qol, area): only kz may be complex.
template <bool Helicity, class Kz>
struct SphereLatticeToPlane {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const quorix_core::sw::Mode mode, integer_wave_mode_at(args, steps, 4, i));
    QX_TRY_ASSIGN(const std::uint8_t pol, polarization_label(read<std::int64_t>(args, steps, 3, i)));
    const channels::WaveVector k{read_complex<double>(args, steps, 0, i), read_complex<double>(args, steps, 1, i),
                                 read_complex<Kz>(args, steps, 2, i)};
    return channels::sw_periodic_to_pw(mode, k, pol, Helicity, read<double>(args, steps, 7, i));
  }
};

// An amplitude that over- or underflowed (nearly null complex wave vectors,
// tiny periods or wavenumbers, far evanescent waves) is an error, not a value.
template <class Element>
struct Finite {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const cplx value, Element{}(args, steps, i));
    if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) {
      return Error::non_finite(kNonFiniteConversion);
    }
    return value;
  }
};

template <std::size_t Nin, class Element>
void conversion_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  driven_loop<cplx, Nin, Finite<Element>>(args, dimensions, steps, Fixed<kConversionThreshold>{});
}

}  // namespace

template <bool Helicity, class K>
void pw_to_sw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<7, PlaneToSpherical<Helicity, K>>(args, dimensions, steps);
}

template <class Ky>
void pw_to_cw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<7, PlaneToCylindrical<Ky>>(args, dimensions, steps);
}

template <bool Helicity>
void cw_to_sw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<7, CylindricalToSpherical<Helicity>>(args, dimensions, steps);
}

template <class Ky>
void cw_to_pw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<8, CylinderChainToPlane<Ky>>(args, dimensions, steps);
}

template <bool Helicity>
void sw_to_cw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<8, SphereChainToCylindrical<Helicity>>(args, dimensions, steps);
}

template <bool Helicity, class Kz>
void sw_to_pw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  conversion_loop<8, SphereLatticeToPlane<Helicity, Kz>>(args, dimensions, steps);
}

#define QX_INSTANCE(name, ...) \
  template void name<__VA_ARGS__>(char**, const std::intptr_t*, const std::intptr_t*, void*)
QX_INSTANCE(pw_to_sw_loop, true, double);
QX_INSTANCE(pw_to_sw_loop, true, cplx);
QX_INSTANCE(pw_to_sw_loop, false, double);
QX_INSTANCE(pw_to_sw_loop, false, cplx);
QX_INSTANCE(pw_to_cw_loop, double);
QX_INSTANCE(pw_to_cw_loop, cplx);
QX_INSTANCE(cw_to_sw_loop, true);
QX_INSTANCE(cw_to_sw_loop, false);
QX_INSTANCE(cw_to_pw_loop, double);
QX_INSTANCE(cw_to_pw_loop, cplx);
QX_INSTANCE(sw_to_cw_loop, true);
QX_INSTANCE(sw_to_cw_loop, false);
QX_INSTANCE(sw_to_pw_loop, true, double);
QX_INSTANCE(sw_to_pw_loop, true, cplx);
QX_INSTANCE(sw_to_pw_loop, false, double);
QX_INSTANCE(sw_to_pw_loop, false, cplx);
#undef QX_INSTANCE

}  // namespace quorix_py::ufunc::loops
