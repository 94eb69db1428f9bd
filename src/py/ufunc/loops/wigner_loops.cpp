// Loops of the Wigner functions. Labels arrive as float64 and must be
// integers in [-260, 260]; they are checked in argument order before the
// kernel sees them, which then applies its own degree and angle rules.
#include "core/special/wigner.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace wigner = quorix_core::special::wigner;

inline constexpr std::uint64_t kWignerThreshold = 1024;

// Labels of columns 0 .. N-1 of element i, or false at the first invalid one.
template <std::size_t N>
bool labels(char* const* args, const std::intptr_t* steps, std::uint64_t i, std::int32_t (&out)[N]) noexcept {
  for (std::size_t k = 0; k < N; ++k) {
    if (!label(read<double>(args, steps, k, i), out[k])) return false;
  }
  return true;
}

struct ThreeJElement {
  Result<double> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t j[6];
    if (!labels(args, steps, i, j)) return Error::invalid_input(kLabelsRange);
    return wigner::wigner3j(j[0], j[1], j[2], j[3], j[4], j[5]);
  }
};

struct SmallDElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t j[3];
    if (!labels(args, steps, i, j)) return Error::invalid_input(kLabelsRange);
    return wigner::wigner_small_d(j[0], j[1], j[2], read<cplx>(args, steps, 3, i));
  }
};

struct DElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t j[3];
    if (!labels(args, steps, i, j)) return Error::invalid_input(kLabelsRange);
    return wigner::wigner_d(j[0], j[1], j[2], read<cplx>(args, steps, 3, i), read<cplx>(args, steps, 4, i),
                            read<cplx>(args, steps, 5, i));
  }
};

}  // namespace

void wigner3j_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<double, 6, ThreeJElement>(args, dimensions, steps, Fixed<kWignerThreshold>{});
}

void wigner_small_d_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 4, SmallDElement>(args, dimensions, steps, Fixed<kWignerThreshold>{});
}

void wigner_d_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 6, DElement>(args, dimensions, steps, Fixed<kWignerThreshold>{});
}

}  // namespace quorix_py::ufunc::loops
