// Radiation of a periodic array of multipoles at the origin into one plane
// wave given by its full wave vector: the element functions of the periodic
// spherical-to-plane-wave and cylindrical-to-plane-wave conversions.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/basis/basis.hpp"
#include "core/result.hpp"

namespace quorix_core::channels {

using WaveVector = std::array<std::complex<double>, 3>;

// The radiate coefficient of the sphere lattice of unit-cell area |area|: the
// direction is down when kz lies below the real axis or on its negative half,
// and the channel recomputes its axial wavenumber from k = sqrt(kx^2 + ky^2 +
// kz^2), so kz enters only through that direction.
Result<std::complex<double>> sw_periodic_to_pw(const sw::Mode& mode, const WaveVector& k, std::uint8_t pol,
                                               bool helicity, double area);

// The radiate coefficient of the cylinder chain of period |area| for the
// channel (kx, ky, kz) taken as given (ky's sign is the direction).
Result<std::complex<double>> cw_periodic_to_pw(const cw::Mode& mode, const WaveVector& k, std::uint8_t pol,
                                               double area);

}  // namespace quorix_core::channels
