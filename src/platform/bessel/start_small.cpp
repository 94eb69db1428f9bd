// Starting values for |z| <= 2: the power series of J and Temme's series of Y.
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {
namespace {

// Taylor coefficients of 1/Gamma(1 + x) about 0 (DLMF 5.7.1 shifted), enough
// for |x| <= 1/2 to full precision.
constexpr double rgamma_taylor[] = {
    1.0,
    0.5772156649015328606,
    -0.6558780715202538811,
    -0.04200263503409523553,
    0.1665386113822914895,
    -0.04219773455554433675,
    -0.009621971527876973562,
    0.007218943246663099542,
    -0.001165167591859065112,
    -0.0002152416741149509728,
    0.0001280502823881161862,
    -0.00002013485478078823866,
    -1.250493482142670657e-6,
    1.133027231981695882e-6,
    -2.056338416977607103e-7,
    6.116095104481415818e-9,
    5.00200764446922293e-9,
    -1.181274570487020145e-9,
    1.04342671169110051e-10,
    7.782263439905071254e-12,
    -3.696805618642205708e-12,
    5.100370287454475979e-13,
    -2.058326053566506783e-14,
    -5.348122539423017982e-15,
    1.22677862823826079e-15,
};

// k! for k <= 170, in extended precision (the products of the loop below).
constexpr auto factorials = [] {
  std::array<long double, 171> t{};
  long double f = 1;
  t[0] = 1;
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = f *= static_cast<long double>(k);
  return t;
}();

// 1/Gamma(1 + x) for 0 <= x < 1 from the Taylor series above, at x or, for
// x > 1/2, at x - 1 with 1/Gamma(1 + x) = 1/(x Gamma(x)).
double rgamma1(double x) {
  const double t = x > 0.5 ? x - 1.0 : x, t2 = t * t;
  double even = 0.0, odd = 0.0;  // two Horner chains in t^2
  for (int j = 23; j >= 0; j -= 2) {
    odd = odd * t2 + rgamma_taylor[j];
    even = even * t2 + rgamma_taylor[j - 1];
  }
  const double v = even + t * odd;  // the last coefficient adds below 1e-22
  return x > 0.5 ? v / x : v;
}

// Principal ln z = ln|z| + i arg z. Absolute accuracy is what the callers
// need (the logarithm enters exponents); the general complex logarithm spends
// much longer on a relatively accurate ln|z| near |z| = 1.
complex log_abs_arg(complex z) {
  const double arg = std::atan2(z.imag(), z.real());
  if (cabs1(z) < 0x1p-900) {  // subnormal parts: |z| from exact scaled parts
    const complex u = unscale(z, 600);
    return {std::log(std::hypot(u.real(), u.imag())) - 600.0 * std::log(2.0), arg};
  }
  if (cabs1(z) > 0x1p-480 && cabs1(z) < 0x1p480)
    return {0.5 * std::log(z.real() * z.real() + z.imag() * z.imag()), arg};
  return {std::log(std::hypot(z.real(), z.imag())), arg};
}

// (z/2)^mu = e^{mu (ln|z| - ln 2)} e^{i mu arg z}.
complex power_mu(double mu, complex z) {
  const complex l = log_abs_arg(z);
  const double m = std::exp(mu * (l.real() - std::log(2.0)));
  const double a = mu * l.imag();
  return {m * std::cos(a), m * std::sin(a)};
}

// sinh(s)/s without cancellation for small s.
complex sinhc(complex s) {
  if (s == 0.0) return 1.0;
  if (cabs1(s) > 0.35) return std::sinh(s) / s;
  const complex s2 = s * s;
  complex term = 1.0, sum = 1.0;
  for (int k = 1; k < 12; ++k) {
    term *= s2 / double((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

}  // namespace

// J_nu(z) = (z/2)^nu / Gamma(nu+1) * sum_k (-z^2/4)^k / (k! (nu+1)_k)  (10.2.2)
// for nu = mu + m and mu + m + 1. For |z| <= 2 and nu >= 0 the terms decrease
// from the first; no cancellation beyond a factor e^{|Im z|} <= e^2. The
// prefactor is (z/2)^mu / Gamma(mu+1) times prod_k (z/2)/(mu+k), rescaled by
// powers of two, never exp(nu ln(z/2) - lnGamma(nu+1)), whose large exponent
// would carry an absolute error of several hundred ulps.
void series_j2(double mu, std::int64_t m, complex z, complex& a, complex* b, int& e) {
  const complex half = 0.5 * z;
  const complex w = -half * half;
  auto sum = [&](std::int64_t n) {
    complex term = 1.0, total = 1.0;
    for (int k = 1; k < 60; ++k) {
      term = mul(term, w * (1.0 / (double(k) * (static_cast<double>(n + k) + mu))));
      total += term;
      if (cabs1(term) <= 0.25 * eps * cabs1(total)) break;
    }
    return total;
  };
  // (z/2)^mu / Gamma(mu + 1); at mu = 1/2 it is (2/pi)^{1/2} z^{1/2}, a square
  // root in place of the logarithm, exponential and sine and cosine.
  constexpr double sqrt_2_over_pi = 0.79788456080286535588;
  complex lead = mu == 0.0   ? complex(1.0)
                 : mu == 0.5 ? sqrt_2_over_pi * std::sqrt(z)
                             : power_mu(mu, z) * rgamma1(mu);
  e = 0;
  if (m > 0 && m <= 8192) {
    // (z/2)^m / prod_{k=1}^m (mu + k) in extended precision: the power by
    // repeated squaring of the mantissa of z/2 (|.| in [1/2, 2), so that no
    // intermediate power leaves the extended range for m <= 8192), the product
    // with four interleaved partial products rescaled every 256 factors. Both
    // carry errors of order m 2^-64, far below one ulp of the result.
    using ld = long double;
    int he;
    std::frexp(cabs1(half), &he);
    const complex hm = unscale(half, -he);
    ld br = hm.real(), bi = hm.imag(), pr = 1, pi_ = 0;
    for (std::int64_t k = m;;) {
      if (k & 1) {
        const ld t = pr * br - pi_ * bi;
        pi_ = pr * bi + pi_ * br;
        pr = t;
      }
      k >>= 1;
      if (k == 0) break;
      const ld t = br * br - bi * bi;
      bi = 2 * br * bi;
      br = t;
    }
    ld q0 = 1, q1 = 1, q2 = 1, q3 = 1;
    int qe = 0;
    if (mu == 0.0 && m < std::int64_t(factorials.size())) {
      q0 = factorials[static_cast<std::size_t>(m)];
    } else {
      ld f = ld(mu) + 1;  // mu + k, exact
      std::int64_t k = 1;
      while (k <= m) {
        // Blocks of at most 256 factors (each below 2^14) between rescalings;
        // four independent partial products, so that the multiplications
        // overlap instead of waiting on one another.
        if (k > 1) {
          int s0, s1, s2, s3;
          q0 = std::frexp(q0, &s0);
          q1 = std::frexp(q1, &s1);
          q2 = std::frexp(q2, &s2);
          q3 = std::frexp(q3, &s3);
          qe += s0 + s1 + s2 + s3;
        }
        const std::int64_t end = std::min(m + 1, k + 256);
        for (; k + 3 < end; k += 4, f += 4) {
          q0 *= f;
          q1 *= f + 1;
          q2 *= f + 2;
          q3 *= f + 3;
        }
        for (; k < end; ++k, f += 1) q0 *= f;
      }
    }
    const ld inv = 1 / ((q0 * q1) * (q2 * q3));
    const ld lr = lead.real(), li = lead.imag();
    ld vr = (lr * pr - li * pi_) * inv, vi = (lr * pi_ + li * pr) * inv;
    const ld mag = std::fabs(vr) > std::fabs(vi) ? std::fabs(vr) : std::fabs(vi);
    int ve = 0;
    if (mag != 0 && !(mag > ld(0x1p-1000) && mag < ld(0x1p1000))) {
      std::frexp(mag, &ve);
      vr = std::ldexp(vr, -ve);
      vi = std::ldexp(vi, -ve);
    }
    lead = complex(double(vr), double(vi));
    e = static_cast<int>(ve + m * he - qe);
  } else if (m > 8192) {
    // The product repeats one complex factor m times, so its roundings add up
    // coherently (to about m eps); extended precision keeps them far below eps.
    using ld = long double;
    ld pr = lead.real(), pi_ = lead.imag();
    const ld hr = half.real(), hi = half.imag();
    for (std::int64_t k = 1; k <= m; ++k) {
      const ld t = 1.0 / (static_cast<double>(k) + mu);  // independent roundings
      const ld a = hr * t, b = hi * t;
      const ld nr = pr * a - pi_ * b;
      pi_ = pr * b + pi_ * a;
      pr = nr;
      const ld mag = std::fabs(pr) > std::fabs(pi_) ? std::fabs(pr) : std::fabs(pi_);
      if (mag < ld(0x1p-500) && mag != 0) {
        int s;
        std::frexp(mag, &s);
        pr = std::ldexp(pr, -s);
        pi_ = std::ldexp(pi_, -s);
        e += s;
      }
    }
    lead = complex(double(pr), double(pi_));
  }
  a = lead * sum(m);
  if (b != nullptr) *b = lead * half * (1.0 / (static_cast<double>(m + 1) + mu)) * sum(m + 1);
}

// Temme (1976), J. Comput. Phys. 21:343: for |mu| <= 1/2,
//   Y_mu     = -sum_k c_k g_k,            c_k = (-z^2/4)^k / k!,
//   Y_{mu+1} = -(2/z) sum_k c_k h_k,      h_k = p_k - k g_k,
//   g_k = f_k + (2/mu) sin^2(mu pi/2) q_k,
//   f_k = (k f_{k-1} + p_{k-1} + q_{k-1}) / (k^2 - mu^2),
//   p_k = p_{k-1}/(k - mu),  q_k = q_{k-1}/(k + mu),
//   p_0 = (z/2)^{-mu} Gamma(1+mu)/pi,  q_0 = (z/2)^{mu} Gamma(1-mu)/pi,
//   f_0 = (2/pi) (mu pi / sin(mu pi)) [cosh(s) G1(mu) + (sinh(s)/s) ln(2/z) G2(mu)],
//   s = mu ln(2/z), G1 = [1/Gamma(1-mu) - 1/Gamma(1+mu)]/(2 mu),
//   G2 = [1/Gamma(1-mu) + 1/Gamma(1+mu)]/2.
// G1 and G2 come from the odd and even parts of the Taylor series of
// 1/Gamma(1+x), which removes the cancellation of G1 at small mu.
Status temme_y(double mu, complex z, complex& y0, complex& y1, complex* j01) {
  double even = 0.0, odd = 0.0;  // even: sum g_2j mu^2j; odd: sum g_2j+1 mu^2j
  const double m2 = mu * mu;
  for (int j = 23; j >= 0; j -= 2) {
    odd = odd * m2 + rgamma_taylor[j];
    even = even * m2 + rgamma_taylor[j - 1];
  }
  const double gam1 = -odd;                // G1(mu)
  const double gam2 = even;                // G2(mu)
  const double rg_plus = even + mu * odd;  // 1/Gamma(1+mu)
  const double rg_minus = even - mu * odd; // 1/Gamma(1-mu)

  // ln(2/z) = ln 2 - ln z for Im z >= 0, also where 2/z would overflow.
  const complex d = std::log(2.0) - log_abs_arg(z);
  const complex s = mu * d;
  const double fact = mu == 0.0 ? 1.0 : pi * mu / std::sin(pi * mu);
  const double r = mu == 0.0 ? 0.0 : 2.0 * std::pow(std::sin(0.5 * pi * mu), 2) / mu;

  const complex w = -0.25 * z * z;
  complex sum, sum1;
  if (mu == 0.0) {
    // Integer orders: s = 0, r = 0 and p_k = q_k = 1/(pi k!) are real, so
    // g_k = f_k, f_0 = (2/pi)(ln(2/z) - gamma) (the series 10.8.2 of Y_0, Y_1).
    // The same c_k give J_0 = sum_k c_k/k! and J_1 = (z/2) sum_k c_k/(k!(k+1)!)
    // (10.2.2) at the cost of two sums.
    complex f = (2.0 / pi) * complex(gam1 + d.real(), d.imag());
    double p = 1.0 / pi, u = 1.0;  // u = 1/k!
    complex c = 1.0, sj0 = 1.0, sj1 = 1.0;
    sum = f;
    sum1 = p;
    double inv_next = 1.0;  // 1/k, then 1/(k + 1)
    for (int k = 1;; ++k) {
      if (k > 500) return Status::no_convergence;
      const double kd = k, inv = inv_next;
      inv_next = 1.0 / (kd + 1.0);
      f = (kd * f + p + p) * (inv * inv);
      c = mul(c, w * inv);
      p *= inv;
      u *= inv;
      const complex del = mul(c, f);
      sum += del;
      const complex del1 = c * p - kd * del;
      sum1 += del1;
      const complex tj = c * u;
      sj0 += tj;
      sj1 += tj * inv_next;
      if (cabs1(del) <= 0.25 * eps * cabs1(sum) && cabs1(del1) <= 0.25 * eps * cabs1(sum1) &&
          cabs1(tj) <= 0.25 * eps * cabs1(sj0))
        break;
    }
    if (j01 != nullptr) {
      j01[0] = sj0;
      j01[1] = mul(0.5 * z, sj1);
    }
  } else {
    const complex es = std::exp(s);
    const complex ems = 1.0 / es;
    const complex cosh_s = 0.5 * (es + ems);
    complex f = (2.0 / pi) * fact * (cosh_s * gam1 + sinhc(s) * d * gam2);
    complex p = es / (pi * rg_plus);
    complex q = ems / (pi * rg_minus);
    complex c = 1.0;
    sum = f + r * q;
    sum1 = p;
    for (int k = 1;; ++k) {
      if (k > 500) return Status::no_convergence;
      const double kd = k;
      f = (kd * f + p + q) / (kd * kd - m2);
      c = mul(c, w / kd);
      p /= kd - mu;
      q /= kd + mu;
      const complex del = mul(c, f + r * q);
      sum += del;
      const complex del1 = mul(c, p) - kd * del;
      sum1 += del1;
      if (cabs1(del) <= 0.25 * eps * cabs1(sum) && cabs1(del1) <= 0.25 * eps * cabs1(sum1)) break;
    }
  }
  y0 = -sum;
  // Y_{mu+1} = -(2/z) sum1; for subnormal z the factor 2/z is formed as
  // 2^600 (2/(2^600 z)) so that only a value beyond the double range overflows.
  if (cabs1(z) < 0x1p-500)
    y1 = unscale(-sum1 * (2.0 / unscale(z, 600)), 600);
  else
    y1 = mul(-sum1, 2.0 * recip(z));
  return Status::ok;
}

}  // namespace cbessel::detail
