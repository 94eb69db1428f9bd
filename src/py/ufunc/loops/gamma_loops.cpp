// Loops of the Ewald integrals: the upper incomplete gamma function of integer
// or half-integer degree and the Kambe integral. The kernels never fail; every
// error here is an element check.
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace integrals = quorix_core::special::integrals;

inline constexpr const char* kGammaDegree =
    "gamma degree must be an integer or half-integer in [-128, 128], and z finite";
inline constexpr const char* kKambeArguments = "Kambe order must be in [-260, 260] and arguments finite";
inline constexpr double kMaxGammaDegree = 128.0;
inline constexpr std::uint64_t kIntegralThreshold = 1024;
// A broadcast odd Kambe order runs the series in scaled incomplete gamma
// functions for every element, which is costly enough to split small calls.
inline constexpr std::uint64_t kOddKambeThreshold = 8;

struct GammaElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const double l = read<double>(args, steps, 0, i);
    const cplx z = read<cplx>(args, steps, 1, i);
    const double twice = 2.0 * l;
    if (!std::isfinite(l) || !quorix_core::numerics::is_finite(z) || !(std::fabs(l) <= kMaxGammaDegree) ||
        twice - std::trunc(twice) != 0.0) {
      return Error::invalid_input(kGammaDegree);
    }
    return integrals::gamma::upper_gamma(l, z);
  }
};

struct KambeElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    std::int32_t n = 0;
    if (!label(read<double>(args, steps, 0, i), n)) return Error::invalid_input(kLabelsRange);
    const cplx z = read<cplx>(args, steps, 1, i);
    const cplx eta = read<cplx>(args, steps, 2, i);
    if (!quorix_core::numerics::is_finite(z) || !quorix_core::numerics::is_finite(eta)) {
      return Error::invalid_input(kKambeArguments);
    }
    return integrals::kambe::kambe(n, z, eta);
  }
};

// Chosen once per call from the first order: a broadcast order whose fmod by
// 2 is not zero (odd, or no integer at all) lowers the threshold.
struct KambeThreshold {
  std::uint64_t operator()(char* const* args, const std::intptr_t* dimensions, const std::intptr_t* steps) const {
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
  driven_loop<cplx, 3, KambeElement>(args, dimensions, steps, KambeThreshold{});
}

}  // namespace quorix_py::ufunc::loops
