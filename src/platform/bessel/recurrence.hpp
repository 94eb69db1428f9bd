// Recurrence coefficients and extended-range storage shared by the runs.
#pragma once

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {

// Stores m * 2^e; false when the value overflows.
inline bool store(complex m, int e, complex& out) {
  out = unscale(m, e);
  return std::isfinite(out.real()) && std::isfinite(out.imag());
}

// Coefficients c_n = 2 (mu + n) / z of the three-term recurrence (10.6.1).
// They are formed as n r + mu r with r = 2/z, so that the order mu + n is
// never rounded, and r is carried as a head and a tail: a single rounding of r
// is the same relative error in every c_n and adds up over a run like a
// perturbed argument (about 4e-14 after 260 steps near |z| = 460); the tail
// (from extended precision) removes it. The recurrences use hi(n) x + lo(n) x.
struct Coefficients {
  complex r, mur, r_lo, mur_lo;

  Coefficients() = default;
  Coefficients(complex z, double mu) {
    // 2/z = 2 conj(z)/|z|^2 in extended precision (real operations only; the
    // extended exponent range holds |z|^2 for every double z).
    using ld = long double;
    const ld zr = z.real(), zi = z.imag();
    const ld s = ld(2) / (zr * zr + zi * zi);
    const ld rr = zr * s, ri = zi == 0 ? ld(0) : -zi * s;  // +0 on the real axis
    r = complex(double(rr), double(ri));
    r_lo = complex(double(rr - ld(r.real())), double(ri - ld(r.imag())));
    const ld mr = ld(mu) * rr, mi = ld(mu) * ri;
    mur = complex(double(mr), double(mi));
    mur_lo = complex(double(mr - ld(mur.real())), double(mi - ld(mur.imag())));
    if (!std::isfinite(r.real()) || !std::isfinite(r.imag())) {
      // Subnormal z: every c_n is taken as +inf, so that every ratio
      // J_{n}/J_{n-1} is zero and every H1 beyond the first two overflows.
      infinite = true;
      r_lo = mur_lo = 0.0;
    }
  }
  bool infinite = false;

  complex hi(std::int64_t n) const {
    if (infinite) return {INFINITY, 0.0};
    const double nd = static_cast<double>(n);
    return {nd * r.real() + mur.real(), nd * r.imag() + mur.imag()};
  }
  complex lo(std::int64_t n) const {
    const double nd = static_cast<double>(n);
    return {nd * r_lo.real() + mur_lo.real(), nd * r_lo.imag() + mur_lo.imag()};
  }
  // The recurrence step c_n x - w, as hi(n) x + (lo(n) x - w): the tail and w
  // join while the head product is formed, which shortens the chain of
  // dependent operations from one step to the next.
  complex step(std::int64_t n, complex x, complex w) const {
    if (infinite) return hi(n) * x - w;
    return mul(hi(n), x) + (mul(lo(n), x) - w);
  }
};

// The cube root of a normal a > 0 to about 1e-14 relative, for the thresholds
// below (a deterministic few operations instead of libm's cbrt): the exponent
// divided by three on the bits (a guess within 3.3%), then two steps of
// Halley's method, y <- y (y^3 + 2a) / (2y^3 + a), each cubing the error.
inline double cbrt_threshold(double a) {
  double y = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) / 3 + 0x2A9F7893782DA1CEull);
  for (int i = 0; i < 2; ++i) {
    const double y3 = y * y * y;
    y = y * (y3 + 2.0 * a) / (2.0 * y3 + a);
  }
  return y;
}

// The order nu_f up to which J runs forward from orders 0 and 1 at z = x + iy
// in the first quadrant, |z| = az > 2 (see first_quadrant_run).
inline double forward_limit(double az, double y) {
  double t = 1.0 - 2.0 * cbrt_threshold(az) / az;
  if (y > 0.75) {
    const double s = 1.0 - 0.75 / y;
    t = min2(t, std::sqrt(1.0 - s * s));
  }
  return t * az;
}

}  // namespace cbessel::detail
