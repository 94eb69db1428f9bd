#include "core/special/integrals/kambe_descent.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/gauss_legendre.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::mul;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn2 = 0.6931471805599453;
// A path is integrated until Re psi lies this far below its top: what is
// left beyond is below e^-46 = 1e-20 of it (and counted in the bound).
constexpr double kDepth = 46.0;
// A saddle this far below the top of the chain adds less than e^-60 times
// its length: its paths are left out (and counted in the bound).
constexpr double kNegligibleDepth = 60.0;
// Along a chord of half-length h, psi(mid + h x) = psi(mid) + a x + b x^2 +
// ... with |a| <= kChordChange / 2 and |b| <= kChordBend / 8: the 14-point
// rule integrates e^(a x + b x^2) on [-1, 1] to 8e-16 of the integral of its
// modulus for |a| <= 4, |b| <= 1/2, at every phase of a and b.
constexpr double kChordChange = 8.0;
constexpr double kChordBend = 4.0;
// Longest step of a descent, and how often a step may be halved.
constexpr double kLongestStep = 1.0;
constexpr int kMaxHalvings = 30;
constexpr std::size_t kNodes = 14;
// Points of one integrated path, steps of one descent (its topology part
// included): a descent that needs more is refused.
constexpr std::size_t kMaxPoints = 160;
constexpr int kMaxSteps = 600;
// Saddles and valleys of the graph: shifts |k| <= kShifts of each class (U0
// and the end lie within 5 pi / 2 of Im U = 0).
constexpr int kShifts = 6;
constexpr int kSpan = 2 * kShifts + 1;
// ln of the largest double and a margin e^16 beyond it.
constexpr double kOverflowLog = 709.782712893384 + 16.0;
constexpr double kHuge = 1e300;
// Beyond |Re U| = 700 the exponentials of sinh U leave the double range.
constexpr double kFarOut = 700.0;

// psi(U) = nu U - zeta sinh U and its derivatives, from e^U and e^-U.
struct Landscape {
  double nu;
  cplx zeta;
  double abs_zeta;
  double alpha;  // arg zeta

  struct At {
    cplx psi, d1, sinh, cosh;
    double cosh_re;  // cosh Re U, a bound of |sinh U| and |cosh U|
  };
  At at(cplx u) const noexcept {
    const double ep = std::exp(u.real()), em = 1.0 / ep;
    const double c = std::cos(u.imag()), s = std::sin(u.imag());
    const cplx sh{0.5 * (ep - em) * c, 0.5 * (ep + em) * s};
    const cplx ch{0.5 * (ep + em) * c, 0.5 * (ep - em) * s};
    const cplx zs = mul(zeta, sh), zc = mul(zeta, ch);
    return {{nu * u.real() - zs.real(), nu * u.imag() - zs.imag()}, {nu - zc.real(), -zc.imag()}, sh, ch,
            0.5 * (ep + em)};
  }
};

// A node of the graph: valley R_k (side 0) or L_k (side 1), or the saddle of
// class c shifted by 2 pi i k.
struct GraphNode {
  enum Kind : std::uint8_t { kNone, kValley, kSaddle } kind = kNone;
  int sub = 0;  // side or class
  int k = 0;
  bool operator==(const GraphNode&) const = default;
};

int node_index(const GraphNode& v) noexcept {
  return ((v.kind == GraphNode::kSaddle ? 2 : 0) + v.sub) * kSpan + v.k + kShifts;
}
bool in_window(int k) noexcept { return k >= -kShifts && k <= kShifts; }
constexpr int kGraphNodes = 4 * kSpan;

// The saddle classes at k = 0 with their descent directions: two classes
// U = +-acosh(nu/zeta) with two directions each, or where these coalesce
// (nu = +-zeta) one class at i pi m with the three of the cubic saddle.
struct Saddles {
  int count = 0;
  std::array<cplx, 2> at{};
  std::array<double, 2> radius{};  // of the start points, and of capture
  std::array<double, 2> height{};
  std::array<int, 2> branches{};
  std::array<std::array<cplx, 3>, 2> offset{};
  cplx shifted(int c, int k) const noexcept { return {at[c].real(), at[c].imag() + kTwoPi * k}; }
};

Saddles find_saddles(const Landscape& l) noexcept {
  Saddles s;
  // acosh w = log(2 w) to the roundoff beyond |w| = 1e8 (where w^2 may overflow).
  const cplx w = numerics::ratio({l.nu, 0.0}, l.zeta);
  const cplx base = modulus(w) > 1e8 ? std::log(2.0 * w) : std::acosh(w);
  // The partner -base, nearest shift: they coalesce where their distance is
  // within the reach of the quadratic term.
  const double m = std::nearbyint(base.imag() / kPi);
  const double gap = 2.0 * modulus({base.real(), base.imag() - kPi * m});
  const cplx d2 = -mul(l.zeta, l.at(base).sinh);
  const double quadratic = 0.5 / std::sqrt(modulus(d2));
  if (!(gap > 0.5 * std::fmin(quadratic, 1.0))) {
    // Cubic saddle at i pi m: psi''' = -zeta cosh(i pi m) = -(-1)^m zeta.
    const cplx center{0.0, kPi * m};
    const cplx d3 = std::fmod(std::fabs(m), 2.0) == 1.0 ? l.zeta : -l.zeta;
    const double reach = std::fmax(0.8 * std::cbrt(6.0 / modulus(d3)), 2.0 * gap);
    const double b = (kPi - std::arg(d3)) / 3.0;
    s.count = 1;
    s.at[0] = center;
    s.radius[0] = reach;
    s.height[0] = l.at(center).psi.real();
    s.branches[0] = 3;
    for (int j = 0; j < 3; ++j) s.offset[0][j] = std::polar(reach, b + kTwoPi * j / 3.0);
    return s;
  }
  s.count = 2;
  for (int c = 0; c < 2; ++c) {
    const cplx u = c == 0 ? base : -base;
    const Landscape::At a = l.at(u);
    const cplx second = -mul(l.zeta, a.sinh);
    // Descent where psi'' dU^2 is real and negative.
    const double reach = std::fmin(0.5 / std::sqrt(modulus(second)), 0.25 * gap);
    const cplx dir = std::polar(1.0, 0.5 * (kPi - std::arg(second)));
    s.at[c] = u;
    s.radius[c] = reach;
    s.height[c] = a.psi.real();
    s.branches[c] = 2;
    s.offset[c][0] = reach * dir;
    s.offset[c][1] = -reach * dir;
  }
  return s;
}

// |a| for the step lengths and tests of a descent: the plain root of the sum
// of squares (hypot's care for the last bit is not needed there) where the
// squares cannot overflow or underflow.
double quick_modulus(cplx a) noexcept {
  const double t = std::fmax(std::fabs(a.real()), std::fabs(a.imag()));
  if (t > 1e-150 && t < 1e150) return std::sqrt(a.real() * a.real() + a.imag() * a.imag());
  return modulus(a);
}

struct Path {
  std::array<cplx, kMaxPoints> points;
  std::size_t count = 0;
  bool push(cplx u) noexcept {
    if (count == kMaxPoints) return false;
    points[count++] = u;
    return true;
  }
};

// Whether the rule integrates the chord from a to b to the roundoff. Over
// the disc of radius |b - a| about a, |psi''| and |psi'''| are at most
// C = |zeta| cosh(max |Re U|): the chord keeps C |b - a|^2 <= kChordBend and
// slope |b - a| <= kChordChange, with `slope` at least |psi'| along it
// (|psi'(a)| on a step of descent, whose direction makes psi' (b - a) real;
// |nu| + C on any other segment). psi is then nearly linear on the
// Bernstein ellipse of the rule, where e^psi grows by a few e^kChordChange.
bool short_chord(const Landscape& l, cplx a, cplx b, double slope) noexcept {
  const double span = quick_modulus(b - a);
  const double reach = std::fmax(std::fabs(a.real()), std::fabs(b.real())) + span;
  const double c = l.abs_zeta * std::cosh(reach);
  if (slope < 0.0) slope = std::fabs(l.nu) + c;
  return slope * span <= kChordChange && c * span * span <= kChordBend;
}

// The straight segment from the last point of `path` to `to`, as equal
// chords that keep those limits (at most 64).
bool push_segment(const Landscape& l, cplx to, Path& path) noexcept {
  const cplx from = path.points[path.count - 1];
  for (int pieces = 1; pieces <= 64; pieces *= 2) {
    bool fits = true;
    for (int i = 0; i < pieces && fits; ++i) {
      const cplx a = from + (to - from) * (static_cast<double>(i) / pieces);
      const cplx b = i + 1 == pieces ? to : from + (to - from) * (static_cast<double>(i + 1) / pieces);
      fits = short_chord(l, a, b, -1.0);
    }
    if (!fits) continue;
    for (int i = 1; i <= pieces; ++i) {
      if (!path.push(i == pieces ? to : from + (to - from) * (static_cast<double>(i) / pieces))) return false;
    }
    return true;
  }
  return false;
}

// The valley that holds q: one exponential of sinh U outweighs the rest of
// psi' by a factor 8 or more (rho), and q lies inside its valley's sector by
// a margin that the rest cannot turn: the descent then runs straight into
// that valley (for the left side psi ~ nu U + (zeta/2) e^-U, whose descent
// moves along -conj(psi') to within O(rho) of the direction of the valley).
GraphNode valley_of(const Landscape& l, cplx q) noexcept {
  const double x = std::fabs(q.real());
  const double big = 0.5 * l.abs_zeta * std::exp(x);
  const double rho = (std::fabs(l.nu) + 1.0 + 0.5 * l.abs_zeta * std::exp(-x)) / big;
  if (!(rho <= 0.125)) return {};
  const bool right = q.real() > 0.0;
  const double centre = right ? -l.alpha : l.alpha + kPi;
  const double k = std::nearbyint((q.imag() - centre) / kTwoPi);
  const double off = q.imag() - centre - kTwoPi * k;
  if (!(std::cos(off) > 4.0 * rho) || !in_window(static_cast<int>(k))) return {};
  return {GraphNode::kValley, right ? 0 : 1, static_cast<int>(k)};
}

// Where a descent ends: a valley, or a saddle it ran into (kNone where it
// could not be followed within the limits); the length walked after its
// integrated part and the highest Re psi met there, and |psi'| at its end
// (0 at a saddle).
struct Descent {
  GraphNode end;
  double beyond = 0.0;
  double beyond_top = -std::numeric_limits<double>::infinity();
  double slope = 0.0;
};

// The descent from the last point of `path` (Im psi kept at its value
// there), appending the points of its chords while Re psi >= h_stop. A step
// that passes within twice its radius of a saddle other than `own` ends the
// descent there (it ran into it, on a Stokes line); a point below h_stop
// that a valley holds ends it there.
Descent descend(const Landscape& l, const Saddles& s, double h_stop, GraphNode own, Path& path) noexcept {
  Descent out;
  cplx q = path.points[path.count - 1];
  Landscape::At a = l.at(q);
  const double phase = a.psi.imag();
  for (int step = 0; step < kMaxSteps; ++step) {
    const double g = quick_modulus(a.d1);
    if (!(g > 0.0) || !std::isfinite(g)) return out;
    const cplx d{-a.d1.real() / g, a.d1.imag() / g};  // -conj(psi') / |psi'|
    const bool integrating = a.psi.real() >= h_stop;
    // A step of descent and its return onto the level Im psi = phase,
    // across its direction; halved until it descends, its return moves it by
    // less than half its length, and, while it is to be integrated, it is a
    // short chord (a topology step only follows the descent, up to 4 times
    // longer).
    double len = std::fmin(std::fmin(kChordChange / g, kLongestStep),
                           std::sqrt(kChordBend / (l.abs_zeta * std::cosh(q.real()))));
    if (!integrating) len = std::fmin(4.0 * len, kLongestStep);
    const cplx across{-d.imag(), d.real()};
    cplx r;
    Landscape::At b;
    for (int tries = 0;; ++tries) {
      if (tries == kMaxHalvings) return out;
      r = q + len * d;
      b = l.at(r);
      bool ok = true;
      for (int it = 0; it < 2 && ok; ++it) {
        const double slope = mul(b.d1, across).imag();
        const double move = (b.psi.imag() - phase) / slope;
        ok = std::fabs(move) <= 0.5 * len;
        if (ok) {
          r -= move * across;
          b = l.at(r);
          // (Newton's return converges quadratically: a second one after a
          // move this small would not change r.)
          if (std::fabs(move) <= 1e-9 * len) break;
        }
      }
      ok = ok && b.psi.real() < a.psi.real();
      if (ok && integrating) ok = short_chord(l, q, r, g);
      if (ok) break;
      len *= 0.5;
    }
    // A saddle near the step and no higher than its start: the nearest
    // shifts of each class (Re psi is the same at every shift).
    const cplx seg = r - q;
    const double seg2 = seg.real() * seg.real() + seg.imag() * seg.imag();
    for (int c = 0; c < s.count; ++c) {
      if (!(s.height[c] <= a.psi.real())) continue;
      const double k0 = std::nearbyint((q.imag() - s.at[c].imag()) / kTwoPi);
      for (int dk = -1; dk <= 1; ++dk) {
        const int k = static_cast<int>(k0) + dk;
        if (!in_window(k)) continue;
        const GraphNode node{GraphNode::kSaddle, c, k};
        if (node == own) continue;
        const cplx p = s.shifted(c, k);
        const double t = seg2 > 0.0 ? std::clamp(((p - q) * std::conj(seg)).real() / seg2, 0.0, 1.0) : 0.0;
        if (quick_modulus(q + t * seg - p) < 2.0 * s.radius[c]) {
          if (integrating) {
            if (!push_segment(l, p, path)) return out;
          } else {
            out.beyond += quick_modulus(p - q);
          }
          out.end = node;
          return out;
        }
      }
    }
    if (!integrating) out.beyond += quick_modulus(seg);
    q = r;
    if (std::fabs(q.real()) > kFarOut) {
      if (!(a.psi.real() < h_stop)) return out;
      out.end = valley_of(l, q);
      return out;
    }
    a = b;
    if (integrating && !path.push(q)) return out;
    const double h = a.psi.real();
    if (std::isnan(h)) return out;
    if (!integrating) out.beyond_top = std::fmax(out.beyond_top, h);
    if (h < h_stop) {
      const GraphNode v = valley_of(l, q);
      if (v.kind != GraphNode::kNone) {
        out.end = v;
        out.slope = modulus(a.d1);
        return out;
      }
    }
  }
  return out;
}

// Sum of the node terms e^(psi - top) w of a path's chords, with the sum of
// their magnitudes and of the magnitudes weighed by the rounding of each
// term (in units of the roundoff, two per unit of size: complex products
// and exponentials round by up to two): of psi from the sizes of nu U,
// zeta sinh U and of top; of the node's position, moved by |U| u, through
// |psi'|.
struct PathSum {
  cplx value{0.0, 0.0};
  double magnitude = 0.0;
  double rounding = 0.0;
};

void integrate(const Landscape& l, const Path& path, double top, double weight, PathSum& out) noexcept {
  const auto& rule = gauss_legendre<kNodes>();
  const double nu = std::fabs(l.nu);
  for (std::size_t i = 1; i < path.count; ++i) {
    const cplx mid = 0.5 * (path.points[i - 1] + path.points[i]);
    const cplx half = 0.5 * (path.points[i] - path.points[i - 1]);
    for (std::size_t j = 0; j < kNodes; ++j) {
      const cplx u = mid + rule.x[j] * half;
      const Landscape::At a = l.at(u);
      const cplx f = cexp({a.psi.real() - top, a.psi.imag()});
      const cplx t = mul(rule.w[j] * half, f);
      const double size = norm1(u);
      const double slope = nu + l.abs_zeta * a.cosh_re;
      const double kappa = 4.0 + std::fabs(top) + norm1(a.psi) + 2.0 * nu * size +
                           3.0 * l.abs_zeta * a.cosh_re * (1.0 + size) + slope * size;
      out.value += weight * t;
      out.magnitude += std::fabs(weight) * norm1(t);
      out.rounding += std::fabs(weight) * norm1(t) * 2.0 * kappa;
    }
  }
}

// e^z - 1 without the cancellation near z = 0: (expm1 x cos y - 2 sin^2(y/2))
// + i e^x sin y.
cplx expm1(cplx z) noexcept {
  const double s = std::sin(0.5 * z.imag());
  return {std::expm1(z.real()) * std::cos(z.imag()) - 2.0 * s * s, std::exp(z.real()) * std::sin(z.imag())};
}

// The descent from U0 in coordinates local to its exact start U0* =
// log(zeta eta^2): at U = U0* + d,
//   psi(U) - psi(U0*) = nu d - w expm1(d) + v expm1(-d)
// from v = 1/(2 eta^2) and w = z^2 eta^2 / 2 as given (zeta e^U0* = 2w,
// zeta e^-U0* = 2v), so that the integrand keeps its digits where U0 as a
// rounded logarithm would move it by |U0| u, |psi'(U0)| |U0| u relative
// (thousands of units at a small split). Node terms in units of e^psi(U0*),
// their magnitudes and rounding weights as for the other paths.
void integrate_start(const Landscape& l, const Path& path, cplx v, cplx w, PathSum& out) noexcept {
  const auto& rule = gauss_legendre<kNodes>();
  const double nu = std::fabs(l.nu);
  const double size_v = norm1(v), size_w = norm1(w);
  const cplx origin = path.points[0];
  for (std::size_t i = 1; i < path.count; ++i) {
    const cplx a = path.points[i - 1] - origin, b = path.points[i] - origin;
    const cplx mid = 0.5 * (a + b), half = 0.5 * (b - a);
    for (std::size_t j = 0; j < kNodes; ++j) {
      const cplx d = mid + rule.x[j] * half;
      const cplx up = expm1(d), down = expm1(-d);
      const cplx phi = l.nu * d - mul(w, up) + mul(v, down);
      const cplx t = mul(rule.w[j] * half, cexp(phi));
      // The terms of phi, and the node's position moved by |d| u through psi'.
      const double e = std::exp(std::fabs(d.real()));
      const double terms = nu * norm1(d) + (size_w + size_v) * (1.0 + e) * (2.0 + norm1(d));
      const double kappa = 4.0 + norm1(phi) + terms + (nu + (size_w + size_v) * e) * norm1(d);
      out.value += t;
      out.magnitude += norm1(t);
      out.rounding += norm1(t) * 2.0 * kappa;
    }
  }
}

// What a path cut at its last point leaves out, in units of e^top: the rest
// of the descent, no higher than that point or the highest point met beyond
// it, over the length walked beyond it, and into its valley a tail that
// falls at least like e^(psi - top) / |psi'| from where the valley held it.
double left_out(const Landscape& l, const Path& path, const Descent& d, double top) noexcept {
  const double h = std::fmax(l.at(path.points[path.count - 1]).psi.real(), d.beyond_top);
  const double into = d.end.kind == GraphNode::kValley ? 1.0 / d.slope : 0.0;
  return std::exp(h - top) * (d.beyond + into);
}

BoundedKambe failed() noexcept {
  return {{std::numeric_limits<double>::quiet_NaN(), 0.0}, std::numeric_limits<double>::infinity()};
}

}  // namespace

BoundedKambe kambe_descent(std::int32_t n, cplx z, cplx eta, double* relative) noexcept {
  if (relative) *relative = std::numeric_limits<double>::infinity();
  if (numerics::is_zero(z) || numerics::is_zero(eta) || !numerics::is_finite(z) || !numerics::is_finite(eta)) {
    return failed();
  }
  // Taken with Im eta >= +0 and mirrored, so that conjugate arguments give
  // conjugate values to the bit (the descents of the two would visit their
  // branches in another order).
  if (std::signbit(eta.imag())) {
    const BoundedKambe m = kambe_descent(n, std::conj(z), std::conj(eta), relative);
    return {std::conj(m.value), m.bound};
  }
  const cplx zeta = detail::zeta_of(z);
  Landscape l;
  l.nu = 0.5 * (static_cast<double>(n) + 1.0);
  l.zeta = zeta;
  l.abs_zeta = modulus(zeta);
  l.alpha = std::atan2(zeta.imag(), zeta.real());
  const double theta = std::atan2(eta.imag(), eta.real());
  const cplx u0{std::log(l.abs_zeta) + 2.0 * std::log(modulus(eta)), l.alpha + 2.0 * theta};
  const Saddles s = find_saddles(l);
  // (1/2) zeta^(-nu): its logarithm.
  const cplx log_zeta{std::log(l.abs_zeta), l.alpha};
  const cplx log_factor{-l.nu * log_zeta.real() - kLn2, -l.nu * log_zeta.imag()};
  const Landscape::At a0 = l.at(u0);

  // Far beyond the double range: where the integrand at U0, of size e^psi(U0)
  // / |psi'(U0)| along its descent, passes the range by e^16 and lies e^50
  // above every saddle, the descent from U0 gives the value to a factor
  // 1 + O(e^-50) and the saddles add nothing: no descent is run.
  const double start_log = a0.psi.real() - std::log(modulus(a0.d1)) + log_factor.real();
  if (start_log > kOverflowLog && a0.psi.real() - 50.0 > std::fmax(s.height[0], s.count == 2 ? s.height[1] : -kHuge)) {
    if (relative) *relative = 0.0;
    return {{std::numeric_limits<double>::infinity(), 0.0}, std::numeric_limits<double>::infinity()};
  }

  // The descents of each class's branches at k = 0: the edges of the graph,
  // their ends at a shift k being those at 0 shifted by k. Each path starts
  // at its saddle.
  std::array<std::array<Path, 3>, 2> edge_path;
  std::array<std::array<Descent, 3>, 2> edge{};
  for (int c = 0; c < s.count; ++c) {
    for (int b = 0; b < s.branches[c]; ++b) {
      Path& p = edge_path[c][b];
      p.push(s.at[c]);
      if (!push_segment(l, s.at[c] + s.offset[c][b], p)) return failed();
      edge[c][b] = descend(l, s, s.height[c] - kDepth, {GraphNode::kSaddle, c, 0}, p);
      if (edge[c][b].end.kind == GraphNode::kNone) return failed();
    }
  }

  // The start: the saddle that U0 lies at, or where the descent from U0 ends.
  Path start_path;
  start_path.push(u0);
  Descent start;
  for (int c = 0; c < s.count && start.end.kind == GraphNode::kNone; ++c) {
    const int k = static_cast<int>(std::nearbyint((u0.imag() - s.at[c].imag()) / kTwoPi));
    if (in_window(k) && modulus(u0 - s.shifted(c, k)) < s.radius[c]) {
      start.end = {GraphNode::kSaddle, c, k};
      if (!push_segment(l, s.shifted(c, k), start_path)) return failed();
    }
  }
  if (start.end.kind == GraphNode::kNone) {
    start = descend(l, s, a0.psi.real() - kDepth, {}, start_path);
    if (start.end.kind == GraphNode::kNone) return failed();
  }

  // Breadth-first search from the start to R_0. The edges at a node: from a
  // saddle (c, k) the branches of class c, to their ends shifted by k; into
  // any node the branches whose shifted end it is, walked backwards.
  struct Step {
    GraphNode from;
    int c, b, k, sign;
    bool seen;
  };
  std::array<Step, kGraphNodes> prev{};
  std::array<GraphNode, kGraphNodes> queue{};
  int head = 0, tail_at = 0;
  const GraphNode target{GraphNode::kValley, 0, 0};
  prev[node_index(start.end)].seen = true;
  queue[tail_at++] = start.end;
  const auto shifted = [](GraphNode v, int k) {
    v.k += k;
    return v;
  };
  const auto visit = [&](const GraphNode& from, const GraphNode& to, int c, int b, int k, int sign) {
    if (!in_window(to.k)) return;
    Step& st = prev[node_index(to)];
    if (st.seen) return;
    st = {from, c, b, k, sign, true};
    queue[tail_at++] = to;
  };
  while (head < tail_at && !prev[node_index(target)].seen) {
    const GraphNode v = queue[head++];
    if (v.kind == GraphNode::kSaddle) {
      for (int b = 0; b < s.branches[v.sub]; ++b) visit(v, shifted(edge[v.sub][b].end, v.k), v.sub, b, v.k, 1);
    }
    for (int c = 0; c < s.count; ++c) {
      for (int b = 0; b < s.branches[c]; ++b) {
        const GraphNode& e = edge[c][b].end;
        if (e.kind != v.kind || e.sub != v.sub) continue;
        const int k = v.k - e.k;
        if (in_window(k)) visit(v, {GraphNode::kSaddle, c, k}, c, b, k, -1);
      }
    }
  }
  if (!prev[node_index(target)].seen) return failed();

  // Each branch's weight on the chain: +-1 for each pass, times e^(2 pi i nu k)
  // = +-1 for a class shifted by k.
  const bool whole = std::fmod(std::fabs(l.nu), 1.0) == 0.0;
  std::array<std::array<int, 3>, 2> weight{};
  for (GraphNode v = target; !(v == start.end);) {
    const Step& st = prev[node_index(v)];
    weight[st.c][st.b] += st.sign * (whole || st.k % 2 == 0 ? 1 : -1);
    v = st.from;
  }
  double top = a0.psi.real();
  for (int c = 0; c < s.count; ++c) {
    for (int b = 0; b < s.branches[c]; ++b) {
      if (weight[c][b] != 0) top = std::fmax(top, s.height[c]);
    }
  }
  if (!std::isfinite(top)) return failed();

  // The descent from U0 in its own coordinates, weighed by (1/2) eta^(n+1)
  // e^(v - w) = (1/2) zeta^(-nu) e^psi(U0*); the saddles' paths in units of
  // e^top, weighed by (1/2) zeta^(-nu) e^top.
  const cplx v = detail::half_inverse_square(eta), w = 0.5 * mul(mul(z, z), mul(eta, eta));
  PathSum start_sum;
  integrate_start(l, start_path, v, w, start_sum);
  const double start_beyond = left_out(l, start_path, start, a0.psi.real());
  PathSum sum;
  double beyond = 0.0;
  for (int c = 0; c < s.count; ++c) {
    for (int b = 0; b < s.branches[c]; ++b) {
      if (weight[c][b] == 0) continue;
      const Path& p = edge_path[c][b];
      if (s.height[c] < top - kNegligibleDepth) {
        // A path of a saddle far below the top: no higher than the saddle
        // along its length, and left out.
        double length = 0.0;
        for (std::size_t i = 1; i < p.count; ++i) length += quick_modulus(p.points[i] - p.points[i - 1]);
        beyond += std::abs(weight[c][b]) * (std::exp(s.height[c] - top) * length + left_out(l, p, edge[c][b], top));
        continue;
      }
      integrate(l, p, top, weight[c][b], sum);
      beyond += std::abs(weight[c][b]) * left_out(l, p, edge[c][b], top);
    }
  }
  // A descent from U0 that ran into a saddle meets its paths where U0 as a
  // rounded logarithm puts it, |U0| u away: the integrand there over that.
  if (start.end.kind == GraphNode::kSaddle) beyond += std::exp(s.height[start.end.sub] - top) * (2.0 + norm1(u0)) * 0x1p-52;
  if (!numerics::is_finite(sum.value) || !std::isfinite(sum.rounding) || !numerics::is_finite(start_sum.value) ||
      !std::isfinite(start_sum.rounding)) {
    return failed();
  }

  // The two parts from mantissas and exponents, each with its bound: the
  // nodes' rounding; the rule's; the factor's (eta^(n+1) by repeated
  // squaring up to 3 units per power, each complex product rounding by up
  // to sqrt 5 units; e^(v - w) 2 units per unit of v and w; e^top 2 per unit
  // of its exponent); the parts left out, as a multiple of the roundoff.
  ScaledComplex start_factor = scaled_power(eta, static_cast<std::int64_t>(n) + 1) * scaled_exp(v - w);
  start_factor.exponent -= 1;
  const double start_bound = start_sum.rounding +
                             start_sum.magnitude * (4.0 + 6.0 * std::fabs(l.nu) + 2.0 * (norm1(v) + norm1(w))) +
                             start_beyond / 0x1p-52;
  const cplx exponent{log_factor.real() + top, log_factor.imag()};
  const ScaledComplex factor = scaled_exp(exponent);
  const double saddle_bound =
      sum.rounding + sum.magnitude * (4.0 + 2.0 * norm1(exponent) + std::fabs(top)) + beyond / 0x1p-52;
  const ScaledComplex value = start_factor * normalized(start_sum.value) + factor * normalized(sum.value);
  const ScaledComplex bound = normalized({modulus(start_factor.mantissa) * start_bound, 0.0}, start_factor.exponent) +
                              normalized({modulus(factor.mantissa) * saddle_bound, 0.0}, factor.exponent);
  // (Near the top of the range |I| bound may overflow where bound / |I|
  // does not.) Below the subnormals, where the error u bound stays under
  // half the smallest one, the rounded value (zero) is exact: relative 0.
  if (relative) {
    *relative = std::ldexp(bound.mantissa.real() / modulus(value.mantissa),
                           static_cast<int>(std::clamp<std::int64_t>(bound.exponent - value.exponent, -2000, 2000)));
    const bool below = value.exponent < -1074 && bound.exponent - 52 < -1075 && numerics::is_zero(unscaled(value));
    if (below) *relative = 0.0;
  }
  return {unscaled(value), unscaled(bound).real()};
}

}  // namespace quorix_core::special::integrals::kambe
