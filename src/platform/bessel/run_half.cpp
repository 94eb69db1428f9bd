// Half-integer orders n + 1/2 (one or two members) in the closed first
// quadrant above the series region, |z| > 2: the spherical Bessel functions'
// path, without the general run's dispatch; with `spherical`, the values carry
// the factor (pi/(2z))^{1/2} (f_n = (pi/(2z))^{1/2} C_{n+1/2}), which turns the
// square roots of the closed forms into 1/z. The orders +-1/2 are closed forms
// (10.16.1-2):
//   J_{1/2} = s sin z, J_{-1/2} = s cos z, H1_{1/2} = -i s e^{iz},
//   H1_{-1/2} = s e^{iz}, s = (2/(pi z))^{1/2},
// from one sine/cosine pair and one exponential. H1 recurs forward (stable in
// the upper half-plane). J recurs forward below the turning region (the same
// bound as the general run) and otherwise comes from Miller's backward ratios
// normalised by the Wronskian with H1 at the first member (10.5.5). J is
// carried as e^{-Im z} J and H1 as e^{Im z} H1, so that neither factor
// overflows before the values are stored.
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/recurrence.hpp"

namespace cbessel::detail {

bool half_integer_run(complex z, std::int64_t first, std::int64_t count, bool need_j, bool need_h,
                      complex* j, complex* h, Status& status, bool spherical) {
  const double x = z.real(), y = z.imag();
  const double az = modulus(z);
  const std::int64_t top = first + count - 1;
  const double nu_top = static_cast<double>(top) + 0.5;
  // On the positive axis H1 takes its real part from J (below).
  const bool real_axis = y == 0.0 && x > 0.0;
  if (need_h && real_axis) need_j = true;
  // A single J with |z|^2/4 <= nu + 1 comes from the power series (as in the
  // general run).
  const bool series_j = need_j && count == 1 && !spherical && 0.25 * az * az <= nu_top + 1.0;
  // J forward up to nu <= |z| - 2|z|^{1/3}, i.e. ((|z| - nu)/2)^3 >= |z|
  // (no cube root), and for Im z > 3/4 up to nu <= (1 - s^2)^{1/2} |z|,
  // s = 1 - 3/(4 Im z): the bounds of the general run.
  bool forward = false;
  if (need_j && !series_j && nu_top <= az) {
    const double half_gap = 0.5 * (az - nu_top);
    forward = half_gap * half_gap * half_gap >= az;
    if (forward && y > 0.75) {
      const double s = 1.0 - 0.75 / y;
      forward = nu_top <= std::sqrt(1.0 - s * s) * az;
    }
  }
  const bool miller = need_j && !series_j && !forward;
  const Coefficients c(z, 0.5);

  // (2/(pi z))^{1/2} from z^{1/2} = (q, y/(2q)), q = ((|z| + x)/2)^{1/2}
  // (no cancellation for x >= 0), and 1/z^{1/2} = conj(z^{1/2})/|z|; for the
  // spherical functions (pi/(2z))^{1/2} times it, 1/z = c.r/2.
  complex pre;
  if (spherical) {
    pre = 0.5 * c.r;
  } else {
    const double q = std::sqrt(0.5 * (az + x));
    const double k = std::sqrt(2.0 / pi) / az;
    pre = complex(k * q, -k * (0.5 * y / q));
  }
  double sx, cx;
  ::sincos(x, &sx, &cx);

  // e^{Im z} H1 and e^{-Im z} J at the orders n + 1/2 and n + 3/2, recurred
  // together from n = 0 up to the first member.
  const bool need_hrun = need_h || miller;
  const complex pe = mul(pre, complex(cx, sx));  // e^{y} H1_{-1/2}
  complex ha(pe.imag(), -pe.real());              // e^{y} H1_{1/2} = -i pe
  complex hb = c.step(0, ha, pe);                 // H1_{3/2} = H1_{1/2}/z - H1_{-1/2}
  complex ja, jb;
  complex p0 = 0.0, p1 = 1.0;  // the probe of Miller's start, at orders k - 1, k
  std::int64_t k = top + 1;
  if (forward) {
    // e^{-y} sin z = (sin x p, cos x d/2), e^{-y} cos z = (cos x p, -sin x d/2)
    // with d = 1 - e^{-2y} (no cancellation for small y) and p = 1 - d/2.
    const double d = -std::expm1(-2.0 * y);
    const double p = 1.0 - 0.5 * d;
    const complex sine(sx * p, cx * (0.5 * d)), cosine(cx * p, -sx * (0.5 * d));
    ja = mul(pre, sine);
    jb = c.step(0, ja, mul(pre, cosine));
    if (need_hrun) {
      for (std::int64_t n = 0; n < first; ++n) {
        const complex hn = c.step(n + 1, hb, ha);
        const complex jn = c.step(n + 1, jb, ja);
        ha = hb;
        hb = hn;
        ja = jb;
        jb = jn;
      }
    } else {
      for (std::int64_t n = 0; n < first; ++n) {
        const complex jn = c.step(n + 1, jb, ja);
        ja = jb;
        jb = jn;
      }
    }
  } else if (miller) {
    // H1 up to the first member and the probe that places the start of
    // Miller's recurrence (as in the general run: p_{k+1} = c_k p_k - p_{k-1}
    // from p_top = 0, p_{top+1} = 1 until |p| >= 2^30) are independent
    // recurrences: run side by side, their steps overlap in the pipeline.
    std::int64_t n = 0;
    auto h_step = [&] {
      const complex hn = c.step(n + 1, hb, ha);
      ha = hb;
      hb = hn;
      ++n;
    };
    auto p_step = [&] {
      const complex p2 = mul(c.hi(k), p1) - p0;
      p0 = p1;
      p1 = p2;
      ++k;
    };
    const auto cap = static_cast<std::int64_t>(static_cast<double>(top) + 10.0 * az + 10000.0);
    while (n < first && cabs1(p1) < 0x1p30) {
      h_step();
      p_step();
      if (k > cap) return false;
    }
    while (n < first) h_step();
    while (cabs1(p1) < 0x1p30) {
      p_step();
      if (k > cap) return false;
    }
  } else if (need_hrun) {
    for (std::int64_t n = 0; n < first; ++n) {
      const complex hn = c.step(n + 1, hb, ha);
      ha = hb;
      hb = hn;
    }
  }
  // Beyond the plain double range (orders far above |z|): the general run,
  // with its extended exponents, takes over.
  if (need_hrun && !(cabs1(hb) < 0x1p900)) return false;

  if (miller) {
    // Backward from p_{M+1} = 0, p_M = 1, M = k + 5 (five orders beyond the
    // probe's end), down to p_first; only ratios matter, so a rescaling drops
    // its exponent.
    complex pa = 0.0, pb = 1.0;  // p_{n+1}, p_n
    for (std::int64_t n = k + 5; n > first; --n) {
      const complex below = c.step(n, pb, pa);
      pa = pb;
      pb = below;
      const double mag = cabs1(pb);
      if (mag > 0x1p600) {
        int e;
        std::frexp(mag, &e);
        pa = unscale(pa, -e);
        pb = unscale(pb, -e);
      }
    }
    if (pb == 0.0) pb = 1e-300 * cabs1(pa);
    const complex rho = pa * recip(pb);  // J_{first+1}/J_first
    // J_{nu+1} H1_nu - J_nu H1_{nu+1} = 2i/(pi z) at nu = first + 1/2, with
    // 2/z = c.r, or i/z^2 for the spherical functions; the scalings e^{-y}
    // and e^{y} cancel in the product.
    const complex w = spherical ? complex(0.0, 0.25) * mul(c.r, c.r) : complex(-c.r.imag() / pi, c.r.real() / pi);
    ja = w * recip(mul(rho, ha) - hb);
    jb = mul(rho, ja);
  } else if (series_j) {
    complex a;
    int e;
    series_j2(0.5, first, z, a, nullptr, e);
    if (!store(a, e, j[0])) {
      status = Status::overflow;
      return true;
    }
  }

  if (need_j && !series_j) {
    int e;
    const double m = exp_split(y, e);
    if (!store(m * ja, e, j[0]) || (count == 2 && !store(m * jb, e, j[1]))) {
      status = Status::overflow;
      return true;
    }
  }
  if (need_h) {
    int e;
    const double m = exp_split(-y, e);
    if (!store(m * ha, e, h[0]) || (count == 2 && !store(m * hb, e, h[1]))) {
      status = Status::overflow;
      return true;
    }
  }
  if (real_axis) {
    // J is real on the positive axis; H1 = J + iY there.
    for (std::int64_t i = 0; i < count; ++i) {
      j[i] = complex(j[i].real(), 0.0);
      if (need_h) h[i] = complex(j[i].real(), h[i].imag());
    }
  }
  status = Status::ok;
  return true;
}

}  // namespace cbessel::detail
