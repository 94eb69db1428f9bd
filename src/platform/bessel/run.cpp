// J and H1 over a run of consecutive orders mu + n (0 <= mu < 1) in the
// closed first quadrant. Y = i(J - H1), H2 = 2J - H1 (10.4.3), the other
// quadrants and the negative orders are derived from these by the caller.
//
// Region map:
// - H1 at mu and mu + 1: closed form for mu = 1/2 (10.16.2); Temme's series
//   of Y with the power series of J for |z| <= 2; at integer orders fitted
//   polynomials of e^zeta K_0, e^zeta K_1 at zeta = -iz (10.27.8) for
//   2 < |z| < 64; else Hankel's expansion for |z| >= 25 and Temme's method
//   for K in between.
//   Then forward recurrence (10.6.1): H1 is recessive in z and dominant in
//   the order, so this is stable in the whole closed upper half-plane.
// - J, a single order: Hankel's expansion at that order when |z| >= 25 and
//   nu^2 <= 2|z| (at integer orders below |z| = 64 only above nu_f); the
//   power series (10.2.2) when |z|^2/4 <= nu + 1. H1 alone takes that
//   expansion too, except at integer orders below |z| = 64, where the
//   polynomial start and at most 11 forward steps cost less.
// - J otherwise (J is minimal in the order for every z): forward from
//   Hankel's expansion (at integer orders below |z| = 64: from H1 and H2 of
//   the polynomial pieces) over the orders well below the turning point, and
//   Miller's backward recurrence above them, normalised by the Wronskian
//   with H1 (10.5.5) or, for |z| <= 2, by the power series at mu.
// Values are carried as a mantissa with a binary exponent, so that neither
// e^{|Im z|} nor the growth in the order overflows before the values are
// stored.
#include <algorithm>
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/recurrence.hpp"

namespace cbessel::detail {

Status first_quadrant_run(complex z, double mu, std::int64_t first, std::int64_t count,
                          bool need_j, bool need_h, complex* j, complex* h) {
  const double x = z.real(), y = z.imag();
  // On the positive axis H1 takes its real part from J (below).
  if (need_h && y == 0.0 && x > 0.0) need_j = true;
  if (!need_j) j = nullptr;
  if (!need_h) h = nullptr;
  const double az = modulus(z);
  const std::int64_t top = first + count - 1;
  const double nu_top = mu + static_cast<double>(top);
  const bool small = az <= 2.0;
  const bool real_axis = y == 0.0;
  if (mu == 0.5 && !small && count <= 2) {
    Status st;
    if (half_integer_run(z, first, count, need_j, need_h, j, h, st)) return st;
  }

  // At integer orders below |z| = 64, H1 alone and J up to nu_f run forward
  // from the polynomial start (below).
  if (count == 1 && az >= 25.0 && nu_top * nu_top <= 2.0 * az &&
      !(mu == 0.0 && az < 64.0 && (j == nullptr || forward_limit(az, y) >= nu_top))) {
    // One order far out: Hankel's expansion at that order. J = (H1 + H2)/2
    // with H1 = e^{iz} h1, H2 = e^{-iz} h2.
    complex hv[4];
    const Status st = hankel_expansions(nu_top, z, 1, hv, j != nullptr);
    if (st != Status::ok) return st;
    double sx, cx;
    ::sincos(x, &sx, &cx);
    const complex eix(cx, sx);
    if (h != nullptr) {
      int e;
      const double m = exp_split(-y, e);
      if (!store(hv[0] * eix * m, e, h[0])) return Status::overflow;
    }
    if (j != nullptr) {
      int e;
      const double m = exp_split(y, e);
      const complex v = 0.5 * m * (hv[1] * std::conj(eix) + hv[0] * eix * std::exp(-2.0 * y));
      if (!store(v, e, j[0])) return Status::overflow;
      if (real_axis && x > 0.0) {
        j[0] = complex(j[0].real(), 0.0);
        if (h != nullptr) h[0] = complex(j[0].real(), h[0].imag());
      }
    }
    return Status::ok;
  }

  // J recurs forward from Hankel's expansion (|z| >= 25) over the orders
  // below nu_f, and backward from above the run down to the first order
  // above nu_f, where it is normalised by the Wronskian with H1. A backward
  // run through the oscillatory range would cross about |z| neutral steps and
  // gather their rounding errors; the forward run of the minimal solution
  // gathers them only by the factor exp(2[Im z - Im phi(nu, z)]),
  // phi = (z^2 - nu^2)^{1/2} - nu arccos(nu/z) (the phase of DLMF 10.20), in
  // the first quadrant at most exp(2 Im z (1 - (1 - t^2)^{1/2})), t = nu/|z|.
  // nu_f keeps that below e^{1.5} and stays 2|z|^{1/3} below the turning
  // point nu = |z|. Without J there is nothing to place.
  std::int64_t n_f = -1;  // J forward for n <= n_f
  // At half-integer orders the expansions terminate (closed forms, 10.16.1),
  // so the forward run starts from exact values at any |z| above the series
  // region.
  const bool half = mu == 0.5;
  // At integer orders below |z| = 64 (`table`) the forward run starts from
  // J_0, J_1 = (H1 + H2)/2 of the polynomial pieces (hankel_integer_start), at
  // any |z| above the series region.
  const bool table = mu == 0.0 && !small && az < 64.0;
  if (j != nullptr && (az >= 25.0 || (half && !small) || table)) {
    const double nu_f = forward_limit(az, y);
    if (nu_f >= mu) n_f = static_cast<std::int64_t>(min2(std::floor(nu_f - mu), double(top)));
  }
  // A single J with |z|^2/4 <= nu + 1 comes from the power series.
  const bool series_j = count == 1 && (small || 0.25 * az * az <= nu_top + 1.0);
  const bool j_forward = j != nullptr && !series_j && n_f >= first;
  const bool j_backward = j != nullptr && !series_j && n_f < top;
  const std::int64_t bottom = n_f + 1;  // of the backward part
  // A single J of integer order is normalised by the Wronskian too: the H1
  // start there is a polynomial, and the backward run needs |p_M| >= 2^30
  // where a normalising sum would need 2^53.
  const bool need_h_start = h != nullptr || (j_backward && !small);
  // The recurrence coefficients (one extended-precision division) only where
  // a recurrence runs.
  const Coefficients c = (h != nullptr || j_forward || j_backward) ? Coefficients(z, mu)
                                                                   : Coefficients();

  // Hankel's expansions (or the polynomial pieces) at mu and mu + 1, shared
  // by the H1 start and the forward J recurrence.
  complex hk[4];
  // At integer orders below |z| = 64 the H1 start is a polynomial
  // (h1_integer_start), cheaper than the two expansions unless J needs them.
  const bool polynomial_start = mu == 0.0 && az < 64.0 && !j_forward;
  const bool use_hk = (az >= 25.0 && need_h_start && !half && !polynomial_start) || j_forward;
  if (use_hk) {
    if (table) {  // then j_forward
      hankel_integer_start(z, hk);
    } else {
      const Status st = hankel_expansions(mu, z, 2, hk, j_forward);
      if (st != Status::ok) return st;
    }
  }

  // e^{ix}, shared by the scalings of the H1 start and of the forward J run
  // (the polynomial start forms its own).
  const bool need_eix = (need_h_start && !(small && mu != 0.5) && !(mu == 0.0 && !use_hk)) || j_forward;
  const complex eix = need_eix ? complex(std::cos(x), std::sin(x)) : complex();
  complex h0 = 0.0, h1 = 0.0;
  int he = 0;
  if (need_h_start) {
    const Status st = start_h1(z, mu, small, use_hk ? hk : nullptr, eix, h0, h1, he);
    if (st != Status::ok) return st;
  }

  // H1 forward over the run, and to the bottom of the backward J part.
  complex hb0 = h0, hb1 = h1;  // H1 at bottom, bottom + 1 (exponent hbe)
  int hbe = he;
  const std::int64_t h_end = h != nullptr ? std::max(top, bottom) : (j_backward && !small ? bottom : -1);
  {
    complex a = h0, b = h1;
    int e = he;
    for (std::int64_t n = 0; n <= h_end; ++n) {
      if (n == bottom) {
        hb0 = a;
        hb1 = b;
        hbe = e;
      }
      if (h != nullptr && n >= first && n <= top && !store(a, e, h[n - first]))
        return Status::overflow;
      if (n == h_end) break;
      const complex next = c.step(n + 1, b, a);
      a = b;
      b = next;
      if (cabs1(b) > 0x1p500) rebalance(a, b, e);
    }
  }

  if (j != nullptr) {
    if (series_j) {
      // A single order with |z|^2/4 <= nu + 1: the power series itself. Its
      // terms then decrease from the first, with ratios at most 1, so the sum
      // of their moduli stays below e.
      complex a;
      int e;
      series_j2(mu, first, z, a, nullptr, e);
      if (!store(a, e, j[0])) return Status::overflow;
    }
    if (j_forward) {
      // J = (H1 + H2)/2 with H1 = e^{iz} h1, H2 = e^{-iz} h2; factor out e^{y}.
      const complex p1 = hk[0], p2 = hk[1], q1 = hk[2], q2 = hk[3];
      int e;
      const double m = exp_split(y, e);
      const double damp = std::exp(-2.0 * y);
      complex a = 0.5 * m * (p2 * std::conj(eix) + p1 * eix * damp);
      complex b = 0.5 * m * (q2 * std::conj(eix) + q1 * eix * damp);
      const std::int64_t last = std::min(n_f, top);
      for (std::int64_t n = 0; n <= last; ++n) {
        if (n >= first && !store(a, e, j[n - first])) return Status::overflow;
        if (n == last) break;
        const complex next = c.step(n + 1, b, a);
        a = b;
        b = next;
        if (cabs1(b) > 0x1p500 || (cabs1(b) < 0x1p-500 && cabs1(b) != 0.0)) rebalance(a, b, e);
      }
    }
    if (j_backward) {
      // Members first2 .. top come from the backward part.
      const std::int64_t first2 = std::max(first, bottom);
      // Start of the backward recurrence: the probe p_{k+1} = c_k p_k - p_{k-1}
      // from p_top = 0, p_{top+1} = 1 grows like the dominant solution
      // normalised at the top. Ratios started at M = 0 are off at the top by
      // about 1/|p_M|^2 (Miller's algorithm, DLMF 3.6(iii)); |p_M| >= 2^30
      // leaves a margin of 2^8 below the rounding error.
      std::int64_t m_start;
      {
        complex p0 = 0.0, p1 = 1.0;
        std::int64_t k = top + 1;
        const double cap = static_cast<double>(top) + 10.0 * az + 10000.0;
        while (cabs1(p1) < 0x1p30) {
          const complex p2 = mul(c.hi(k), p1) - p0;
          p0 = p1;
          p1 = p2;
          ++k;
          if (static_cast<double>(k) > cap) return Status::no_convergence;
        }
        m_start = k + 5;
      }
      // Backward recurrence from p_{M+1} = 0, p_M = 1 (Miller's algorithm).
      // Where nothing is stored (above `top`, and from first2 down to the
      // bottom) it runs unnormalised, with multiplications only and a common
      // power-of-two rescaling; over the stored members (first2, top] it runs
      // on the ratios rho_n = J_{mu+n}/J_{mu+n-1} = 1/(c_n - rho_{n+1}), kept
      // in the output slots. The bottom gives rho_{bottom+1} (for the
      // Wronskian) and prod = J_first2 / J_bottom (extended range).
      complex rho;
      complex prod = 1.0;  // prod 2^prod_e
      int prod_e = 0;
      if (c.infinite) {
        // Subnormal z: every ratio is zero.
        for (std::int64_t n = first2 + 1; n <= top; ++n) j[n - first] = 0.0;
        rho = 0.0;
        if (first2 > bottom) prod = 0.0;
      } else {
        auto step = [&](std::int64_t n, complex& above, complex& at) {
          // (p_{n+1}, p_n) -> (p_n, p_{n-1}), p_{n-1} = c_n p_n - p_{n+1}
          const complex below = c.step(n, at, above);
          above = at;
          at = below;
        };
        // One step grows p by at most about |c_M| + 1: rescale above 2^600,
        // or above 1 when |c_M| itself is huge (tiny |z|).
        const double limit = cabs1(c.hi(m_start)) > 0x1p300 ? 1.0 : 0x1p600;
        auto rescale = [limit](complex& above, complex& at, int& exponent) {
          const double mag = cabs1(at);
          if (mag > limit && std::isfinite(mag)) {
            int k;
            std::frexp(mag, &k);
            above = unscale(above, -k);
            at = unscale(at, -k);
            exponent += k;
          }
        };
        complex pa = 0.0, pb = 1.0;  // p_{n+1}, p_n
        int pe = 0;
        for (std::int64_t n = m_start; n > top; --n) {
          step(n, pa, pb);
          rescale(pa, pb, pe);
        }
        // Now pa = p_{top+1}, pb = p_top.
        complex qa, qb;
        if (first2 == top) {
          qa = pa;
          qb = pb;
        } else {
          if (pb == 0.0) pb = 1e-300 * cabs1(pa);
          complex r = pa / pb;  // rho_{top+1}
          for (std::int64_t n = top; n > first2; --n) {
            complex den = (c.hi(n) - r) + c.lo(n);
            if (den == 0.0) den = 1e-300;
            r = recip(den);
            j[n - first] = r;
          }
          qa = r;  // q_{first2+1} = rho_{first2+1} q_first2
          qb = 1.0;
        }
        const complex q_first = qb;
        int qe = 0;  // true q = stored q 2^qe
        for (std::int64_t n = first2; n > bottom; --n) {
          step(n, qa, qb);
          rescale(qa, qb, qe);
        }
        if (qb == 0.0) qb = 1e-300 * cabs1(qa);
        rho = qa / qb;
        if (first2 > bottom) {
          prod = q_first / qb;
          prod_e = -qe;
        }
      }
      // rho = J_{bottom+1} / J_bottom.
      complex jm;
      int je;
      if (small) {  // bottom = 0
        series_j2(mu, 0, z, jm, nullptr, je);
      } else {
        // J_{nu+1} H1_nu - J_nu H1_{nu+1} = 2i/(pi z)  (10.5.5) at nu = mu + bottom
        jm = (complex(0.0, 2.0 / pi) / z) / (rho * hb0 - hb1);
        je = -hbe;
      }
      complex m = jm * prod;
      int e = je + prod_e;
      for (std::int64_t n = first2; n <= top; ++n) {
        if (n > first2) {
          m = mul(m, j[n - first]);
          const double mag = cabs1(m);
          if (mag != 0.0 && (mag < 0x1p-500 || mag > 0x1p500)) {
            int k;
            std::frexp(mag, &k);
            m = unscale(m, -k);
            e += k;
          }
        }
        if (!store(m, e, j[n - first])) return Status::overflow;
      }
    }
    if (real_axis && x > 0.0) {
      // J is real on the positive axis; there H1 = J + iY with Y taken from
      // the imaginary part of the forward recurrence (the real part of that
      // recurrence is J recurred forward, which is unstable above the turning
      // point).
      for (std::int64_t k = 0; k < count; ++k) {
        j[k] = complex(j[k].real(), 0.0);
        if (h != nullptr) h[k] = complex(j[k].real(), h[k].imag());
      }
    }
  }
  return Status::ok;
}

}  // namespace cbessel::detail
