// Loops of lpmv, pi_fun and tau_fun. The kernel checks degrees, orders and
// arguments; the real lpmv loop adds one rule: it keeps a value only when it
// is real, which fails exactly at an integer degree v >= |m| with odd m at
// real |z| > 1, where P_v^m continues across its cut with an imaginary part.
#include "core/special/legendre/angular.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

using quorix_core::special::legendre::AngularFunction;
using quorix_core::special::legendre::angular_value;

inline constexpr std::uint64_t kAngularThreshold = 1024;
inline constexpr const char* kRealLpmv =
    "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation";

// lpmv(m, v, z) with float64 z: the kernel at z + 0i, its real part when the
// imaginary part is zero (-0 included; NaN is not).
struct RealLegendreElement {
  Result<double> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const double m = read<double>(args, steps, 0, i);
    const double v = read<double>(args, steps, 1, i);
    const double z = read<double>(args, steps, 2, i);
    Result<cplx> value = angular_value(AngularFunction::Legendre, v, m, cplx(z, 0.0));
    if (!value) return std::move(value).error();
    if (!(value->imag() == 0.0)) return Error::invalid_input(kRealLpmv);
    return value->real();
  }
};

// lpmv lists the order first, pi_fun and tau_fun the degree first.
struct ComplexLegendreElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return angular_value(AngularFunction::Legendre, read<double>(args, steps, 1, i), read<double>(args, steps, 0, i),
                         read<cplx>(args, steps, 2, i));
  }
};

template <AngularFunction Function>
struct AngularElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return angular_value(Function, read<double>(args, steps, 0, i), read<double>(args, steps, 1, i),
                         read<cplx>(args, steps, 2, i));
  }
};

}  // namespace

void legendre_real_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<double, 3, RealLegendreElement>(args, dimensions, steps, Fixed<kAngularThreshold>{});
}

void legendre_complex_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 3, ComplexLegendreElement>(args, dimensions, steps, Fixed<kAngularThreshold>{});
}

void pi_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 3, AngularElement<AngularFunction::Pi>>(args, dimensions, steps, Fixed<kAngularThreshold>{});
}

void tau_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  driven_loop<cplx, 3, AngularElement<AngularFunction::Tau>>(args, dimensions, steps, Fixed<kAngularThreshold>{});
}

}  // namespace quorix_py::ufunc::loops
