// The polarization vectors of the vector plane waves vpw_M (M = -i phi_hat),
// vpw_N (N = -theta_hat, parity basis) and vpw_A (helicity p, 1 positive, 0
// negative), shared by their ufunc loops and their fast paths so that both
// give the same bits. On the polar axis M is (0, -i, 0) with the signed zero
// of -1j.
#pragma once

#include <cstdint>

#include "core/numerics/complex.hpp"
#include "core/pw/polarization.hpp"
#include "core/result.hpp"

namespace quorix_py::ufunc::plane_kinds {

namespace pol = quorix_core::pw::polarization;
using cplx = std::complex<double>;

enum Wave : std::uint8_t { kM = 0, kN = 1, kA = 2 };

// p is read by vpw_A only and tested before the wave vector.
template <std::uint8_t W>
quorix_core::Result<pol::Vector3> polarization(const pol::Vector3& k, std::int64_t p) {
  if constexpr (W == kM) {
    QX_TRY_ASSIGN(const pol::Frame f, pol::wavenumbers(k));
    if (quorix_core::numerics::is_zero(f.k_rho)) return pol::Vector3{cplx{}, cplx{-0.0, -1.0}, cplx{}};
    return pol::Vector3{cplx{-f.sin_phi.imag(), f.sin_phi.real()}, cplx{f.cos_phi.imag(), -f.cos_phi.real()}, cplx{}};
  } else if constexpr (W == kN) {
    return pol::polarization(k, 1, false);
  } else {
    if (p != 0 && p != 1) return quorix_core::Error::invalid_input(pol::kPolarizationIndex);
    return pol::polarization(k, static_cast<std::uint8_t>(p), true);
  }
}

}  // namespace quorix_py::ufunc::plane_kinds
