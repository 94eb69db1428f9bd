// Tangent element of incomplete-gamma arrays: dGamma(s, z) = dGamma/dz * dz
// with dGamma(s, z)/dz = -z^(s-1) e^(-z) (DLMF 8.8.13).
#pragma once

#include <complex>

#include "core/result.hpp"

namespace quorix_core::numerics::broadcast {

// s: real order, z: argument, dz: tangent. A zero tangent (either sign of
// zero) is returned as it is; a non-finite product is the SpecialFunction
// error "gamma derivative is singular or overflowed".
Result<std::complex<double>> gamma_tangent(double s, std::complex<double> z, std::complex<double> dz);

}  // namespace quorix_core::numerics::broadcast
