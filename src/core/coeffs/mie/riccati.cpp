#include "core/coeffs/mie/riccati.hpp"

#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::ratio;
using special::bessel::RadialTriple;

// (f/z + f', f'' + f'/z - f/z^2)
std::pair<cplx, cplx> riccati_derivatives(const RadialTriple& t, cplx z) noexcept {
  const cplx f_over_z = ratio(t.value, z);
  return {f_over_z + t.first, t.second + ratio(t.first, z) - ratio(f_over_z, z)};
}

}  // namespace

Result<Riccati> Riccati::at(std::uint32_t l, cplx z) {
  QX_TRY_ASSIGN(const RadialTriple regular, special::bessel::spherical_radial(l, false, z));
  QX_TRY_ASSIGN(const RadialTriple outgoing, special::bessel::spherical_radial(l, true, z));
  const auto [jd, jd_z] = riccati_derivatives(regular, z);
  const auto [hd, hd_z] = riccati_derivatives(outgoing, z);
  return Riccati{regular.value, jd, outgoing.value, hd, regular.first, jd_z, outgoing.first, hd_z};
}

}  // namespace quorix_core::coeffs::mie
