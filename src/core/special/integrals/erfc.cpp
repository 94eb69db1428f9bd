/*
 * Converts between std::complex and the shim's separate real and imaginary parts for libcerf's
 * erfc.
 */
#include "core/special/integrals/cerfc_shim.h"
#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals {

cplx erfc(cplx u) noexcept {
  double re = 0.0, im = 0.0;
  quorix_cerfc(u.real(), u.imag(), &re, &im);
  return {re, im};
}

}  // namespace quorix_core::special::integrals
