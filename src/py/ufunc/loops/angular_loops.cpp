// Loops of lpmv, pi_fun and tau_fun. The kernel checks degrees, orders and
// arguments; the real lpmv loop keeps a value only when it is real
// (`lpmv_real`).
#include "core/special/legendre/angular.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

using quorix_core::special::legendre::AngularFunction;
using quorix_core::special::legendre::angular_value;
using quorix_core::special::legendre::lpmv_real;

inline constexpr std::uint64_t kAngularThreshold = 1024;
// lpmv(m, v, z) with float64 z.
struct RealLegendreElement {
  Result<double> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return lpmv_real(read<double>(args, steps, 1, i), read<double>(args, steps, 0, i), read<double>(args, steps, 2, i));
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
