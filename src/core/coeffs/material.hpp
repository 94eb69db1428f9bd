// One layer's material: complex permittivity, permeability and chirality
// (relative values). The same record carries their tangents.
//
// Layer lists of layered scatterers (spheres and cylinders): b >= 1 interface
// sizes s_0 < ... < s_(b-1), innermost first, and b + 1 materials m_0 ... m_b,
// innermost first; m_0 fills the core, m_i the shell between s_(i-1) and s_i,
// m_b is the embedding medium. Interface i separates m_i (inside) from m_(i+1).
//
// Derived per layer: Z = sqrt(mu / eps) (principal root) and n = +-sqrt(eps mu)
// with n Z = mu; helicity 0 travels with k0 (n - kappa), helicity 1 with
// k0 (n + kappa).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::coeffs::material {

using cplx = std::complex<double>;

// Tangents of the refractive index, the impedance and kappa.
struct MaterialTangent {
  cplx index;
  cplx impedance;
  cplx kappa;
};

struct Material {
  cplx epsilon;
  cplx mu;
  cplx kappa;

  // n = sqrt(eps mu), the principal root, or its negative where that is the
  // root with n Z = mu: where arg eps + arg mu > pi (a passive medium with
  // eps mu below the real axis, as a metal with magnetic loss or a
  // negative-index medium) the principal root is minus the medium's index,
  // sqrt(eps) sqrt(mu), and would pair its waves with the impedance of the
  // opposite ones.
  cplx index() const noexcept;
  // Z = sqrt(mu / eps), the quotient as mu conj(eps) / |eps|^2.
  cplx impedance() const noexcept;
  // (dn, dZ, dkappa) along the tangent (deps, dmu, dkappa) held in `tangent`:
  // dn = (deps mu + dmu eps) / (2n), dZ = (Z / 2)(dmu / mu - deps / eps).
  // No checks: callers test the tangent for finiteness first.
  MaterialTangent pushforward(const Material& tangent) const noexcept;
};

// The checks every layered computation runs before any work, in this order:
// one more material than sizes (at least one size); sizes finite, positive and
// strictly increasing; every material finite with nonzero eps and mu.
Status validate_layers(std::span<const double> sizes, std::span<const Material> materials);
// The first of those checks, from the counts alone (callers run it before
// they copy the lists): "require one more material than radii".
Status validate_counts(std::uint64_t sizes, std::uint64_t materials);

// Cotangents of a layered scatterer: b sizes (radii or size parameters) and
// b + 1 layers.
struct LayerGradient {
  std::vector<double> radii;
  std::vector<cplx> epsilon;
  std::vector<cplx> mu;
  std::vector<cplx> kappa;

  static LayerGradient zeros(std::size_t interfaces);
};

}  // namespace quorix_core::coeffs::material
