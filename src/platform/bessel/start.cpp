// H1 at the first two orders of a run, by the method of the region.
#include <cmath>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {
namespace {

constexpr complex I{0.0, 1.0};

}  // namespace

// H1_mu and H1_{mu+1} as h0 2^e, h1 2^e. hk holds Hankel's expansions
// (e^{-iz} H1, e^{iz} H2 at mu and mu + 1) when |z| >= 25, else null.
Status start_h1(complex z, double mu, bool small, const complex* hk, complex eix, complex& h0,
                complex& h1, int& e) {
  const double y = z.imag();
  if (small && mu != 0.5) {
    // Temme's Y with the power series of J, H1 = J + iY (10.4.3). The order
    // mu' = mu or mu - 1 lies in [-1/2, 1/2].
    const bool shift = mu > 0.5;
    complex ya, yb, jj[2];
    const Status st = temme_y(shift ? mu - 1.0 : mu, z, ya, yb, jj);
    if (st != Status::ok) return st;
    complex y0 = ya, y1 = yb;
    if (shift) {  // Y_{mu+1} = (2 mu / z) Y_mu - Y_{mu-1}
      y0 = yb;
      y1 = (2.0 * mu / z) * yb - ya;
    }
    complex j0 = jj[0], j1 = jj[1];
    if (mu != 0.0) {  // at mu = 0 from Temme's loop
      int je;
      series_j2(mu, 0, z, j0, &j1, je);  // je = 0: no rescaling at order mu
    }
    h0 = j0 + I * y0;
    h1 = j1 + I * y1;
    e = 0;
    rebalance(h0, h1, e);
    return Status::ok;
  }
  if (mu == 0.0 && hk == nullptr) {
    h1_integer_start(z, h0, h1, e);  // with its own e^{ix}
    return Status::ok;
  }
  // The remaining methods give e^{-iz} H1; e^{iz} = e^{ix} e^{-y} follows.
  complex s0, s1;
  if (mu == 0.5) {
    // H1_{1/2} = -i (2/(pi z))^{1/2} e^{iz}, H1_{-1/2} = (2/(pi z))^{1/2} e^{iz}
    // (10.16.2), H1_{3/2} = H1_{1/2}/z - H1_{-1/2}.
    const complex pre = std::sqrt(2.0 / pi) / std::sqrt(z);
    s0 = -I * pre;
    s1 = s0 / z - pre;
  } else if (hk != nullptr) {
    s0 = hk[0];
    s1 = hk[2];
  } else {
    // H1_nu(z) = (2/(pi i)) e^{-i nu pi/2} K_nu(-iz)  (10.27.8)
    const bool shift = mu > 0.5;
    const double m = shift ? mu - 1.0 : mu;
    complex a, b;
    {
      complex k0, k1;
      const Status st = temme_k(m, -I * z, k0, k1);
      if (st != Status::ok) return st;
      const complex f = complex(0.0, -2.0 / pi);
      a = f * expipi(-0.5 * m) * k0;
      b = f * expipi(-0.5 * (m + 1.0)) * k1;
    }
    if (shift) {  // H1_{mu+1} = (2 mu / z) H1_mu - H1_{mu-1}
      s0 = b;
      s1 = (2.0 * mu / z) * b - a;
    } else {
      s0 = a;
      s1 = b;
    }
  }
  const double m = exp_split(-y, e);
  const complex phase = m * eix;
  h0 = mul(s0, phase);
  h1 = mul(s1, phase);
  return Status::ok;
}

}  // namespace cbessel::detail
