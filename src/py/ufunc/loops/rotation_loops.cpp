// Loops of the element-wise rotation ufuncs. sw_rotate calls the Wigner D
// kernel of the wignerd ufunc, so the two agree element for element;
// cw_rotate hands its raw labels to the core's cylindrical rotation, which
// tests them itself.
#include <cstdint>

#include "core/rotation/rotation.hpp"
#include "core/special/wigner.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

inline constexpr std::uint64_t kRotationThreshold = 1024;

// sw_rotate (lambda_, mu, pol, l, m, qol, phi, theta, psi): D^l_(mu m) for
// equal degrees and polarizations, else 0 with the angles unexamined.
struct SphericalRotation {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    QX_TRY_ASSIGN(const quorix_core::sw::Mode destination, integer_wave_mode_at(args, steps, 0, i));
    QX_TRY_ASSIGN(const quorix_core::sw::Mode source, integer_wave_mode_at(args, steps, 3, i));
    if (!quorix_core::sw::is_valid(destination) || !quorix_core::sw::is_valid(source)) {
      return Error::invalid_input("invalid spherical mode");
    }
    if (destination.l != source.l || destination.pol != source.pol) return cplx{};
    return quorix_core::special::wigner::wigner_d(static_cast<std::int32_t>(source.l), destination.m, source.m,
                                                  read_complex<double>(args, steps, 6, i),
                                                  read_complex<double>(args, steps, 7, i),
                                                  read_complex<double>(args, steps, 8, i));
  }
};

// cw_rotate (kz, mu, pol, qz, m, qol, phi); a negative polarization label
// becomes a large unsigned one, which the kernel refuses like 2.
struct CylindricalRotation {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return quorix_core::rotation::cw_rotate(
        read<std::int64_t>(args, steps, 1, i), static_cast<std::uint64_t>(read<std::int64_t>(args, steps, 2, i)),
        read<std::int64_t>(args, steps, 4, i), static_cast<std::uint64_t>(read<std::int64_t>(args, steps, 5, i)),
        read<double>(args, steps, 0, i), read<double>(args, steps, 3, i), read<double>(args, steps, 6, i));
  }
};

}  // namespace

void sw_rotate_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 9, SphericalRotation>(args, dimensions, steps, Fixed<kRotationThreshold>{});
}

void cw_rotate_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 7, CylindricalRotation>(args, dimensions, steps, Fixed<kRotationThreshold>{});
}

}  // namespace quorix_py::ufunc::loops
