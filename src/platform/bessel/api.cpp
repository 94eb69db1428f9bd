// Entry points: argument checks, the reductions to the closed first quadrant
// and the reflections to negative orders.
#include <cmath>
#include <vector>

#include "platform/bessel/detail.hpp"

namespace cbessel {

const char* message(Status status) {
  switch (status) {
    case Status::ok: return "";
    case Status::invalid_input: return "invalid input: check z and nu constraints";
    case Status::overflow: return "overflow: result magnitude exceeds representable range";
    case Status::precision_loss: return "total precision loss: no significant digits remain";
    case Status::no_convergence:
      return "convergence failure: algorithm did not meet termination criteria";
  }
  return "";
}

namespace {

using detail::expipi;
using detail::sincospi;

constexpr complex I{0.0, 1.0};

// Orders and arguments beyond these limits have no significant digits left
// (the spacing of doubles reaches 1 near 2^52) or lie beyond the range the
// recurrences over the order are meant for.
constexpr double argument_limit = 0x1p52;
constexpr double order_limit = 1e5;

// Scratch space: on the stack for short runs, on the heap otherwise.
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    if (n > sizeof(local_.v) / sizeof(local_.v[0])) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = local_.v;
    }
  }
  complex* data() { return data_; }

 private:
  union Local {  // left uninitialised: every slot used is written first
    Local() {}
    complex v[32];
  } local_;
  std::vector<complex> heap_;
  complex* data_;
};

bool finite(complex v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// Requested outputs of a run (null when not wanted).
struct Outputs {
  complex* j = nullptr;
  complex* y = nullptr;
  complex* h1 = nullptr;
  complex* h2 = nullptr;
};

// J, Y, H1, H2 of orders mu + n, n = first .. first + count - 1 (0 <= mu < 1),
// at any z != 0 with Im z >= +0. work holds 2 count slots.
Status positive_run(complex z, double mu, std::int64_t first, std::int64_t count, Outputs out,
                    complex* work) {
  // Lower half-plane: conj C(z) = C(conj z) for J, Y and conj H1(z) = H2(conj z)
  // (10.11.9). An imaginary part of -0 has been turned into +0 before.
  const bool lower = z.imag() < 0.0;
  if (lower) {
    z = std::conj(z);
    std::swap(out.h1, out.h2);
  }
  // Left half-plane: z = conj(u) e^{i pi} with u = -conj(z) in the first
  // quadrant (10.11.1, 10.11.2, 10.11.4, 10.11.5 with m = 1).
  const bool left = z.real() < 0.0;
  const complex u = left ? -std::conj(z) : z;
  const bool need_j = out.j || out.y || out.h2;
  const bool need_h = out.y || out.h1 || out.h2;
  complex* ju = work;
  complex* hu = work + count;
  const Status st = detail::first_quadrant_run(u, mu, first, count, need_j, need_h, ju, hu);
  if (st != Status::ok) return st;

  double s_mu = 0.0, c_mu = 1.0;
  if (left) sincospi(mu, s_mu, c_mu);
  for (std::int64_t k = 0; k < count; ++k) {
    const complex jv = need_j ? ju[k] : complex();
    const complex hv = need_h ? hu[k] : complex();
    complex vj = jv, vy, vh1 = hv, vh2;
    if (out.y) vy = I * (jv - hv);       // Y = i(J - H1)   (10.4.3)
    if (out.h2) vh2 = 2.0 * jv - hv;     // H2 = 2J - H1
    if (left) {
      // e^{i nu pi} and cos(nu pi) for nu = mu + first + k, exact at quarter points.
      const double sign = ((first + k) & 1) ? -1.0 : 1.0;
      const complex e(sign * c_mu, sign * s_mu);
      const double cosv = sign * c_mu;
      if (out.j) vj = e * std::conj(jv);
      if (out.y) {
        vy = std::conj(e) * std::conj(vy);
        if (cosv != 0.0) vy += complex(0.0, 2.0 * cosv) * std::conj(jv);
      }
      if (out.h1) vh1 = -std::conj(e) * std::conj(hv);
      if (out.h2) {
        vh2 = e * std::conj(vh2);
        if (cosv != 0.0) vh2 += (2.0 * cosv) * std::conj(hv);
      }
    }
    if (lower) {
      vj = std::conj(vj);
      vy = std::conj(vy);
      vh1 = std::conj(vh1);
      vh2 = std::conj(vh2);
    }
    if (out.j) {
      if (!finite(vj)) return Status::overflow;
      out.j[k] = vj;
    }
    if (out.y) {
      if (!finite(vy)) return Status::overflow;
      out.y[k] = vy;
    }
    if (out.h1) {
      if (!finite(vh1)) return Status::overflow;
      out.h1[k] = vh1;
    }
    if (out.h2) {
      if (!finite(vh2)) return Status::overflow;
      out.h2[k] = vh2;
    }
  }
  return Status::ok;
}

bool is_integer(double v) { return std::trunc(v) == v; }

// z = 0: J_0(0) = 1, J_nu(0) = 0 for nu > 0 and negative integers (10.4.1,
// 10.7.3); every other value is infinite or undefined there.
Status at_zero(Kind kind, double nu, std::size_t count, complex* out) {
  if (kind != Kind::J) return Status::invalid_input;
  for (std::size_t k = 0; k < count; ++k) {
    const double v = nu + static_cast<double>(k);
    if (v < 0.0 && !is_integer(nu)) return Status::invalid_input;
    out[k] = v == 0.0 ? complex(1.0) : complex(0.0);
  }
  return Status::ok;
}

// Runs with an order beyond order_limit. Only what a bound decides is
// answered: |J_a(z)| <= |z/2|^a e^{|Im z|} / Gamma(a+1) (DLMF 10.14.4); when
// this lies far below the double range at the smallest |order| a of the run,
// every J member is zero and, by the Wronskian J_{a+1} Y_a - J_a Y_{a+1} =
// 2/(pi z) (10.5.4), the second-kind and Hankel members are beyond the double
// range. Anything else is the loss of precision.
Status beyond_order_limit(Kind kind, double nu, complex z, std::size_t count, complex* out) {
  const double last = nu + static_cast<double>(count - 1);
  if (nu < 0.0 && last > 0.0) return Status::precision_loss;  // the run crosses zero
  const double a = nu >= 0.0 ? nu : -last;
  int sign;
  const double bound = a * std::log(0.5 * std::abs(z)) + std::fabs(z.imag()) - ::lgamma_r(a + 1.0, &sign);
  if (!(bound < -800.0)) return Status::precision_loss;
  for (std::size_t k = 0; k < count; ++k) {
    const double v = nu + static_cast<double>(k);
    const double s = v < 0.0 ? std::fabs(std::remainder(v, 1.0)) : 0.0;  // distance to an integer
    switch (kind) {
      case Kind::J:  // J_{-a} = cos(a pi) J_a - sin(a pi) Y_a: Y_a enters unless a is an integer
        if (v < 0.0 && s != 0.0) return Status::overflow;
        break;
      case Kind::Y:  // Y_{-a} = sin(a pi) J_a + cos(a pi) Y_a: Y_a drops out at half-integers
        if (v >= 0.0 || s != 0.5) return Status::overflow;
        break;
      default:
        return Status::overflow;
    }
    out[k] = 0.0;
  }
  return Status::ok;
}

Outputs one(Kind kind, complex* dst) {
  Outputs o;
  switch (kind) {
    case Kind::J: o.j = dst; break;
    case Kind::Y: o.y = dst; break;
    case Kind::H1: o.h1 = dst; break;
    case Kind::H2: o.h2 = dst; break;
  }
  return o;
}

// A single J_nu, nu >= 0, where the first quadrant run would take the power
// series (|u| <= 2 or |u|^2/4 <= nu + 1, and not Hankel's expansion), by the
// same operations as positive_run and first_quadrant_run without their
// dispatch. z is finite and non-zero with an imaginary part of +0 on the axis.
// False when the series does not apply.
bool single_j_series(double nu, complex z, complex& out, Status& status) {
  const bool lower = z.imag() < 0.0;
  if (lower) z = std::conj(z);
  const bool left = z.real() < 0.0;
  const complex u = left ? -std::conj(z) : z;
  const double az = detail::modulus(u);
  if (az >= 25.0 && nu * nu <= 2.0 * az) return false;
  if (!(az <= 2.0 || 0.25 * az * az <= nu + 1.0)) return false;
  const double fl = std::floor(nu);
  const double mu = nu - fl;
  const auto first = static_cast<std::int64_t>(fl);
  complex a;
  int e;
  detail::series_j2(mu, first, u, a, nullptr, e);
  complex v = detail::unscale(a, e);
  if (u.imag() == 0.0 && u.real() > 0.0) v = complex(v.real(), 0.0);  // real on the positive axis
  if (left) {  // J_nu(-conj u) = e^{i nu pi} conj J_nu(u)  (10.11.1)
    double s_mu, c_mu;
    sincospi(mu, s_mu, c_mu);
    const double sign = (first & 1) ? -1.0 : 1.0;
    v = complex(sign * c_mu, sign * s_mu) * std::conj(v);
  }
  if (lower) v = std::conj(v);
  status = finite(v) ? Status::ok : Status::overflow;
  if (status == Status::ok) out = v;
  return true;
}

// J_n(-conj u) = e^{i n pi} conj J_n(u) (j) or H1_n(-conj u) = -e^{-i n pi}
// conj H1_n(u) (10.11.1, 10.11.5) from v, the value at u; the operations of
// positive_run at mu = 0.
complex reflect_left(bool j, std::int64_t n, complex v) {
  const double sign = (n & 1) ? -1.0 : 1.0;
  const complex e(sign * 1.0, sign * 0.0);
  return j ? e * std::conj(v) : -std::conj(e) * std::conj(v);
}

// A single J_n(z), H1_n(z) (Im z >= 0) or H2_n(z) (Im z < 0) of integer order
// n >= 0 where the first quadrant run would take the direct paths of
// single_j_integer and single_h1_integer, with the reflections of
// positive_run. False when those paths do not apply (also for non-finite z);
// an imaginary part of -0 has been turned into +0 before.
bool single_integer(Kind kind, double nu, complex z, complex& out, Status& status) {
  const bool lower = z.imag() < 0.0;
  if (kind != Kind::J && lower != (kind == Kind::H2)) return false;  // else J enters (H2 = 2J - H1)
  if (lower) z = std::conj(z);
  const bool left = z.real() < 0.0;
  const complex u = left ? -std::conj(z) : z;
  const auto n = static_cast<std::int64_t>(nu);
  complex v;
  const bool direct = kind == Kind::J ? detail::single_j_integer(u, n, v, status)
                                      : detail::single_h1_integer(u, n, v, status);
  if (!direct) return false;
  if (status != Status::ok) return true;
  if (left) v = reflect_left(kind == Kind::J, n, v);
  if (lower) v = std::conj(v);
  status = finite(v) ? Status::ok : Status::overflow;
  if (status == Status::ok) out = v;
  return true;
}

}  // namespace

Status sequence(Kind kind, double nu, complex z, std::size_t count, complex* out) {
  if (count == 0 || out == nullptr) return Status::invalid_input;
  if (!std::isfinite(nu) || !finite(z)) return Status::invalid_input;
  if (static_cast<int>(kind) > 3) return Status::invalid_input;
  if (z.imag() == 0.0) z = complex(z.real(), 0.0);  // -0 behaves as +0
  const double last = nu + static_cast<double>(count - 1);
  if (detail::cabs1(z) >= 0.5 * argument_limit && std::abs(z) >= argument_limit)
    return Status::precision_loss;
  if (z == 0.0) return at_zero(kind, nu, count, out);
  if (std::fabs(nu) > order_limit || std::fabs(last) > order_limit)
    return beyond_order_limit(kind, nu, z, count, out);
  if (kind == Kind::J && count == 1 && nu >= 0.0) {
    Status st;
    if (single_j_series(nu, z, *out, st)) return st;
  }

  const auto n = static_cast<std::int64_t>(count);
  std::int64_t negatives = 0;  // members of negative order
  if (nu < 0.0) negatives = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::ceil(-nu)));

  if (negatives > 0) {
    // Orders -a, a = A - k, k < negatives: a run of positive orders with
    // fractional part mu' = A - floor(A), mapped back by
    //   J_{-a} = cos(a pi) J_a - sin(a pi) Y_a,  Y_{-a} = sin(a pi) J_a + cos(a pi) Y_a
    // (10.2.3) and H1_{-a} = e^{i a pi} H1_a, H2_{-a} = e^{-i a pi} H2_a (10.4.6).
    const double a_top = -nu;
    const double fl = std::floor(a_top);
    const double mup = a_top - fl;
    const auto n_hi = static_cast<std::int64_t>(fl);
    const std::int64_t n_lo = n_hi - (negatives - 1);
    double s_mu, c_mu;
    sincospi(mup, s_mu, c_mu);
    const bool cyl = kind == Kind::J || kind == Kind::Y;
    Scratch scratch(static_cast<std::size_t>(4 * negatives));
    complex* work = scratch.data();
    complex* vj = work + 2 * negatives;
    complex* vy = work + 3 * negatives;
    Outputs o;
    if (cyl) {
      // Only the members with non-zero factors are asked for, so that an
      // overflowing Y_a never spoils an integer order's J.
      const bool want_j = kind == Kind::J ? c_mu != 0.0 : s_mu != 0.0;
      const bool want_y = kind == Kind::J ? s_mu != 0.0 : c_mu != 0.0;
      if (want_j) o.j = vj;
      if (want_y) o.y = vy;
    } else {
      o = one(kind, vj);
    }
    const Status st = positive_run(z, mup, n_lo, negatives, o, work);
    if (st != Status::ok) return st;
    for (std::int64_t k = 0; k < negatives; ++k) {
      const std::int64_t i = negatives - 1 - k;  // run index of order a = A - k
      const double sign = ((n_lo + i) & 1) ? -1.0 : 1.0;
      const double s = sign * s_mu, c = sign * c_mu;
      complex v;
      switch (kind) {
        case Kind::J:
          v = 0.0;
          if (c != 0.0) v += c * vj[i];
          if (s != 0.0) v -= s * vy[i];
          break;
        case Kind::Y:
          v = 0.0;
          if (s != 0.0) v += s * vj[i];
          if (c != 0.0) v += c * vy[i];
          break;
        case Kind::H1: v = complex(c, s) * vj[i]; break;
        case Kind::H2: v = complex(c, -s) * vj[i]; break;
      }
      if (!finite(v)) return Status::overflow;
      out[k] = v;
    }
  }
  if (negatives < n) {
    const double first_order = nu + static_cast<double>(negatives);
    const double fl = std::floor(first_order);
    const double mu = first_order - fl;
    Scratch scratch(static_cast<std::size_t>(2 * (n - negatives)));
    return positive_run(z, mu, static_cast<std::int64_t>(fl), n - negatives,
                        one(kind, out + negatives), scratch.data());
  }
  return Status::ok;
}

bool spherical_pair(Kind kind, std::int64_t n, complex z, std::size_t count, complex* out, Status& status) {
  if (count == 0 || count > 2 || n < 0 || static_cast<double>(n) + 1.0 > order_limit || !finite(z) ||
      static_cast<int>(kind) > 3)
    return false;
  if (z.imag() == 0.0) z = complex(z.real(), 0.0);  // -0 behaves as +0
  // Lower half-plane: f(conj w) = conj f(w) for j and y, conj h1(w) = h2(conj w)
  // (the functions are real on the real axis).
  const bool lower = z.imag() < 0.0;
  if (lower) z = std::conj(z);
  Kind k = kind;
  if (lower && k == Kind::H1) k = Kind::H2;
  else if (lower && k == Kind::H2) k = Kind::H1;
  // Left half-plane: f_n(-w) = (-1)^n f_n(w) for j, (-1)^{n+1} for y
  // (DLMF 10.47.14), and h1_n(-w) = (-1)^n h2_n(w), so with u = -conj(z):
  // j_n(z) = (-1)^n conj j_n(u), y_n(z) = (-1)^{n+1} conj y_n(u),
  // h1_n(z) = (-1)^n conj h1_n(u), h2_n(z) = (-1)^n conj h2_n(u).
  const bool left = z.real() < 0.0;
  const complex u = left ? -std::conj(z) : z;
  if (!(detail::modulus(u) > 2.0) || detail::cabs1(u) >= 0.5 * argument_limit) return false;
  const bool need_j = k != Kind::H1;
  const bool need_h = k != Kind::J;
  complex j[2], h[2];
  Status st;
  if (!detail::half_integer_run(u, n, static_cast<std::int64_t>(count), need_j, need_h, j, h, st, true))
    return false;
  status = st;
  if (st != Status::ok) return true;
  for (std::size_t i = 0; i < count; ++i) {
    complex v;
    switch (k) {
      case Kind::J: v = j[i]; break;
      case Kind::Y: v = I * (j[i] - h[i]); break;  // y = i(j - h1)
      case Kind::H1: v = h[i]; break;
      case Kind::H2: v = 2.0 * j[i] - h[i]; break;
    }
    if (left) {
      const bool odd = ((n + static_cast<std::int64_t>(i)) & 1) != 0;
      v = std::conj(v);
      if (odd != (k == Kind::Y)) v = -v;
    }
    if (lower) v = std::conj(v);
    if (!finite(v)) {
      status = Status::overflow;
      return true;
    }
    out[i] = v;
  }
  return true;
}

namespace {

// A single value of integer order nu in [0, order_limit]: the direct paths
// where they serve (finite z with 2 < |z| < 64, so none of sequence's special
// arguments), else the sequence of one. Out of line, so that the entry
// points keep a short prologue for other orders.
[[gnu::noinline]] Status single_integer_order(Kind kind, double nu, complex z, complex& out) {
  Status st;
  const complex w(z.real(), z.imag() == 0.0 ? 0.0 : z.imag());  // -0 behaves as +0
  if (single_integer(kind, nu, w, out, st)) return st;
  return sequence(kind, nu, z, 1, &out);
}

bool integer_order(double nu) {
  return nu >= 0.0 && nu <= order_limit && nu == static_cast<double>(static_cast<std::int64_t>(nu));
}

}  // namespace

Status besselj(double nu, complex z, complex& out) {
  if (!(nu >= 0.0)) return Status::invalid_input;
  if (integer_order(nu)) return single_integer_order(Kind::J, nu, z, out);
  return sequence(Kind::J, nu, z, 1, &out);
}

Status bessely(double nu, complex z, complex& out) {
  if (!(nu >= 0.0)) return Status::invalid_input;
  return sequence(Kind::Y, nu, z, 1, &out);
}

Status hankel(int kind, double nu, complex z, complex& out) {
  if (kind != 1 && kind != 2) return Status::invalid_input;
  const Kind k = kind == 1 ? Kind::H1 : Kind::H2;
  if (integer_order(nu)) return single_integer_order(k, nu, z, out);
  return sequence(k, nu, z, 1, &out);
}

namespace {

// Two integer-order elements of J or H1 through the side-by-side pair of the
// direct paths, reduced to the first quadrant as single_integer does (H1 in
// the upper half-plane only: below it needs J).
bool integer_pair(Kind kind, const double nu[2], const complex z[2], complex out[2]) {
  if (!integer_order(nu[0]) || !integer_order(nu[1])) return false;
  complex u[2];
  std::int64_t n[2];
  bool left[2], lower[2];
  for (int i = 0; i < 2; ++i) {
    complex w(z[i].real(), z[i].imag() == 0.0 ? 0.0 : z[i].imag());  // -0 behaves as +0
    lower[i] = w.imag() < 0.0;
    if (lower[i] && kind != Kind::J) return false;
    if (lower[i]) w = std::conj(w);
    left[i] = w.real() < 0.0;
    u[i] = left[i] ? -std::conj(w) : w;
    n[i] = static_cast<std::int64_t>(nu[i]);
  }
  complex v[2];
  Status st[2];
  const bool direct = kind == Kind::J ? detail::single_j_integer_pair(u, n, v, st)
                                      : detail::single_h1_integer_pair(u, n, v, st);
  if (!direct) return false;
  for (int i = 0; i < 2; ++i) {
    if (st[i] != Status::ok) return false;
    if (left[i]) v[i] = reflect_left(kind == Kind::J, n[i], v[i]);
    if (lower[i]) v[i] = std::conj(v[i]);
    if (!finite(v[i])) return false;
    out[i] = v[i];
  }
  return true;
}

}  // namespace

bool hankel1_pair(const double nu[2], const complex z[2], complex out[2]) {
  return integer_pair(Kind::H1, nu, z, out);
}

int besselj_pair_path(double nu, complex z) {
  if (!integer_order(nu) || !finite(z)) return 0;
  complex w(z.real(), z.imag() == 0.0 ? 0.0 : z.imag());  // -0 behaves as +0, as in integer_pair
  if (w.imag() < 0.0) w = std::conj(w);
  if (w.real() < 0.0) w = -std::conj(w);
  return detail::single_j_path(w, static_cast<std::int64_t>(nu));
}

bool besselj_pair(const double nu[2], const complex z[2], complex out[2]) {
  if (integer_pair(Kind::J, nu, z, out)) return true;
  // Not both on one path (or a failure): each element alone.
  if (!integer_order(nu[0]) || !integer_order(nu[1])) return false;
  return besselj(nu[0], z[0], out[0]) == Status::ok && besselj(nu[1], z[1], out[1]) == Status::ok;
}

}  // namespace cbessel
