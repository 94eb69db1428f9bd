// Saved state of a cylinder Mie residual with n radii, 1304 n + 112 bytes:
//
//   n (u64) | m + 128 (u64, 0 ... 256) | kz | k0 | n radii | n + 1 materials
//   | n boundary records | A^-1 (4 complex) | T (4 complex)
//
// A boundary record: inner side (208 bytes at the core, else 304), outer side
// (304), M_out^-1 and X (16 complex each), the P before it (8 complex);
// matrices column by column (sides: side.hpp). Values are stored bit for bit
// and not validated on reading.
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::coeffs::mie_cyl::saved {

inline constexpr std::uint64_t kBytesPerRadius = 1304;
inline constexpr std::uint64_t kFixedBytes = 112;

// InvalidInput "invalid cylindrical Mie derivative state".
Error invalid();

// 1304 n + 112, or the cylindrical Mie invalid-state error for n = 0 or when
// 1304 n overflows.
Result<std::uint64_t> state_size(std::uint64_t radii);

}  // namespace quorix_core::coeffs::mie_cyl::saved
