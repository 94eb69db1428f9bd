// Fixed sixteen-term power series of the regular radial functions near the
// origin, with their termwise derivatives. Exact at z = 0; no validation.
#pragma once

#include <cstdint>

#include "core/special/bessel/kind.hpp"

namespace quorix_core::special::bessel {

// j_l(z) = sum_k (-z^2/2)^k z^l / (k! (2l + 2k + 1)!!)  (DLMF 10.53.1) with its
// derivatives. For l >= 150 the leading coefficient underflows and the triple
// is zero.
RadialTriple regular_spherical_series(std::uint32_t l, cplx z) noexcept;

// J_m(z) = U sum_k (-z^2/4)^k (z/2)^n / (k! (n + k)!), n = |m|, U = (-1)^n for
// m < 0 (DLMF 10.2.2, 10.4.1), with its derivatives.
RadialTriple regular_cylindrical_series(std::int32_t m, cplx z) noexcept;

}  // namespace quorix_core::special::bessel
