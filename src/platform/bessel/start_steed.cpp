// Starting values for |z| > 2: Steed's method for K (continued fraction CF2
// with Temme's normalising sum), used at zeta = -iz where H1 is recessive.
#include <cmath>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {

// Temme (1975), J. Comput. Phys. 19:324; Thompson & Barnett (1986),
// J. Comput. Phys. 64:490, for complex argument.
//
// With a_1 = 1/4 - mu^2, K_{mu+1}(z)/K_mu(z) = (mu + 1/2 + z - a_1 h)/z, where
//   h = 1/(b_1 + a_2/(b_2 + a_3/(b_3 + ...))),  b_i = 2(z + i),
//   a_{i+1} = mu^2 - (i + 1/2)^2,
// is summed forward by Steed's algorithm (h = sum of delh_i, with the
// zero-denominator guard of the modified Lentz method). The same loop
// accumulates Temme's sum S = 1 + sum_i Q_i delh_i with the coefficients Q_i
// of the normalisation (minimal solution of q_{i+1} = (q_{i-1} - b_i q_i)/a_{i+1},
// Q_i = sum_{j<=i} C_j q_j, C_{j+1} = -a_{j+1} C_j/(j+1)), giving
//   e^z K_mu(z) = (pi/(2z))^{1/2} / S.
Status steed_k(double mu, complex z, complex& k0, complex& k1) {
  constexpr double tiny = 1e-300;
  const double a1 = 0.25 - mu * mu;
  complex b = 2.0 * (1.0 + z);
  complex d = 1.0 / b;
  complex h = d, delh = d;
  complex q1 = 0.0, q2 = 1.0;
  double a = -a1, c = a1;  // a_{i+1} and C_i are real
  complex q = a1;
  complex s = 1.0 + q * delh;
  for (int i = 1;; ++i) {
    if (i > 20000) return Status::no_convergence;
    a -= 2.0 * i;
    c = -a * c / (i + 1.0);
    const complex qnew = (q1 - mul(b, q2)) / a;
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2.0;
    complex den = b + a * d;
    if (den == 0.0) den = tiny;
    d = recip(den);
    delh = mul(mul(b, d) - 1.0, delh);
    h += delh;
    const complex dels = mul(q, delh);
    s += dels;
    if (cabs1(dels) <= 0.25 * eps * cabs1(s) && cabs1(delh) <= 0.25 * eps * cabs1(h)) break;
  }
  const complex rz = recip(z);
  k0 = mul(std::sqrt(0.5 * pi * rz), recip(s));
  k1 = mul(k0, mul(mu + z + 0.5 - a1 * h, rz));
  return Status::ok;
}

}  // namespace cbessel::detail
