// Radial functions of integer degree or order with both derivatives: regular
// (j_l, J_m) or outgoing (h1_l, H1_m), and runs of spherical Hankel functions.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::special::bessel {

// j_l(z) (regular) or h1_l(z) (singular) with derivatives, 0 <= l <= 256.
Result<RadialTriple> spherical_radial(std::uint32_t l, bool singular, cplx z);

// J_m(z) (regular) or H1_m(z) (singular) with derivatives, |m| <= 256.
Result<RadialTriple> cylindrical_radial(std::int32_t m, bool singular, cplx z);

// h1_l(z) for l = lmin .. lmax (validated degrees, finite z).
Result<std::vector<cplx>> spherical_hankels(std::uint32_t lmin, std::uint32_t lmax, cplx z);

}  // namespace quorix_core::special::bessel
