// Starting values for large |z|: Hankel's expansion.
#include <cmath>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {

// H1_nu(z) = (2/(pi z))^{1/2} e^{i w} sum_k i^k a_k(nu) / z^k       (10.17.5)
// H2_nu(z) = (2/(pi z))^{1/2} e^{-i w} sum_k (-i)^k a_k(nu) / z^k   (10.17.6)
// w = z - nu pi/2 - pi/4, a_k = a_{k-1} (4 nu^2 - (2k-1)^2) / (8k).
// Returned without e^{+-iz}; the phase e^{-+i(nu/2 + 1/4) pi} is taken with
// exact quarter points instead of forming w. For |z| >= 25 and nu^2 <= 2|z|
// the terms decrease at least like 1/k! at first and the smallest lies below
// e^{-2|z|}, far under the rounding error. Without `second`, only the H1
// expansions are summed (the H2 slots are left untouched).
Status hankel_expansions(double mu, complex z, int orders, complex out[4], bool second) {
  const complex iz = complex(0.0, 1.0) * recip(z);  // i/z
  // (2/(pi z))^{1/2} from z^{1/2} = (q, y/(2q)), q = ((|z| + x)/2)^{1/2}, in
  // the first quadrant without cancellation, and 1/z^{1/2} = conj(z^{1/2})/|z|.
  const double az = modulus(z);
  const double q = std::sqrt(0.5 * (az + z.real()));
  const double k = std::sqrt(2.0 / pi) / az;
  const complex pre(k * q, -k * (0.5 * z.imag() / q));
  complex phase = expipi(-(0.5 * mu + 0.25));
  for (int m = 0; m < orders; ++m) {
    const double nu = mu + m;
    const double four_nu2 = 4.0 * nu * nu;
    complex t1 = 1.0, s1 = 1.0, s2 = 1.0;
    if (second) {
      // The H2 terms are (-1)^k times the H1 terms, exactly: each is the
      // previous one times the negated factor, and negation commutes with
      // the rounding of the product.
      for (int k = 1;; ++k) {
        if (k > 200) return Status::no_convergence;
        const double odd = 2.0 * k - 1.0;
        const double ratio = (four_nu2 - odd * odd) / (8.0 * k);
        t1 = mul(t1, ratio * iz);
        s1 += t1;
        s2 += (k & 1) ? -t1 : t1;
        if (cabs1(t1) <= 0.25 * eps * cabs1(s1) && cabs1(t1) <= 0.25 * eps * cabs1(s2)) break;
      }
    } else {
      // H1 alone: its loop may end a term earlier than the joint one, when
      // only the H2 sum still wanted terms; those lie below a quarter of the
      // rounding unit of s1 (the terms decrease for k < 2|z|).
      for (int k = 1;; ++k) {
        if (k > 200) return Status::no_convergence;
        const double odd = 2.0 * k - 1.0;
        const double ratio = (four_nu2 - odd * odd) / (8.0 * k);
        t1 = mul(t1, ratio * iz);
        s1 += t1;
        if (cabs1(t1) <= 0.25 * eps * cabs1(s1)) break;
      }
    }
    out[2 * m] = pre * phase * s1;
    if (second) out[2 * m + 1] = pre * std::conj(phase) * s2;
    phase = complex(phase.imag(), -phase.real());  // times e^{-i pi/2}: order mu + 1
  }
  return Status::ok;
}

}  // namespace cbessel::detail
