// Loops of the plane-wave axis-permutation ufuncs pw_permute_xyz_{h,p} (one
// turn) and pw_permute_xyz_inverse_{h,p} (two turns): (kx, ky, kz, p, q) ->
// the amplitude of polarization p of the turned plane wave of polarization q.
#include "core/pw/permute.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

// Fixed parallel threshold for every turn count, basis and wave-vector type.
inline constexpr std::uint64_t kPermuteThreshold = 1024;

template <std::uint64_t Turns, bool Helicity, class T>
struct PermuteElement {
  // Both polarization indices are checked before the wave vector is read, so an invalid element
  // returns without touching columns 0 to 2. For example, p = 2 or q = -1 gives the
  // polarization-index error.
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const std::int64_t p = read<std::int64_t>(args, steps, 3, i), q = read<std::int64_t>(args, steps, 4, i);
    if ((p != 0 && p != 1) || (q != 0 && q != 1)) {
      return Error::invalid_input(quorix_core::pw::polarization::kPolarizationIndex);
    }
    // With T = double, each component gets an imaginary part of +0, so the real and complex
    // instances share one kernel.
    const quorix_core::pw::polarization::Vector3 k{read_complex<T>(args, steps, 0, i), read_complex<T>(args, steps, 1, i),
                                                   read_complex<T>(args, steps, 2, i)};
    // The turn count and basis are template constants but are passed to the kernel as ordinary
    // arguments.
    return quorix_core::pw::permute::permute_xyz(k, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q),
                                                 Turns, Helicity);
  }
};

}  // namespace

template <std::uint64_t Turns, bool Helicity, class T>
void pw_permute_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  // Five inputs: kx, ky, kz, p and q.
  driven_loop<cplx, 5, PermuteElement<Turns, Helicity, T>>(args, dimensions, steps, Fixed<kPermuteThreshold>{});
}

// Eight instances cover every combination of one or two turns, helicity or parity basis, and a
// real or complex wave vector.
template void pw_permute_loop<1, true, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<1, true, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<1, false, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<1, false, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<2, true, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<2, true, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<2, false, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_permute_loop<2, false, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);

}  // namespace quorix_py::ufunc::loops
