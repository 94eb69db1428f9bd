#include "core/coeffs/mie_cyl/cutoff_row.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"

namespace quorix_core::coeffs::mie_cyl::cutoff {

using numerics::div;
using numerics::mul;
using numerics::ratio;
using special::bessel::BesselKind;

namespace {

constexpr cplx kI{0.0, 1.0};
constexpr double kTwoOverPi = 2.0 / std::numbers::pi;

double sign_of_c(double kz, cplx k) noexcept { return kz * k.real() >= 0.0 ? 1.0 : -1.0; }

// (sigma - c) m/x = sigma m k_rho^2 / (k (k + sigma kz) x), with k_rho/x = 1/r
// first: k_rho^2 and x may both underflow.
cplx a_of(std::int32_t m, double sigma, cplx k, cplx kr, cplx x, double kz) noexcept {
  return div(mul(ratio(kr, x), (sigma * m) * kr), mul(k, k + sigma * kz));
}

// X/x with X = x H1_1(x) + (2i/pi) J_0(x), whose terms cancel to
// O(x^2 log x) at small x: there x Y_1 + (2/pi) J_0 = (2/pi) (J_0 - 1)
// + (2/pi) x log(x/2) J_1 - (x^2 / 2pi) sum_k (psi(k+1) + psi(k+2))
// (-x^2/4)^k / (k! (k+1)!) (DLMF 10.8.1), each series summed termwise and
// divided by x (so that it does not underflow where x^2 would).
Result<cplx> log_remainder_over_x(cplx x) {
  if (std::hypot(x.real(), x.imag()) >= 1.0) {
    QX_TRY_ASSIGN(const cplx h1, special::bessel::bessel_raw(BesselKind::H1, false, 1.0, x));
    QX_TRY_ASSIGN(const cplx j0, special::bessel::bessel_raw(BesselKind::J, false, 0.0, x));
    return h1 + kI * (kTwoOverPi * ratio(j0, x));
  }
  const cplx w = -0.25 * mul(x, x);
  // (J_0 - 1)/x = -(x/4) sum_k w^k / ((k+1)!)^2, J_1 = (x/2) sum_k w^k / (k! (k+1)!)
  cplx j0m1 = 0.0, j1 = 0.0, sum = 0.0;
  cplx power = 1.0;                                  // w^k
  double fk = 1.0, fk1 = 1.0;                        // k!, (k+1)!
  double psi = 1.0 - 2.0 * 0.57721566490153286061;  // psi(1) + psi(2)
  for (int k = 0; k < 40; ++k) {
    const cplx term = power / (fk * fk1);
    j0m1 += power / (fk1 * fk1);
    j1 += term;
    sum += psi * term;
    if (k > 2 && std::abs(term) * (1.0 + psi) < 1e-18 * std::abs(sum)) break;
    power = mul(power, w);
    fk *= k + 1.0;
    fk1 *= k + 2.0;
    psi += 1.0 / (k + 1.0) + 1.0 / (k + 2.0);
  }
  j0m1 = -0.25 * mul(x, j0m1);
  j1 = 0.5 * mul(x, j1);
  const cplx y = kTwoOverPi * (j0m1 + mul(std::log(0.5 * x), j1)) - mul(x, sum) / (2.0 * std::numbers::pi);
  return j1 + kI * y;
}

}  // namespace

Result<Row> row(bool singular, std::int32_t m, double s, cplx f, cplx k, cplx kr, cplx x, double kz) {
  Row out;
  out.sigma = sign_of_c(kz, k);
  out.e = out.sigma * s;
  // g = -f_(m+1) = -f r (e = 1), f_(m-1) = f r (e = -1), r the neighbour's ratio
  QX_TRY_ASSIGN(const cplx r, scaled::neighbour_ratio(singular, m, out.e > 0.0 ? 1 : -1, x));
  out.g = -out.e * mul(r, f);
  out.a = a_of(m, out.sigma, k, kr, x, kz);
  return out;
}

double transverse_square(double a, double b, double kz) noexcept {
  const double a2 = a * a;
  if (!(detail::kLossFactor * std::fabs(a2 - kz * kz) < a2 && detail::kLossFactor * (b * b) < a2))
    return a2 - b * b - kz * kz;
  return (a - kz) * (a + kz) - b * b;
}

Result<Prepared> prepare(const Columns& c) {
  const cplx x = c.x;
  Prepared out;
  out.sigma = sign_of_c(c.kz, c.k);
  out.a = a_of(c.m, out.sigma, c.k, c.kr, x, c.kz);
  const double e = out.sigma * c.s;
  const auto n = static_cast<double>(std::llabs(static_cast<long long>(c.m)));
  for (int kind = 0; kind < (c.outgoing ? 2 : 1); ++kind) {
    const bool singular = kind == 1;
    const cplx f = (singular ? *c.outgoing : *c.regular).value;
    Prepared::Kind& q = out.kinds[kind];
    // N = -d f_(m+d), the smaller neighbour; P = p + 1 where the column's
    // row 1 is s N + a f, else p - 1 (B = f' + p f/x)
    q.d = singular ? (c.m > 0 ? -1.0 : 1.0) : (c.m >= 0 ? 1.0 : -1.0);
    q.p = singular ? -n : n;
    const bool small_row = c.m == 0 ? !singular : e == q.d;
    const int step = q.d > 0.0 ? 1 : -1;
    QX_TRY_ASSIGN(const cplx rho, scaled::neighbour_ratio(singular, c.m, step, x));
    q.n = -q.d * mul(rho, f);
    if (small_row && singular && n == 1.0) {
      // H1_(+-1) = +-H1_1 less (2i/pi) log(k_rho) J_(+-1): in true values
      // -u Y k_rho/k and u (-s X + a Y), u = sign m, Y = x H1_0 - (2i/pi) J_1,
      // taken to the stored scale.
      QX_TRY_ASSIGN(const cplx h1, special::bessel::bessel_raw(BesselKind::H1, false, 1.0, x));
      QX_TRY_ASSIGN(const cplx h0, special::bessel::bessel_raw(BesselKind::H1, false, 0.0, x));
      QX_TRY_ASSIGN(const cplx j1, special::bessel::bessel_raw(BesselKind::J, false, 1.0, x));
      QX_TRY_ASSIGN(q.x_over, log_remainder_over_x(x));  // X/x
      q.y = mul(x, h0) - kI * (kTwoOverPi * j1);
      const double u = c.m > 0 ? 1.0 : -1.0;
      q.scale = u * ratio(f, u * h1);  // u f / H1_m, H1_(-1) = -H1_1
      q.form = Prepared::Form::logarithmic;
    } else if (small_row) {
      QX_TRY_ASSIGN(q.rho2, scaled::neighbour_ratio(singular, c.m + step, step, x));
      q.form = Prepared::Form::small;
    } else {
      q.form = Prepared::Form::large;
    }
  }
  return out;
}

std::array<RowTangent, 2> derivative(const Columns& c, const Prepared& pre, cplx dk, cplx dkz, cplx dr) noexcept {
  const cplx k = c.k, kr = c.kr, x = c.x, a = pre.a;
  const double sigma = pre.sigma;
  // mu = dk_rho/k_rho with k_rho^2 = k^2 - kz^2, of order 1/k_rho^2, enters
  // as k_rho mu, x mu and a mu (of order 1/k_rho), beside x^2 f at most:
  // neither over- nor underflows where k_rho and x do not.
  const cplx w = ratio(mul(k, dk) - c.kz * dkz, kr);  // k_rho mu
  const cplx xmu = c.r * w, xw = mul(x, w);
  const cplx amu = div(mul(ratio(kr, x), (sigma * c.m) * w), mul(k, k + sigma * c.kz));
  const cplx xamu = mul(x, amu);
  // a = sigma m k_rho / (r k (k + sigma kz)): da less its k_rho part
  const cplx da = mul(a, -dr / c.r - div(dk, k) - div(dk + sigma * dkz, k + sigma * c.kz));
  const cplx dr_over_r = dr / c.r;
  std::array<RowTangent, 2> out{};
  for (int kind = 0; kind < (c.outgoing ? 2 : 1); ++kind) {
    const RadialTriple& t = kind == 1 ? *c.outgoing : *c.regular;
    const Prepared::Kind& q = pre.kinds[kind];
    const cplx f = t.value, fp = t.first, nb = q.n;
    const cplx xf = mul(x, f);
    cplx r0, r1, xq;  // (L row - P row) mu, and x Q' of the row-1 function Q
    switch (q.form) {
      case Prepared::Form::logarithmic:
        r0 = -div(mul(q.scale, mul(q.y, w)), k);  // the scale last: it may be far from 1
        r1 = mul(q.scale, -c.s * mul(q.x_over, xmu) + mul(q.y, amu));
        xq = -xf;  // x N' = -x f
        break;
      case Prepared::Form::small:
        // x N2 = x f_(m+2d) = -d rho2 x N
        r0 = -div(mul(nb, xw), k);
        r1 = mul(nb, (-c.s * q.d) * mul(q.rho2, xmu) + xamu);
        xq = mul(nb, (q.p + 1.0) - q.d * mul(q.rho2, x));
        break;
      case Prepared::Form::large: {
        const cplx xn = mul(x, nb);
        r0 = -div(mul(xn + 2.0 * f, w), k);
        r1 = -c.s * mul(f, xmu) + mul(2.0 * f + xn, amu);
        xq = (q.p - 1.0) * (fp + q.p * ratio(f, x)) - xf;
        break;
      }
    }
    // The other parts: d row 0 = ... - f' k_rho^2 dr/k - row 0 dk/k,
    // d row 1 = ... + (s x Q' + a x f') dr/r + f da
    const cplx row0 = -div(mul(f, kr), k);
    const cplx d0 = r0 - div(mul(mul(fp, kr), kr * dr), k) - mul(row0, div(dk, k));
    const cplx d1 = r1 + mul(c.s * xq + mul(a, mul(x, fp)), dr_over_r) + mul(f, da);
    out[kind] = {d0, d1};
  }
  return out;
}

}  // namespace quorix_core::coeffs::mie_cyl::cutoff
