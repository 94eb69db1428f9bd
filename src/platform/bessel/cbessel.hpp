// Bessel functions J, Y and Hankel functions H1, H2 of real order and complex
// argument, unscaled, on the principal branch.
//
// - Any finite complex argument. On the negative real axis an imaginary part
//   of -0 behaves as +0: the value is the limit from above.
// - J and Y of one order take orders >= 0; the Hankel functions and the
//   sequences take any real order (negative orders by the reflection formulas
//   DLMF 10.4.6 and 10.2.3 with exact factors at quarter points).
// - A value that would overflow is an error, never an infinity; values below
//   the smallest double are returned as zero.
// - Reentrant: no global state.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace cbessel {

using complex = std::complex<double>;

enum class Status : int {
  ok = -1,
  invalid_input = 0,   // non-finite z or order; Y or H at z = 0; J of negative non-integer order at 0
  overflow = 1,        // a requested value exceeds the largest double
  precision_loss = 2,  // |z| or order beyond the range where digits remain
  no_convergence = 3,  // an iteration cap was reached
};

enum class Kind : std::uint8_t { J = 0, Y = 1, H1 = 2, H2 = 3 };

// The fixed message of a failure code ("" for ok).
const char* message(Status status);

// J_nu(z), nu >= 0.
Status besselj(double nu, complex z, complex& out);
// Y_nu(z), nu >= 0.
Status bessely(double nu, complex z, complex& out);
// H1_nu(z) (kind 1) or H2_nu(z) (kind 2), any real nu.
Status hankel(int kind, double nu, complex z, complex& out);
// H1 at two (order, argument) pairs where both take the fast path of
// integer orders (the recurrence steps of the two side by side): true, with
// out[i] the value of hankel(1, nu[i], z[i]) bit for bit, when both are
// served and finite; false otherwise (out unspecified: call hankel).
bool hankel1_pair(const double nu[2], const complex z[2], complex out[2]);
// J at two integer orders and arguments, out[i] = besselj(nu[i], z[i]) bit
// for bit: where both take the same path of besselj_pair_path, with their
// steps side by side; otherwise one after the other. False (out unspecified) when either fails or
// an order is not an integer.
bool besselj_pair(const double nu[2], const complex z[2], complex out[2]);
// Which of the paths that besselj_pair puts side by side besselj(nu, z)
// takes: 0 neither, 1 the forward run from orders 0 and 1, 2 Miller's run (a
// test for callers that look for partners of the same path).
int besselj_pair_path(double nu, complex z);
// C_nu(z), C_{nu+1}(z), ..., C_{nu+count-1}(z) for any real nu (the orders may
// cross zero), count >= 1. On failure no value of out is meaningful.
Status sequence(Kind kind, double nu, complex z, std::size_t count, complex* out);
// The spherical functions f_n(z) = (pi/(2z))^{1/2} C_{n+1/2}(z) of orders
// n, n + 1 (count 1 or 2, n >= 0) for |z| > 2, straight from the closed forms
// of orders +-1/2 (no square roots); status as for sequence. False, with
// nothing written, where this path does not serve (the caller then forms
// the factor times the sequence).
bool spherical_pair(Kind kind, std::int64_t n, complex z, std::size_t count, complex* out, Status& status);

}  // namespace cbessel
