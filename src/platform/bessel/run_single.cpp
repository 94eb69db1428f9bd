// H1 and J of one integer order in the common region, by the operations of
// first_quadrant_run (bit-identical values and statuses) without its dispatch:
// the branches that place the parts of a run, the stores and the buffers.
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/recurrence.hpp"
#include "platform/bessel/v2.hpp"

namespace cbessel::detail {
namespace {

// The recurrence coefficients at mu = 0 in vector registers. There mur is a
// zero of the sign of r and mur_lo is +0, so hi(k) = k r and lo(k) = k r_lo bit
// for bit (finite for |z| > 2), and the steps round as Coefficients::step and
// the probe of the Miller run.
struct IntegerSteps {
  v2 r1, r2, l1, l2;  // (Re, Re) and (-Im, Im) of r and r_lo

  explicit IntegerSteps(const Coefficients& c)
      : r1{c.r.real(), c.r.real()},
        r2{-c.r.imag(), c.r.imag()},
        l1{c.r_lo.real(), c.r_lo.real()},
        l2{-c.r_lo.imag(), c.r_lo.imag()} {}

  // c_k x - w, as hi(k) x + (lo(k) x - w); k = (k, k).
  v2 step(v2 k, v2 x, v2 w) const {
    const v2 sx = swap(x);
    return (x * (k * r1) + sx * (k * r2)) + ((x * (k * l1) + sx * (k * l2)) - w);
  }
  // hi(k) x - w (the probe, without the tail).
  v2 probe(v2 k, v2 x, v2 w) const { return (x * (k * r1) + swap(x) * (k * r2)) - w; }
};

inline double cabs1(v2 v) { return max2(std::fabs(v[0]), std::fabs(v[1])); }
inline v2 order(std::int64_t k) {
  const double d = static_cast<double>(k);
  return v2{d, d};
}

// Steps below this order need no overflow guard: the start has modulus below
// 2 and |c_k| = 2k/|z| < k for |z| > 2, so |H1_k 2^-e| < 2 k! < 2^500 there
// (the run's guard never acts: the same values).
constexpr std::int64_t unguarded_steps = 90;

// The Miller probe's cap, the run's test k > n + 10|z| + 10000 (in doubles)
// for integer k.
inline std::int64_t probe_cap(std::int64_t n, double az) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(n) + 10.0 * az + 10000.0));
}

// The backward run's (above, at) rescaled by a power of two (exact) once |at|
// exceeds the limit, the exponent added to *e (null: a scale that cancels).
// Tested every second step: one step grows |at| by at most about |c_k| + 1,
// far from the double range above the limit; and as the scalings are exact,
// where they fall changes no value.
[[gnu::always_inline]] inline void rescale(v2& above, v2& at, double limit, int* e) {
  const double mag = cabs1(at);
  if (mag > limit && std::isfinite(mag)) {
    int k;
    std::frexp(mag, &k);
    const complex a = unscale(as_complex(above), -k), b = unscale(as_complex(at), -k);
    above = as_v2(a);
    at = as_v2(b);
    if (e != nullptr) *e += k;
  }
}

// The forward run of H1 from the polynomial start at orders 0, 1: (a, b) =
// (H1_k, H1_{k+1}) 2^-e after `advance` has been called k times.
struct H1Forward {
  IntegerSteps s;
  v2 a, b, k = {0.0, 0.0};
  int e;

  explicit H1Forward(complex z) : s(Coefficients(z, 0.0)) { start(z); }
  H1Forward(complex z, const IntegerSteps& steps) : s(steps) { start(z); }
  [[gnu::always_inline]] void start(complex z) {
    complex h0, h1;
    int e0;  // a local, so that the object's address never escapes and it stays in registers
    h1_integer_start(z, h0, h1, e0);
    a = as_v2(h0);
    b = as_v2(h1);
    e = e0;
  }
  // One step; the overflow guard of the run only where it can act (`guarded`)
  // (always inlined: a pair of J runs keeps it in registers).
  template <bool guarded = true>
  [[gnu::always_inline]] void advance() {
    k += 1.0;  // exact: the order of the new a
    const v2 next = s.step(k, b, a);
    a = b;
    b = next;
    if (guarded && cabs1(b) > 0x1p500) {
      complex ca = as_complex(a), cb = as_complex(b);
      rebalance(ca, cb, e);
      a = as_v2(ca);
      b = as_v2(cb);
    }
  }
  // The steps from order `from` to order `to`.
  void run(std::int64_t from, std::int64_t to) {
    std::int64_t m = from;
    for (; m < to && m < unguarded_steps; ++m) advance<false>();
    for (; m < to; ++m) advance();
  }
  Status finish(complex& h) const { return store(as_complex(a), e, h) ? Status::ok : Status::overflow; }
};

// Where single_h1_integer serves.
[[gnu::always_inline]] inline bool h1_direct(complex z) {
  // On the positive axis (y = 0) H1 takes its real part from J.
  if (!(z.imag() > 0.0)) return false;
  const double az = modulus(z);
  return az > 2.0 && az < 64.0;
}

}  // namespace

bool single_h1_integer(complex z, std::int64_t n, complex& h, Status& status) {
  if (!h1_direct(z)) return false;
  H1Forward f(z);
  f.run(0, n);
  status = f.finish(h);
  return true;
}

bool single_h1_integer_pair(const complex z[2], const std::int64_t n[2], complex h[2], Status status[2]) {
  if (!h1_direct(z[0]) || !h1_direct(z[1])) return false;
  H1Forward f0(z[0]), f1(z[1]);
  // The two dependent chains side by side, then the longer one alone.
  const std::int64_t both = n[0] < n[1] ? n[0] : n[1];
  std::int64_t m = 0;
  for (; m < both && m < unguarded_steps; ++m) {
    f0.advance<false>();
    f1.advance<false>();
  }
  for (; m < both; ++m) {
    f0.advance();
    f1.advance();
  }
  f0.run(both, n[0]);
  f1.run(both, n[1]);
  status[0] = f0.finish(h[0]);
  status[1] = f1.finish(h[1]);
  return true;
}

namespace {

// J_n forward from orders 0 and 1 (n <= nu_f): J = (H1 + H2)/2 there from the
// polynomial pieces (`table`, |z| < 64) or from Hankel's expansions, by the
// operations of first_quadrant_run; one step at a time for a pair to
// interleave two (members always inlined, so that both stay in registers).
struct JForward {
  IntegerSteps s;
  v2 a = {0.0, 0.0}, b = {0.0, 0.0}, k = {0.0, 0.0};
  int e = 0;
  std::int64_t n, i = 0;
  Status status = Status::ok;
  bool real_axis;

  [[gnu::always_inline]] JForward(complex z, std::int64_t n_, bool table)
      : s(Coefficients(z, 0.0)), n(n_), real_axis(z.imag() == 0.0 && z.real() > 0.0) {
    const double x = z.real(), y = z.imag();
    complex hk[4];
    if (table) {
      hankel_integer_start(z, hk);
    } else {
      status = hankel_expansions(0.0, z, 2, hk, true);
      if (status != Status::ok) {
        n = 0;
        return;
      }
    }
    const complex eix(std::cos(x), std::sin(x));
    // J = (H1 + H2)/2 with H1 = e^{iz} h1, H2 = e^{-iz} h2; factor out e^{y}
    // (mul for the run's operator*, which agrees with it on finite operands).
    const complex p1 = hk[0], p2 = hk[1], q1 = hk[2], q2 = hk[3];
    int e0;  // a local, so that the object's address never escapes
    const double m = exp_split(y, e0);
    e = e0;
    const double damp = std::exp(-2.0 * y);
    a = as_v2(0.5 * m * (mul(p2, std::conj(eix)) + mul(p1, eix) * damp));
    b = as_v2(0.5 * m * (mul(q2, std::conj(eix)) + mul(q1, eix) * damp));
  }
  [[gnu::always_inline]] bool running() const { return i < n; }
  // Up to four steps, then the size test. The run tests after every step;
  // below nu_f a step changes the larger of the two values by a factor under
  // 3, so they stay far inside the double range, and the rescalings are by
  // powers of two, exact: the value stored is the same.
  [[gnu::always_inline]] void advance() {
    const std::int64_t stop = n - i < 4 ? n : i + 4;
    for (; i < stop; ++i) {
      k += 1.0;  // exact: the order i + 1
      const v2 next = s.step(k, b, a);
      a = b;
      b = next;
    }
    const double mag = cabs1(b);
    if (mag > 0x1p500 || (mag < 0x1p-500 && mag != 0.0)) {
      complex ca = as_complex(a), cb = as_complex(b);
      int e1 = e;
      rebalance(ca, cb, e1);
      e = e1;
      a = as_v2(ca);
      b = as_v2(cb);
    }
  }
  [[gnu::always_inline]] Status finish(complex& j) const {
    if (status != Status::ok) return status;
    if (!store(as_complex(a), e, j)) return Status::overflow;
    if (real_axis) j = complex(j.real(), 0.0);  // real on the positive axis
    return Status::ok;
  }
};

[[gnu::noinline]] Status j_forward(complex z, std::int64_t n, bool table, complex& j) {
  JForward f(z, n, table);
  while (f.running()) f.advance();
  return f.finish(j);
}

// The path of single_j_integer, as first_quadrant_run chooses it for a run of
// one order: none (the power series, Hankel's expansion at the order, or the
// general run), J forward from orders 0 and 1 up to nu_f, or Miller's run
// above nu_f below |z| = 64, normalised at `bottom`, the first order above nu_f.
enum class JPath { none, forward, miller };
[[gnu::always_inline]] inline JPath j_path(complex z, std::int64_t n, double& az, std::int64_t& bottom) {
  az = modulus(z);
  const double nu = static_cast<double>(n);
  if (!(az > 2.0) || 0.25 * az * az <= nu + 1.0 || !(az < 4096.0)) return JPath::none;
  // Hankel's expansion at the order itself, unless the polynomial start serves.
  const bool at_order = az >= 25.0 && nu * nu <= 2.0 * az;
  const double nu_f = forward_limit(az, z.imag());
  if (nu_f >= nu && (!at_order || az < 64.0)) return JPath::forward;
  if (at_order || !(az < 64.0)) return JPath::none;
  bottom = nu_f >= 0.0 ? static_cast<std::int64_t>(std::floor(nu_f)) + 1 : 0;
  return JPath::miller;
}

// J_n from the unnormalised backward run: qa, qb at orders b + 1, b (the
// bottom) and q_first at order n (true q = stored q 2^qe below order n), by
// the Wronskian with H1 at orders b and b + 1 (times 2^-hbe).
Status miller_normalise(complex z, std::int64_t n, std::int64_t b, complex qa, complex qb, complex q_first, int qe,
                        complex hb0, complex hb1, int hbe, complex& j) {
  if (qb == 0.0) qb = 1e-300 * detail::cabs1(qa);
  const complex rho = qa / qb;  // J_{b+1} / J_b
  complex prod = 1.0;           // J_n / J_b = prod 2^prod_e
  int prod_e = 0;
  if (n > b) {
    prod = q_first / qb;
    prod_e = -qe;
  }
  // J_{b+1} H1_b - J_b H1_{b+1} = 2i/(pi z)  (10.5.5)
  const complex jm = (complex(0.0, 2.0 / pi) / z) / (rho * hb0 - hb1);
  const complex m = jm * prod;
  if (!store(m, -hbe + prod_e, j)) return Status::overflow;
  if (z.imag() == 0.0 && z.real() > 0.0) j = complex(j.real(), 0.0);  // real on the positive axis
  return Status::ok;
}

// Miller's run of single_j_integer, one step at a time and with the same
// operations in the same order (a pair interleaves two of them; the single
// path keeps its plain loops, which compile to fewer instructions): the probe from
// p_n = 0, p_{n+1} = 1 to |p_M| >= 2^30 (see first_quadrant_run), then
// backward from p_{M+5+1} = 0, p_{M+5} = 1 down to the bottom b, unnormalised,
// with a common power-of-two rescaling; normalised by the Wronskian against H1
// at orders b and b + 1, run forward from the polynomial start.
struct JMiller {
  complex z;
  std::int64_t n, bottom;
  Coefficients c;
  IntegerSteps s;
  H1Forward h;
  v2 p0 = {0.0, 0.0}, p1 = {1.0, 0.0};  // the probe; later (above, at) of the backward run
  std::int64_t k;                        // the order of the next step
  v2 kv;                                 // (k, k)
  std::int64_t k_cap;                    // the probe's cap
  double limit = 0.0;
  int qe = 0;          // true q = stored q 2^qe below order n
  complex q_first;     // p_n

  JMiller(complex z_, std::int64_t n_, std::int64_t bottom_, double az)
      : z(z_), n(n_), bottom(bottom_), c(z_, 0.0), s(c), h(z_, s), k(n_ + 1), kv(order(n_ + 1)),
        k_cap(probe_cap(n_, az)) {}
  // (always inlined: the pair keeps both runs in registers)
  [[gnu::always_inline]] bool probing() const { return cabs1(p1) < 0x1p30; }
  // One probe step; false at the cap.
  [[gnu::always_inline]] bool probe() {
    const v2 p2 = s.probe(kv, p1, p0);
    p0 = p1;
    p1 = p2;
    kv += 1.0;
    return ++k <= k_cap;
  }
  // After the probe: the backward run from order M = k + 5.
  void start_backward() {
    k += 5;
    kv = order(k);
    limit = detail::cabs1(c.hi(k)) > 0x1p300 ? 1.0 : 0x1p600;
    p0 = v2{0.0, 0.0};
    p1 = v2{1.0, 0.0};
  }
  [[gnu::always_inline]] bool running() const { return k > bottom; }
  // Two steps (one at the end of a phase: down to n, then to the bottom),
  // then the size test, as single_j_integer.
  [[gnu::always_inline]] void backward() {
    const bool first_phase = k > n;
    const std::int64_t end = first_phase ? n : bottom;
    one_step();
    if (k > end) one_step();
    rescale(p0, p1, limit, first_phase ? nullptr : &qe);
    if (k == n) q_first = as_complex(p1);
  }
  [[gnu::always_inline]] void one_step() {
    const v2 below = s.step(kv, p1, p0);
    p0 = p1;
    p1 = below;
    kv -= 1.0;
    --k;
  }
  Status finish(complex& j) const {
    return miller_normalise(z, n, bottom, as_complex(p0), as_complex(p1), q_first, qe, as_complex(h.a),
                            as_complex(h.b), h.e, j);
  }
};

}  // namespace

bool single_j_integer(complex z, std::int64_t n, complex& j, Status& status) {
  double az;
  std::int64_t bottom = 0;  // of the Miller run, where it is normalised
  switch (j_path(z, n, az, bottom)) {
    case JPath::none: return false;
    case JPath::forward: status = j_forward(z, n, az < 64.0, j); return true;
    case JPath::miller: break;
  }
  const Coefficients c(z, 0.0);
  const IntegerSteps s(c);
  // H1 at orders b, b + 1, for the Wronskian at the bottom of the Miller run.
  H1Forward h(z, s);
  for (std::int64_t m = 0; m < bottom; ++m) h.advance();
  // The probe from p_n = 0, p_{n+1} = 1 to |p_M| >= 2^30 (see first_quadrant_run).
  std::int64_t m_start;
  {
    v2 p0 = {0.0, 0.0}, p1 = {1.0, 0.0};
    std::int64_t k = n + 1;
    v2 kv = order(k);
    const std::int64_t k_cap = probe_cap(n, az);
    while (cabs1(p1) < 0x1p30) {
      const v2 p2 = s.probe(kv, p1, p0);
      p0 = p1;
      p1 = p2;
      kv += 1.0;
      if (++k > k_cap) {
        status = Status::no_convergence;
        return true;
      }
    }
    m_start = k + 5;
  }
  // Backward from p_{M+1} = 0, p_M = 1 down to the bottom, unnormalised, with
  // a common power-of-two rescaling; q_first = p_n.
  const double limit = cabs1(c.hi(m_start)) > 0x1p300 ? 1.0 : 0x1p600;
  v2 above = {0.0, 0.0}, at = {1.0, 0.0};
  v2 kv = order(m_start);
  auto step = [&] {
    const v2 below = s.step(kv, at, above);
    above = at;
    at = below;
    kv -= 1.0;
  };
  std::int64_t k = m_start;
  for (; k - n >= 2; k -= 2) {
    step();
    step();
    rescale(above, at, limit, nullptr);
  }
  if (k > n) {
    step();
    rescale(above, at, limit, nullptr);
  }
  const complex q_first = as_complex(at);
  int qe = 0;  // true q = stored q 2^qe
  for (k = n; k - bottom >= 2; k -= 2) {
    step();
    step();
    rescale(above, at, limit, &qe);
  }
  if (k > bottom) {
    step();
    rescale(above, at, limit, &qe);
  }
  status = miller_normalise(z, n, bottom, as_complex(above), as_complex(at), q_first, qe, as_complex(h.a),
                            as_complex(h.b), h.e, j);
  return true;
}

int single_j_path(complex z, std::int64_t n) {
  double az;
  std::int64_t bottom;
  return static_cast<int>(j_path(z, n, az, bottom));
}

bool single_j_integer_pair(const complex z[2], const std::int64_t n[2], complex j[2], Status status[2]) {
  double az[2];
  std::int64_t bottom[2] = {0, 0};
  const JPath path = j_path(z[0], n[0], az[0], bottom[0]);
  if (path == JPath::none || j_path(z[1], n[1], az[1], bottom[1]) != path) return false;
  if (path == JPath::forward) {
    JForward f0(z[0], n[0], az[0] < 64.0), f1(z[1], n[1], az[1] < 64.0);
    while (f0.running() && f1.running()) {
      f0.advance();
      f1.advance();
    }
    while (f0.running()) f0.advance();
    while (f1.running()) f1.advance();
    status[0] = f0.finish(j[0]);
    status[1] = f1.finish(j[1]);
    return true;
  }
  JMiller r0(z[0], n[0], bottom[0], az[0]), r1(z[1], n[1], bottom[1], az[1]);
  // Each phase's dependent chains side by side, then the longer one alone.
  bool a = r0.probing(), b = r1.probing();
  while (a && b) {
    if (!r0.probe() || !r1.probe()) return false;
    a = r0.probing();
    b = r1.probing();
  }
  for (; a; a = r0.probing())
    if (!r0.probe()) return false;
  for (; b; b = r1.probing())
    if (!r1.probe()) return false;
  r0.start_backward();
  r1.start_backward();
  // H1 of each up to its bottom; then the backward runs.
  const std::int64_t both_h = bottom[0] < bottom[1] ? bottom[0] : bottom[1];
  for (std::int64_t m = 0; m < both_h; ++m) {
    r0.h.advance();
    r1.h.advance();
  }
  for (std::int64_t m = both_h; m < bottom[0]; ++m) r0.h.advance();
  for (std::int64_t m = both_h; m < bottom[1]; ++m) r1.h.advance();
  while (r0.running() && r1.running()) {
    r0.backward();
    r1.backward();
  }
  while (r0.running()) r0.backward();
  while (r1.running()) r1.backward();
  status[0] = r0.finish(j[0]);
  status[1] = r1.finish(j[1]);
  return true;
}

}  // namespace cbessel::detail
