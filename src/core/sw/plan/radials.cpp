// Radial functions of translation plans: the run z_0 .. z_lmax with first
// and second derivatives.
//
//   singular:               h_l from the run of spherical Hankel functions;
//   regular, |z| >= 0.5:    j_l = sqrt(pi / (2z)) J_(l+1/2)(z);
//   regular, |z| <  0.5:    the power series of spherical_radial (the route
//                           above loses digits to cancellation there).
// Derivatives from z_l and z_(l+1) (DLMF 10.51.2, 10.47.1):
//   z_l' = l z_l / z - z_(l+1),  z_l'' = l (l+1) z_l / z^2 - 2 z_l' / z - z_l.
#include <cmath>
#include <numbers>

#include "core/numerics/complex.hpp"
#include "core/numerics/reserve.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/sw/plan/radial_checks.hpp"

namespace quorix_core::sw::plan {
namespace {

using numerics::is_finite;
using numerics::ratio;

constexpr double kSeriesRadius = 0.5;

// sqrt(pi / (2z)), with the zero imaginary part of pi / (2z) made -0 on the
// negative real axis: the root then lies below the cut, which keeps
// j_l(-x) = (-1)^l j_l(x).
cplx half_order_factor(cplx z) noexcept {
  const double a = 2.0 * z.real(), b = 2.0 * z.imag();
  const double d = a * a + b * b;
  double im = -b * std::numbers::pi / d;
  if (z.real() < 0.0 && z.imag() == 0.0) im = -0.0;
  return numerics::complex_sqrt({a * std::numbers::pi / d, im});
}

}  // namespace

Status check_radial_argument(std::int32_t lmax, bool singular, cplx z) {
  if (lmax < 0) return Error::invalid_input("invalid lmax");
  if (lmax > 256 || !is_finite(z)) return Error::invalid_input("require finite argument and 0 <= l <= 256");
  if (singular && numerics::is_zero(z)) return Error::invalid_input("outgoing spherical waves are singular at zero");
  return {};
}

Result<std::vector<RadialTriple>> radials(std::int32_t lmax, bool singular, cplx z) {
  QX_TRY(check_radial_argument(lmax, singular, z));
  const auto count = static_cast<std::uint32_t>(lmax) + 1;
  std::vector<RadialTriple> out;
  QX_TRY(numerics::memory::reserve(out, count));
  if (!singular && std::hypot(z.real(), z.imag()) < kSeriesRadius) {
    for (std::uint32_t l = 0; l < count; ++l) {
      QX_TRY_ASSIGN(const RadialTriple r, special::bessel::spherical_radial(l, false, z));
      out.push_back(r);
    }
    return out;
  }
  std::vector<cplx> values;
  if (singular) {
    QX_TRY_ASSIGN(values, special::bessel::spherical_hankels(0, count, z));
  } else {
    QX_TRY(numerics::memory::reserve(values, count + 1));
    const cplx f = half_order_factor(z);
    for (std::uint32_t l = 0; l <= count; ++l) {
      QX_TRY_ASSIGN(const cplx j, special::bessel::bessel_raw(special::bessel::BesselKind::J, false, l + 0.5, z));
      values.push_back(numerics::mul(f, j));
    }
  }
  for (std::uint32_t l = 0; l < count; ++l) {
    const double dl = l;
    const cplx v = values[l];
    const cplx u = ratio(v, z);
    const cplx first = dl * u - values[l + 1];
    if (!is_finite(v) || !is_finite(first)) {
      return Error::special_function("radial function or derivative overflow");
    }
    const cplx second = (dl * (dl + 1.0)) * ratio(u, z) - 2.0 * ratio(first, z) - v;
    if (!is_finite(second)) return Error::special_function("radial function or derivative overflow");
    out.push_back({v, first, second});
  }
  return out;
}

}  // namespace quorix_core::sw::plan
