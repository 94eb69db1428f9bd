// Tangential fields of the four plane modes of a port medium at a planar
// boundary with normal axis a: columns (helicity 0 up, helicity 1 up,
// helicity 0 down, helicity 1 down), rows (E along (a+1) mod 3, E along
// (a+2) mod 3, H along the same two axes); column-major 4 x 4. The electric
// field of a unit mode is its helicity polarisation vector (global frame),
// whose polar angle is taken against the mode's own wavenumber k: for
// Re k < 0 that is -sqrt(v.v) (port.cpp); H_t = (+-i / z) E_t for helicity
// 0 / 1. The axial wavenumber is the passive root of k^2 - q1^2 - q2^2
// (numerics/passive_root.hpp): Im kz >= 0, and a real root of a lossless
// medium with Re k < 0 is negative. Jet<0> is
// the value form; jets of K > 0 directions carry derivatives (and fail at an
// exact diffraction threshold).
#pragma once

#include <array>
#include <cstdint>

#include "core/numerics/jet.hpp"
#include "core/result.hpp"

namespace quorix_core::smatrix::interface {

using numerics::cplx;

template <std::size_t K>
using PortMatrix = std::array<numerics::jet::Jet<K>, 16>;

template <std::size_t K>
Result<PortMatrix<K>> port_boundary(const std::array<numerics::jet::Jet<K>, 2>& ks,
                                    const std::array<numerics::jet::Jet<K>, 2>& q, std::uint64_t axis,
                                    const numerics::jet::Jet<K>& z);

extern template Result<PortMatrix<0>> port_boundary<0>(const std::array<numerics::jet::Jet<0>, 2>&,
                                                       const std::array<numerics::jet::Jet<0>, 2>&, std::uint64_t,
                                                       const numerics::jet::Jet<0>&);
extern template Result<PortMatrix<1>> port_boundary<1>(const std::array<numerics::jet::Jet<1>, 2>&,
                                                       const std::array<numerics::jet::Jet<1>, 2>&, std::uint64_t,
                                                       const numerics::jet::Jet<1>&);
extern template Result<PortMatrix<5>> port_boundary<5>(const std::array<numerics::jet::Jet<5>, 2>&,
                                                       const std::array<numerics::jet::Jet<5>, 2>&, std::uint64_t,
                                                       const numerics::jet::Jet<5>&);
extern template Result<PortMatrix<8>> port_boundary<8>(const std::array<numerics::jet::Jet<8>, 2>&,
                                                       const std::array<numerics::jet::Jet<8>, 2>&, std::uint64_t,
                                                       const numerics::jet::Jet<8>&);

// The port matrix of one medium with derivatives along its own (k0, k1, z,
// q1, q2); with `still` the transverse wave vector is held (zero q parts).
Result<PortMatrix<5>> port_jets(cplx k0, cplx k1, cplx z, const std::array<double, 2>& q, std::uint64_t axis,
                                bool still);

inline constexpr const char* kThreshold = "interface derivative is undefined at an exact diffraction threshold";

}  // namespace quorix_core::smatrix::interface
