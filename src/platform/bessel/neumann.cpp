// Miller's algorithm for a single J of integer order, normalised by the
// Neumann sum.
#include <cmath>

#include "platform/bessel/recurrence.hpp"

namespace cbessel::detail {

// J_n(z), integer n, by Miller's algorithm normalised with
//   e^{-iz} = J_0 + 2 sum_{k>=1} (-i)^k J_k   (DLMF 10.12.1 at t = -i).
// For Im z >= 0 and |z| < 25 the sum loses at most a few ulps to
// cancellation. The recurrence starts where the probe (normalised at n)
// passes 2/eps, so that the omitted tail of the sum is below the rounding
// error.
Status neumann_single(complex z, const Coefficients& c, std::int64_t n, double y, complex& out) {
  complex p0 = 0.0, p1 = 1.0;
  std::int64_t k = n + 1;
  while (cabs1(p1) < 2.0 / eps) {
    const complex p2 = mul(c.hi(k), p1) - p0;
    p0 = p1;
    p1 = p2;
    if (++k > n + 100000) return Status::no_convergence;
  }
  const std::int64_t m = k + 5;
  // (-i)^k v for k mod 4: a swap of parts and signs, no multiplication
  const auto rotate = [](std::int64_t k, complex v) {
    switch (k & 3) {
      case 0: return v;
      case 1: return complex(v.imag(), -v.real());
      case 2: return -v;
      default: return complex(-v.imag(), v.real());
    }
  };
  complex above = 0.0, at = 1.0;  // p_{k+1}, p_k with k = m
  complex sum = 2.0 * rotate(m, at);
  complex saved = n == m ? at : complex(0.0);
  for (std::int64_t q = m; q >= 1; --q) {
    const complex below = c.step(q, at, above);  // p_{q-1}
    above = at;
    at = below;
    const std::int64_t r = q - 1;
    sum += r == 0 ? at : 2.0 * rotate(r, at);
    if (r == n) saved = at;
    if (cabs1(at) > 0x1p600) {
      above = unscale(above, -600);
      at = unscale(at, -600);
      sum = unscale(sum, -600);
      saved = unscale(saved, -600);
    }
  }
  // J_n = e^{-iz} p_n / S, e^{-iz} = e^{y} e^{-ix}
  const complex emiz = std::exp(y) * complex(std::cos(z.real()), -std::sin(z.real()));
  out = emiz * (saved / sum);
  return Status::ok;
}

}  // namespace cbessel::detail
