// Loops of the fallbacks of the scalar fast paths for plane waves: the
// translation phase exp(i k.r) (flags cleared after every call) and the
// vector plane waves vpw_M, vpw_N, vpw_A, P(k) exp(i k.r) per element. A wave
// vector (and p) shared by every element of a vpw call has its polarization
// computed once, before any element; its failure ends the call. NumPy's
// floating-point flags are cleared only after a failing vpw call, so a
// successful one leaves them to NumPy's error handling.
#include <optional>

#include "core/pw/field.hpp"
#include "core/pw/polarization.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"
#include "py/ufunc/plane_kinds.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace pol = quorix_core::pw::polarization;
using ffi::Vector3;

inline constexpr std::uint64_t kPlaneThreshold = 1024;

// The polarization of element i.
template <std::uint8_t Wave, class K>
Result<Vector3> polarization_of(char* const* args, const std::intptr_t* steps, std::uint64_t i) {
  const pol::Vector3 k{cplx(read<K>(args, steps, 0, i)), cplx(read<K>(args, steps, 1, i)),
                       cplx(read<K>(args, steps, 2, i))};
  return plane_kinds::polarization<Wave>(k, Wave == plane_kinds::kA ? read<std::int64_t>(args, steps, 6, i) : 0);
}

template <std::uint8_t Wave, class K>
void plane_wave_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  constexpr std::size_t nin = Wave == 2 ? 7 : 6;
  ffi::guard(false, [&]() -> quorix_core::Status {
    std::optional<Vector3> shared;
    if (dimensions[0] >= 2 && steps[0] == 0 && steps[1] == 0 && steps[2] == 0 && (Wave != 2 || steps[6] == 0)) {
      QX_TRY_ASSIGN(shared, (polarization_of<Wave, K>(args, steps, 0)));
    }
    const auto element = [&](std::uint64_t i) -> Result<Vector3> {
      const pol::Vector3 k{cplx(read<K>(args, steps, 0, i)), cplx(read<K>(args, steps, 1, i)),
                           cplx(read<K>(args, steps, 2, i))};
      Vector3 e;
      if (shared) {
        e = *shared;
      } else {
        QX_TRY_ASSIGN(e, (polarization_of<Wave, K>(args, steps, i)));
      }
      return pol::field_value(e, k, {cplx(read<double>(args, steps, 3, i)), cplx(read<double>(args, steps, 4, i)),
                                     cplx(read<double>(args, steps, 5, i))});
    };
    return ffi::drive<Vector3>(args, dimensions, steps, nin, kPlaneThreshold, element);
  });
}

// translate(kx, ky, kz, x, y, z): the phase exp(i k.r) of one element.
template <class K>
struct TranslateElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const quorix_core::pw::field::WaveVector k{cplx(read<K>(args, steps, 0, i)), cplx(read<K>(args, steps, 1, i)),
                                               cplx(read<K>(args, steps, 2, i))};
    return quorix_core::pw::field::translate(
        k, {read<double>(args, steps, 3, i), read<double>(args, steps, 4, i), read<double>(args, steps, 5, i)});
  }
};

inline constexpr std::uint64_t kTranslateThreshold = 512;

}  // namespace

template <class K>
void pw_translate_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 6, TranslateElement<K>>(args, dimensions, steps, Fixed<kTranslateThreshold>{});
}

template void pw_translate_loop<double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void pw_translate_loop<cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);

template <std::uint8_t Wave, class K>
void vpw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  plane_wave_loop<Wave, K>(args, dimensions, steps);
}

template void vpw_loop<0, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vpw_loop<0, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vpw_loop<1, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vpw_loop<1, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vpw_loop<2, double>(char**, const std::intptr_t*, const std::intptr_t*, void*);
template void vpw_loop<2, cplx>(char**, const std::intptr_t*, const std::intptr_t*, void*);

}  // namespace quorix_py::ufunc::loops
