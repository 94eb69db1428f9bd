// `firstbrillouin1d`: kpar reduced into (-b/2, b/2] for a reciprocal pitch
// b > 0. The nearest multiple (ties to even) is subtracted, then one step of b
// corrects the rounding at the two ends so the upper end is included and the
// lower one is not.
#include <cmath>

#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

inline constexpr const char* kPitch = "require finite wavevector and positive reciprocal pitch";
inline constexpr const char* kOverflow = "wavevector reduction overflow";

struct FirstBrillouin1d {
  Result<double> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const noexcept {
    const double kpar = read<double>(args, steps, 0, i);
    const double b = read<double>(args, steps, 1, i);
    if (!std::isfinite(kpar) || !std::isfinite(b) || !(b > 0.0)) return Error::invalid_input(kPitch);
    double x = kpar - std::rint(kpar / b) * b;
    if (0.5 * b < x) x = x - b;
    if (!(x > -0.5 * b)) x = x + b;
    if (!std::isfinite(x)) return Error::invalid_input(kOverflow);
    return x;
  }
};

}  // namespace

void first_brillouin_1d_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<double, 2, FirstBrillouin1d>(args, dimensions, steps, Fixed<1024>{});
}

}  // namespace quorix_py::ufunc::loops
