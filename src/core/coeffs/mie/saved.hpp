// Saved state of a Mie residual with b interfaces, 184 + 1048 b bytes:
//
//   b (u64) | b sizes (f64) | b + 1 materials (eps, mu, kappa: six f64)
//   | b boundary records (992 bytes each) | A^-1 (4 complex) | M (4 complex)
//
// A boundary record: the four arguments (complex), Z_in, Z_out, the four
// Riccati sets (inner 0, inner 1, outer 0, outer 1; eight complex each in the
// order j, jd, h, hd, j_z, jd_z, h_z, hd_z), M_i (16 complex) and the P before
// it (8 complex); matrices column by column. Values are stored bit for bit and
// not validated on reading; the degree is not stored.
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::coeffs::mie::saved {

inline constexpr std::uint64_t kFixedBytes = 184;
inline constexpr std::uint64_t kBytesPerInterface = 1048;

// InvalidInput "invalid Mie derivative state".
Error invalid();

// 184 + 1048 b, or the Mie invalid-state error for b = 0 or on overflow.
Result<std::uint64_t> state_size(std::uint64_t interfaces);

}  // namespace quorix_core::coeffs::mie::saved
