// H1 of one integer order in the common region, straight from the
// polynomial start and the forward recurrence.
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/recurrence.hpp"

namespace cbessel::detail {

// first_quadrant_run for one integer order of H1 alone where its start is the
// polynomial one: the same operations in the same order (bit-identical
// values and statuses), without the branches that place J, the stores of a
// run and the buffers.
bool single_h1_integer(complex z, std::int64_t n, complex& h, Status& status) {
  const double x = z.real(), y = z.imag();
  // On the positive axis (y = 0) H1 takes its real part from J.
  if (!(y > 0.0)) return false;
  const double az = modulus(z);
  if (!(az > 2.0 && az < 64.0)) return false;
  const double nu = static_cast<double>(n);
  if (az >= 25.0 && nu * nu <= 2.0 * az) return false;  // Hankel's expansion at that order
  const Coefficients c(z, 0.0);
  // At mu = 0, mur is a zero of the sign of r and mur_lo is +0, so
  // hi(k) = k r and lo(k) = k r_lo bit for bit (|z| > 2: finite).
  const double rr = c.r.real(), ri = c.r.imag(), lr = c.r_lo.real(), li = c.r_lo.imag();
  complex h0, h1;
  int e;
  h1_integer_start(z, complex(std::cos(x), std::sin(x)), h0, h1, e);
  complex a = h0, b = h1;
  for (std::int64_t k = 1; k <= n; ++k) {
    const double kd = static_cast<double>(k);
    const complex next = mul(complex(kd * rr, kd * ri), b) + (mul(complex(kd * lr, kd * li), b) - a);
    a = b;
    b = next;
    if (cabs1(b) > 0x1p500) rebalance(a, b, e);
  }
  status = store(a, e, h) ? Status::ok : Status::overflow;
  return true;
}

}  // namespace cbessel::detail
