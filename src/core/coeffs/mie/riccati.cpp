#include "core/coeffs/mie/riccati.hpp"

#include <tuple>

#include "core/coeffs/mie/recurrence.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::ratio;
using special::bessel::RadialTriple;

// (f/z + f', f'' + f'/z - f/z^2) with inv = 1/z
std::pair<cplx, cplx> riccati_derivatives(const RadialTriple& t, cplx inv) noexcept {
  const cplx f_over_z = numerics::mul(t.value, inv);
  return {f_over_z + t.first, t.second + numerics::mul(t.first - f_over_z, inv)};
}

}  // namespace

Result<Riccati> Riccati::at(std::uint32_t l, cplx z) {
  RadialTriple regular, outgoing;
  if (auto fast = recurrence_pair(l, z)) {
    std::tie(regular, outgoing) = *fast;
  } else {
    QX_TRY_ASSIGN(regular, special::bessel::spherical_radial(l, false, z));
    QX_TRY_ASSIGN(outgoing, special::bessel::spherical_radial(l, true, z));
  }
  const cplx inv = ratio(1.0, z);
  const auto [jd, jd_z] = riccati_derivatives(regular, inv);
  const auto [hd, hd_z] = riccati_derivatives(outgoing, inv);
  return Riccati{regular.value, jd, outgoing.value, hd, regular.first, jd_z, outgoing.first, hd_z};
}

}  // namespace quorix_core::coeffs::mie
