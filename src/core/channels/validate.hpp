// The checks of a list of plane-wave channels and of the tangents of a
// channel computation, and the fixed messages of the channel operations.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "core/basis/basis.hpp"
#include "core/result.hpp"

namespace quorix_core::channels {

using Pair = std::array<double, 2>;
using Wavenumbers = std::array<std::complex<double>, 2>;

inline constexpr const char* kInvalidChannels =
    "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell "
    "measure";
inline constexpr const char* kParityChannels = "parity channels require an achiral medium";
inline constexpr const char* kSphericalThreshold = "plane-wave channel is at a diffraction threshold";
inline constexpr const char* kCylindricalThreshold = "cylindrical plane channel is at a cutoff or diffraction threshold";
inline constexpr const char* kNormalIncidence =
    "normal-incidence azimuth is undefined; hold the transverse wavevector fixed (fixed_q) to differentiate at "
    "normal incidence";
inline constexpr const char* kInvalidTangent = "channel tangents must be finite and match the input shapes";

// The list checks shared by both kinds: C >= 1 entries in both lists, finite
// q, polarisations 0/1, finite nonzero wavenumbers, a finite positive
// measure; the first message otherwise.
Status validate_channel_list(const Wavenumbers& ks, std::span<const Pair> q, std::span<const std::uint8_t> pols,
                             double measure);

// The list checks, then in the parity basis equal wavenumbers (part by part,
// so 0.0 equals -0.0).
Status validate_channels(const Wavenumbers& ks, std::span<const Pair> q, std::span<const std::uint8_t> pols,
                         double measure, bool helicity);

// Exactly P position rows and C q rows, and every component finite.
Status validate_channel_tangent(std::span<const basis::Position> positions, const Wavenumbers& ks,
                                std::span<const Pair> q, double measure, std::uint64_t p, std::uint64_t c);

}  // namespace quorix_core::channels
