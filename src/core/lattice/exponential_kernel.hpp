// The factor K(z) = -e^(-z) / z of the reciprocal-space term of the
// geometries whose lattice fills the whole space the wave varies in
// (cylindrical waves on 2D lattices, spherical waves on 3D lattices), z the
// vector's threshold distance, with K'(z) = e^(-z) (1 + z) / z^2 applied to
// every derivative. One exponential; no guard at z = 0 (the callers exclude
// it as a diffraction threshold) and none against overflow (the summand's
// finiteness test sees it).
#pragma once

#include "core/numerics/jet.hpp"

namespace quorix_core::lattice::reciprocal {

template <std::size_t N>
numerics::jet::Jet<N> exponential_kernel(const numerics::jet::Jet<N>& z) noexcept {
  using numerics::cplx;
  const double zr = z.value.real(), zi = z.value.imag();
  // -z, with a zero imaginary part made +0
  const cplx g = numerics::exp({-zr, zi == 0.0 ? 0.0 : -zi});
  const double z2 = zr * zr + zi * zi;
  const cplx k{-(g.real() * zr + g.imag() * zi) / z2, (g.real() * zi - g.imag() * zr) / z2};
  numerics::jet::Jet<N> out{k, {}};
  if constexpr (N > 0) {
    const cplx sq{zr * zr - zi * zi, 2.0 * zr * zi};
    const cplx h = numerics::mul(g, cplx{1.0 + zr, zi});
    const double sq2 = sq.real() * sq.real() + sq.imag() * sq.imag();
    const cplx q{(h.real() * sq.real() + h.imag() * sq.imag()) / sq2, (h.imag() * sq.real() - h.real() * sq.imag()) / sq2};
    for (std::size_t i = 0; i < N; ++i) out.derivatives[i] = numerics::mul(q, z.derivatives[i]);
  }
  return out;
}

}  // namespace quorix_core::lattice::reciprocal
