// Radial values of one spherical degree at one complex argument, in the form
// the interface conditions of a sphere use: the function f, the Riccati
// derivative (z f)'/z = f/z + f' and the z-derivatives of both, for the
// regular j_l and the outgoing h_l (first kind).
#pragma once

#include <complex>
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace quorix_core::coeffs::mie {

using cplx = std::complex<double>;

struct Riccati {
  cplx j;     // j_l(z)
  cplx jd;    // j_l/z + j_l'
  cplx h;     // h_l(z)
  cplx hd;    // h_l/z + h_l'
  cplx j_z;   // j_l'
  cplx jd_z;  // j_l'' + j_l'/z - j_l/z^2
  cplx h_z;   // h_l'
  cplx hd_z;  // h_l'' + h_l'/z - h_l/z^2

  // By the recurrences of recurrence.hpp where they apply, else by the
  // general radial functions, the regular values first, then the outgoing
  // ones; their first error is returned unchanged.
  static Result<Riccati> at(std::uint32_t l, cplx z);
};

// Riccati values in scaled form: the j fields times 2^ej, the h fields times
// 2^eh. The plain values (exponents 0) wherever they are finite and the
// regular ones do not underflow; else the scaled radial functions.
struct ScaledRiccati {
  Riccati r;
  int ej = 0;
  int eh = 0;

  // Where the plain values fail and the scaled ones are used, the plain
  // error is kept in `fallback` (if it holds none yet): the caller reports
  // it should the scaled computation fail in the end.
  static Result<ScaledRiccati> at(std::uint32_t l, cplx z, std::optional<Error>& fallback);
  // floor(log2) of the larger of |j|, |jd| (resp. |h|, |hd|), exponent included.
  int j_size() const noexcept;
  int h_size() const noexcept;
  // The values with the j fields times 2^(ej + sj) and the h fields times 2^(eh + sh).
  Riccati shifted(int sj, int sh) const noexcept;
};

}  // namespace quorix_core::coeffs::mie
