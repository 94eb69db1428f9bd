// Loops of the Ewald integrals: the upper incomplete gamma function of integer
// or half-integer degree and the Kambe integral. The kernels never fail; every
// error here is an element check.
#include <algorithm>
#include <cmath>

#include "core/special/integrals/arrays.hpp"
#include "core/special/integrals/kambe.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace integrals = quorix_core::special::integrals;

inline constexpr std::uint64_t kIntegralThreshold = 1024;
// A broadcast odd Kambe order runs the series in scaled incomplete gamma
// functions for every element, which is costly enough to split small calls.
inline constexpr std::uint64_t kOddKambeThreshold = 8;

struct GammaElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return integrals::incgamma(read<double>(args, steps, 0, i), read<cplx>(args, steps, 1, i));
  }
};

struct KambeElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t n = 0;
    if (!label(read<double>(args, steps, 0, i), n)) return Error::invalid_input(kLabelsRange);
    return integrals::intkambe(n, read<cplx>(args, steps, 1, i), read<cplx>(args, steps, 2, i));
  }
};

// A split at which the descent of the Kambe integrals may run costs up to a
// hundred times an ordinary element: a call holding one runs in parallel from
// two elements, in pieces of a few elements each.
inline constexpr std::uint64_t kSmallSplitThreshold = 2;
inline constexpr std::uint64_t kSmallSplitPiecesPerThread = 256;

// Chosen once per call: a small split anywhere in the eta column (read until
// the first one), else from the first order: a broadcast order whose fmod by
// 2 is not zero (odd, or no integer at all) lowers the threshold.
struct KambeSchedule {
  ffi::Schedule operator()(char* const* args, const std::intptr_t* dimensions, const std::intptr_t* steps) const {
    const std::uint64_t n = dimensions[0] > 0 ? static_cast<std::uint64_t>(dimensions[0]) : 0;
    const std::uint64_t etas = steps[2] == 0 ? std::min<std::uint64_t>(n, 1) : n;
    for (std::uint64_t i = 0; i < etas; ++i) {
      if (integrals::kambe::costly_split(read<cplx>(args, steps, 2, i))) {
        return {kSmallSplitThreshold, kSmallSplitPiecesPerThread};
      }
    }
    if (steps[0] == 0 && dimensions[0] >= 1 && std::fmod(read<double>(args, steps, 0, 0), 2.0) != 0.0) {
      return kOddKambeThreshold;
    }
    return kIntegralThreshold;
  }
};

}  // namespace

void gamma_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 2, GammaElement>(args, dimensions, steps, Fixed<kIntegralThreshold>{});
}

void kambe_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 3, KambeElement>(args, dimensions, steps, KambeSchedule{});
}

}  // namespace quorix_py::ufunc::loops
