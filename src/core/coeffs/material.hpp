// One layer's material: complex permittivity, permeability and chirality
// (relative values). The same record carries their tangents.
#pragma once

#include <complex>

namespace quorix_core::coeffs::material {

struct Material {
  std::complex<double> epsilon;
  std::complex<double> mu;
  std::complex<double> kappa;
};

}  // namespace quorix_core::coeffs::material
