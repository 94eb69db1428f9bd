// Starting values for 2 < |z| < 25: Temme's method for K (Miller's backward
// recurrence with Temme's normalising sum), used at zeta = -iz where H1 is
// recessive.
#include <cmath>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {

// Temme (1975), J. Comput. Phys. 19:324. With
//   z_k = U(mu + 1/2 + k, 2 mu + 1, 2 zeta),  K_mu(zeta) = pi^{1/2} (2 zeta)^mu e^{-zeta} z_0,
// the z_k are the minimal solution of (DLMF 13.3.8)
//   z_{k-1} = b_k z_k - A_{k+1} z_{k+1},  b_k = 2(k + zeta),  A_k = (k - 1/2)^2 - mu^2,
// and sum_k C_k z_k = (2 zeta)^{-mu-1/2} with C_0 = 1, C_k = C_{k-1} A_k / k. The
// terms w_k = C_k z_k of that sum obey
//   w_{k-1} = (k / A_k) (b_k w_k - (k + 1) w_{k+1}),
// which is run backward from w_{N+1} = 0, w_N = 1 (Miller's algorithm): no
// divisions by complex numbers, no convergence tests, and the values stay far
// inside the double range. Then
//   e^zeta K_mu = (pi/(2 zeta))^{1/2} w_0 / S,  S = sum_{k<=N} w_k,
//   K_{mu+1} = K_mu (mu + 1/2 + zeta - w_1/w_0) / zeta   (Temme 1975).
// The start N = 14 + 1.04 (176 + 165 (1 - c)^{3/2}) / |zeta|, c = Re zeta / |zeta|,
// is fitted to the number of steps after which K_mu and K_{mu+1} are within
// 2^-56 of their values, found in 24-digit arithmetic over 2 <= |zeta| <= 25,
// 0 <= -arg zeta <= pi/2 and mu = 0, 0.3 (the recurrence depends on mu^2; mu = 0
// needs the longest runs); it exceeds that count by at least 5 steps and 6%
// (scripts/bessel/temme_k_start.py).
Status temme_k(double mu, complex z, complex& k0, complex& k1) {
  const double r = modulus(z);
  const double t = 1.0 - z.real() / r;
  const int n = static_cast<int>(14.0 + 1.04 * (176.0 + 165.0 * t * std::sqrt(t)) / r);
  const double m2 = mu * mu;
  const complex z2 = 2.0 * z;
  complex above = 0.0, at = 1.0, sum = 1.0;  // w_{k+1}, w_k
  for (int k = n; k >= 1; --k) {
    // The factor k / A_k enters both products ahead of the step, so that
    // one step waits only for a product and a subtraction.
    const double kd = k;
    const double ak = (kd - 0.5) * (kd - 0.5) - m2;
    const double f = kd / ak;
    const complex bk(f * (2.0 * kd + z2.real()), f * z2.imag());
    const complex below = mul(bk, at) - (f * (kd + 1.0)) * above;
    above = at;
    at = below;
    sum += at;
  }
  const complex rz = recip(z);
  k0 = mul(std::sqrt(0.5 * pi * rz), mul(at, recip(sum)));
  k1 = mul(k0, mul(mu + z + 0.5 - mul(above, recip(at)), rz));
  return Status::ok;
}

}  // namespace cbessel::detail
