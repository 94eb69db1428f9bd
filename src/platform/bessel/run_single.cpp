// H1 of one integer order in the common region, straight from the
// polynomial start and the forward recurrence.
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/recurrence.hpp"
#include "platform/bessel/v2.hpp"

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
  // hi(k) = k r and lo(k) = k r_lo bit for bit (|z| > 2: finite). The step
  // hi(k) b + (lo(k) b - a) in vector registers, rounded as Coefficients::step.
  const v2 r1 = {c.r.real(), c.r.real()}, r2 = {-c.r.imag(), c.r.imag()};
  const v2 l1 = {c.r_lo.real(), c.r_lo.real()}, l2 = {-c.r_lo.imag(), c.r_lo.imag()};
  complex h0, h1;
  int e;
  h1_integer_start(z, complex(std::cos(x), std::sin(x)), h0, h1, e);
  v2 a = as_v2(h0), b = as_v2(h1);
  v2 k = {0.0, 0.0};
  for (std::int64_t m = 0; m < n; ++m) {
    k += 1.0;  // exact: the order m + 1
    const v2 sb = swap(b);
    const v2 next = (b * (k * r1) + sb * (k * r2)) + ((b * (k * l1) + sb * (k * l2)) - a);
    a = b;
    b = next;
    if (max2(std::fabs(b[0]), std::fabs(b[1])) > 0x1p500) {
      complex ca = as_complex(a), cb = as_complex(b);
      rebalance(ca, cb, e);
      a = as_v2(ca);
      b = as_v2(cb);
    }
  }
  status = store(as_complex(a), e, h) ? Status::ok : Status::overflow;
  return true;
}

}  // namespace cbessel::detail
