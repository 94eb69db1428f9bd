#include "core/special/integrals/kambe_path.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/numerics/parallel/parallel.hpp"
#include "core/special/integrals/complex_ops.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::is_zero;
using numerics::mul;

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
// ln of the largest double, and the margin by which a bound of |I| must pass
// it before the quadrature is skipped.
constexpr double kOverflowLog = 709.782712893384;
constexpr double kOverflowMargin = 16.0;
constexpr std::size_t kNodes = 16;
// A panel is accepted when the log-integrand changes by at most this much
// across it and deviates from linear by at most a quarter of it.
constexpr double kPanelStep = 1.0;
constexpr int kMaxDepth = 48;
// Each leg starts as this many equal panels.
constexpr int kStartPanels = 8;
constexpr std::size_t kMaxPanels = 200000;
// The node terms are evaluated in blocks of kBlockPanels panels, in chunks of
// kChunkPanels on the worker pool where a block has kParallelPanels or more.
constexpr std::size_t kBlockPanels = 2048;
constexpr std::size_t kChunkPanels = 16;
constexpr std::size_t kParallelPanels = 128;
// Leg C ends where the integrand is e^-kTail below the largest value seen.
constexpr double kTail = 60.0;

struct Rule {
  std::array<double, kNodes> x;
  std::array<double, kNodes> w;
};

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method on P_16.
Rule make_rule() noexcept {
  Rule r{};
  for (std::size_t i = 0; i < kNodes; ++i) {
    double x = std::cos(kPi * (static_cast<double>(i) + 0.75) / (static_cast<double>(kNodes) + 0.5));
    double dp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (std::size_t k = 2; k <= kNodes; ++k) {
        const double kd = static_cast<double>(k);
        const double p2 = ((2.0 * kd - 1.0) * x * p1 - (kd - 1.0) * p0) / kd;
        p0 = p1;
        p1 = p2;
      }
      dp = static_cast<double>(kNodes) * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-17) break;
    }
    r.x[i] = x;
    r.w[i] = 2.0 / ((1.0 - x * x) * dp * dp);
  }
  return r;
}

const Rule& rule() noexcept {
  static const Rule r = make_rule();
  return r;
}

enum class Leg { Radial, Arc, Tail };

// One leg of the path with its parameter u: Radial t = |eta| u e^(i theta),
// Arc t = r* e^(i u), Tail t = u e^(-i alpha).
struct Path {
  std::int32_t n;
  cplx z2;
  double theta;   // arg eta
  double alpha;   // arg zeta
  double radius;  // r*
  double abs_eta;
  double log_abs_eta, log_radius;
  // cos and sin of 2 arg t on the straight legs, where arg t is constant.
  double radial_cos, radial_sin;
  double tail_cos, tail_sin;
};

// log t (continuous along the leg) and log t'(u).
void logs(const Path& p, Leg leg, double u, cplx& lt, cplx& ljac) noexcept {
  switch (leg) {
    case Leg::Radial:
      lt = {std::log(p.abs_eta * u), p.theta};
      ljac = {p.log_abs_eta, p.theta};
      break;
    case Leg::Arc:
      lt = {p.log_radius, u};
      ljac = {lt.real(), u + 0.5 * kPi};
      break;
    case Leg::Tail:
      lt = {std::log(u), -p.alpha};
      ljac = {0.0, -p.alpha};
      break;
  }
}

// The direction terms of a straight leg, from its constant arg t.
void set_direction(double arg, double& c, double& s) noexcept {
  c = std::cos(2.0 * arg);
  s = std::sin(2.0 * arg);
}

// log(t^n exp(-z^2 t^2 / 2 + 1 / (2 t^2)) t'(u)), t^2 and 1/t^2 in polar form.
cplx log_integrand(const Path& p, Leg leg, double u) noexcept {
  cplx lt, ljac;
  logs(p, leg, u, lt, ljac);
  const double r2 = std::exp(2.0 * lt.real());
  double c = p.radial_cos, s = p.radial_sin;
  if (leg == Leg::Tail) {
    c = p.tail_cos, s = p.tail_sin;
  } else if (leg == Leg::Arc) {
    set_direction(lt.imag(), c, s);
  }
  const cplx zt = mul(p.z2, cplx{r2 * c, r2 * s});
  const cplx phi{0.5 * (c / r2 - zt.real()), 0.5 * (-s / r2 - zt.imag())};
  const double nd = static_cast<double>(p.n);
  return cplx{nd * lt.real(), nd * lt.imag()} + phi + ljac;
}

struct Panel {
  // Left uninitialized, so that the joined list's storage is first written by
  // the threads that copy into it.
  Panel() noexcept {}
  Panel(Leg l, double x, double y) noexcept : leg(l), a(x), b(y) {}
  Leg leg;
  double a, b;
};

// Below this, e^x is an exact zero (its smallest subnormal is e^-744.4); the
// gap covers the rounding of the bounds below.
constexpr double kUnderflow = 760.0;
constexpr double kHuge = 1e300;

// An upper bound of Re log f over [a, b] on a straight leg (0 < a < b). There
// t = rho u e^(i phi) with a constant phi, and Re log f is
//   n ln|t| + cos(2 phi) / (2 |t|^2) - Re(z^2 e^(2 i phi)) |t|^2 / 2 + ln|t'|,
// three terms each monotone in u: each is bounded by its larger end value.
// Infinite where a term may not be finite.
double straight_bound(const Path& p, Leg leg, double a, double b) noexcept {
  const bool radial = leg == Leg::Radial;
  const double rho = radial ? p.abs_eta : 1.0;
  const double c = radial ? p.radial_cos : p.tail_cos, s = radial ? p.radial_sin : p.tail_sin;
  const double k = p.z2.real() * c - p.z2.imag() * s;
  const double nd = static_cast<double>(p.n);
  const double ta = rho * a, tb = rho * b;
  const double ra = ta * ta, rb = tb * tb;
  const double power = std::fmax(nd * std::log(ta), nd * std::log(tb));
  const double inverse = std::fmax(0.5 * c / ra, 0.5 * c / rb);
  const double gauss = std::fmax(-0.5 * k * ra, -0.5 * k * rb);
  // Every value of l on the leg finite, its imaginary parts too.
  if (!(1.0 / std::fmin(ra, rb) <= kHuge && modulus(p.z2) * std::fmax(ra, rb) <= kHuge)) {
    return std::numeric_limits<double>::infinity();
  }
  const double bound = power + inverse + gauss + (radial ? std::log(rho) : 0.0);
  const double slack = 1.0 + 1e-12 * (std::fabs(power) + std::fabs(inverse) + std::fabs(gauss));
  return std::isfinite(bound) && std::isfinite(slack) ? bound + slack : std::numeric_limits<double>::infinity();
}

// On the radial leg l = n ln u + V/u^2 - W u^2 + const with |V| =
// 1/(2 |eta|^2) and |W| = |z|^2 |eta|^2 / 2. Over an item [x, y]:
struct RadialSlopes {
  double n, v, w;
  double rounding;  // of a computed value of l
  RadialSlopes(const Path& p, double x, double y) noexcept {
    n = std::fabs(static_cast<double>(p.n));
    const double e2 = p.abs_eta * p.abs_eta;
    v = 0.5 / e2;
    w = 0.5 * modulus(p.z2) * e2;
    const double logs = std::fabs(std::log(p.abs_eta * x)) + std::fabs(std::log(p.abs_eta * y)) + 2.0;
    rounding = 1e-12 * (n * logs + (v / (x * x) + w * y * y) * logs + 1.0);
  }
  // |l'| at most, on [x, y] (D1 at x, y) and at a point u alone.
  double most(double x, double y) const noexcept { return n / x + 2.0 * v / (x * x * x) + 2.0 * w * y; }
  // |l(b) - l(a)| / (b - a) at least, for a <= b in [x, y]: the term 2V/u^3
  // of l' keeps its phase, so its integral is at least 2|V|/y^3 per unit.
  double least(double x, double y) const noexcept { return 2.0 * v / (y * y * y) - n / x - 2.0 * w * y; }
};

// Where a bound of the panels over [x, y] is looser than this factor of the
// bound at the end that gives the other side, the halves are bounded apart.
constexpr double kBoundSpread = 1.02;

// An upper bound of the panels that cut makes of the radial item [x, y] at
// the given depth. |l'| <= D1 and |l''| <= D2 = |n|/x^2 + 6|V|/x^4 + 2|W|
// there: a piece of width g is surely flat when g D1 <= kPanelStep and
// sqrt 2 g^2 D2 / 8 <= 1/4, each less twice the rounding of l. Every piece
// at the first level k where that holds is a panel or lies in one, so 2^k
// bounds the count.
double panel_bound(const Path& p, double x, double y, int depth) noexcept {
  if (depth >= kMaxDepth) return 1.0;
  const RadialSlopes r(p, x, y);
  const double d1 = r.most(x, y);
  const double d2 = r.n / (x * x) + 6.0 * r.v / (x * x * x * x) + 2.0 * r.w;
  const double step = kPanelStep - 2.0 * r.rounding, bend = 0.25 - 2.0 * r.rounding;
  if (!(step > 0.0 && bend > 0.0 && std::isfinite(d1) && std::isfinite(d2))) return kHuge;
  double g = y - x;
  int k = 0;
  while (k < kMaxDepth - depth && !(g * d1 <= step && 0.1767766952966369 * g * g * d2 <= bend)) {
    g *= 0.5;
    ++k;
  }
  if (k <= 1 || d1 <= kBoundSpread * r.most(y, y)) return std::ldexp(1.0, k);
  const double m = 0.5 * (x + y);
  return panel_bound(p, x, m, depth + 1) + panel_bound(p, m, y, depth + 1);
}

// A lower bound of the same count: a piece of width g with g L1 beyond
// kPanelStep plus twice the rounding of l (L1 = RadialSlopes::least) is
// surely split, so if every piece above level k is, 2^k panels or more
// remain.
double panel_floor(const Path& p, double x, double y, int depth) noexcept {
  if (depth >= kMaxDepth) return 1.0;
  const RadialSlopes r(p, x, y);
  const double l1 = r.least(x, y);
  const double step = kPanelStep + 2.0 * r.rounding;
  if (!(l1 > 0.0 && std::isfinite(l1) && std::isfinite(step))) return 1.0;
  double g = (1.0 - 1e-12) * (y - x);
  int k = 0;
  while (k < kMaxDepth - depth && g * l1 > step) {
    g *= 0.5;
    ++k;
  }
  if (k <= 1 || kBoundSpread * l1 >= r.least(x, x)) return std::ldexp(1.0, k);
  const double m = 0.5 * (x + y);
  return panel_floor(p, x, m, depth + 1) + panel_floor(p, m, y, depth + 1);
}

// Bounds of the count of panels that the items left uncut would have made.
struct Uncut {
  double most = 0.0;
  double least = 0.0;
};

struct Item {
  double a, b;
  cplx la, lb;
  int depth;
};

enum class Step { Panel, Split, Uncut, Failed };

// One item of the cut: a panel where the log-integrand is nearly linear over
// it with a change of at most kPanelStep (or at the depth limit), else split
// into `halves`. Raises the peak to its ends. On the radial leg, an item whose
// integrand stays e^-kUnderflow below `reached` (a value that the peak
// reaches) is not cut: each of its nodes would add an exact zero, none of its
// points raises the peak or fails, and only the count of its panels matters,
// of which `uncut` receives bounds.
Step step(const Path& p, Leg leg, const Item& item, double reached, double& peak, Uncut& uncut,
          std::array<Item, 2>& halves) noexcept {
  peak = std::fmax(peak, std::fmax(item.la.real(), item.lb.real()));
  // (The ends bound the bound from below: most items fail on them alone.)
  const double below = reached - kUnderflow;
  if (leg == Leg::Radial && std::isfinite(reached) && std::fmax(item.la.real(), item.lb.real()) < below &&
      straight_bound(p, leg, item.a, item.b) < below) {
    uncut.most += panel_bound(p, item.a, item.b, item.depth);
    uncut.least += panel_floor(p, item.a, item.b, item.depth);
    return Step::Uncut;
  }
  const double m = 0.5 * (item.a + item.b);
  const cplx lm = log_integrand(p, leg, m);
  if (!numerics::is_finite(lm)) return Step::Failed;
  const bool flat = modulus_at_most(item.lb - item.la, kPanelStep) &&
                    modulus_at_most(lm - 0.5 * (item.la + item.lb), 0.25);
  if (flat || item.depth >= kMaxDepth) return Step::Panel;
  halves = {Item{item.a, m, item.la, lm, item.depth + 1}, Item{m, item.b, lm, item.lb, item.depth + 1}};
  return Step::Split;
}

// Steps of one item's subtree in one round of the parallel cut; the items
// still open after them go to the next round, so a few deep subtrees are
// spread over the pool.
constexpr std::size_t kRoundSteps = 1024;

// The subtree of one item, cut depth first (so in order) for at most
// kRoundSteps steps: its panels, then the items left open (all to the right
// of those panels), whose subtrees are the parts first_child, first_child +
// 1, ... of the next round.
struct Part {
  explicit Part(const Item& item) noexcept : root(item) {}
  Item root;
  std::vector<Panel> panels;
  std::vector<Item> rest;
  std::size_t first_child = 0;
  double peak = -std::numeric_limits<double>::infinity();
  Uncut uncut;
  bool ok = true;
};

// One round of a part; ok false on a failure. (The count of panels is checked
// after each round, which adds at most kRoundSteps.)
void descend(const Path& p, Leg leg, double reached, Part& t) {
  std::vector<Item> stack{t.root};
  std::array<Item, 2> halves;
  for (std::size_t steps = 0; !stack.empty(); ++steps) {
    if (steps == kRoundSteps) {
      t.rest.assign(stack.rbegin(), stack.rend());
      return;
    }
    const Item item = stack.back();
    stack.pop_back();
    switch (step(p, leg, item, reached, t.peak, t.uncut, halves)) {
      case Step::Failed:
        t.ok = false;
        return;
      case Step::Uncut:
        break;
      case Step::Panel:
        t.panels.push_back({leg, item.a, item.b});
        break;
      case Step::Split:
        stack.push_back(halves[1]);
        stack.push_back(halves[0]);
        break;
    }
  }
}

// Below this many open items the cut runs breadth first on the calling
// thread; the subtrees of as many items are then cut in parallel.
constexpr std::size_t kShareItems = 256;
// From this many panels, a leg's parts are copied into the joined list in
// parallel.
constexpr std::size_t kParallelCopy = 8192;

// Cuts [a, b] into panels (step); records the largest real part at the ends.
// Which items become panels does not depend on the order in which they are
// taken: the cut runs breadth first until kShareItems items are open, then
// depth first below each of them in rounds on the worker pool, and the panels
// are joined in order, as a plain depth-first pass would list them.
bool cut(const Path& p, Leg leg, double a, double b, std::vector<Panel>& out, double& peak, double reached,
         Uncut& uncut) {
  // An open item, or (open false) a panel.
  struct Slot {
    Item item;
    bool open;
  };
  std::vector<Slot> slots;
  cplx prev = log_integrand(p, leg, a);
  peak = std::fmax(peak, prev.real());
  for (int i = 1; i <= kStartPanels; ++i) {
    const double u = i == kStartPanels ? b : a + (b - a) * static_cast<double>(i) / kStartPanels;
    const cplx l = log_integrand(p, leg, u);
    slots.push_back({{a + (b - a) * static_cast<double>(i - 1) / kStartPanels, u, prev, l, 0}, true});
    prev = l;
  }
  std::size_t open = slots.size();
  std::array<Item, 2> halves;
  while (open > 0 && open < kShareItems) {
    std::vector<Slot> next;
    next.reserve(2 * slots.size());
    open = 0;
    for (const Slot& slot : slots) {
      if (!slot.open) {
        next.push_back(slot);
        continue;
      }
      switch (step(p, leg, slot.item, reached, peak, uncut, halves)) {
        case Step::Failed:
          return false;
        case Step::Uncut:
          break;
        case Step::Panel:
          next.push_back({slot.item, false});
          break;
        case Step::Split:
          next.push_back({halves[0], true});
          next.push_back({halves[1], true});
          open += 2;
          break;
      }
    }
    slots = std::move(next);
    if (out.size() + (slots.size() - open) > kMaxPanels) return false;
  }

  // The parts of the open slots, in order, then those of later rounds.
  std::vector<Part> parts;
  for (const Slot& slot : slots) {
    if (slot.open) parts.emplace_back(slot.item);
  }
  std::size_t counted = out.size() + (slots.size() - open);
  for (std::size_t lo = 0, hi = parts.size(); lo < hi; lo = hi, hi = parts.size()) {
    numerics::parallel::for_each_claimed(hi - lo, true,
                                         [&](std::uint64_t i) { descend(p, leg, reached, parts[lo + i]); });
    for (std::size_t i = lo; i < hi; ++i) {
      if (!parts[i].ok) return false;
      counted += parts[i].panels.size();
      parts[i].first_child = parts.size();
      // (By index: the parts may move as they grow.)
      for (std::size_t r = 0; r < parts[i].rest.size(); ++r) {
        const Item item = parts[i].rest[r];
        parts.emplace_back(item);
      }
    }
    if (counted > kMaxPanels) return false;
  }

  // The panels joined in order: their places in one pass, then the parts
  // copied into them, in parallel where they are many.
  std::vector<std::size_t> at(parts.size()), slot_at(slots.size());
  std::size_t end = out.size();
  const auto place = [&](const auto& self, std::size_t i) -> void {
    const Part& t = parts[i];
    at[i] = end;
    end += t.panels.size();
    peak = std::fmax(peak, t.peak);
    uncut.most += t.uncut.most;
    uncut.least += t.uncut.least;
    for (std::size_t c = 0; c < t.rest.size(); ++c) self(self, t.first_child + c);
  };
  const std::size_t start = end;
  for (std::size_t i = 0, k = 0; i < slots.size(); ++i) {
    slot_at[i] = end;
    if (slots[i].open) {
      place(place, k++);
    } else {
      ++end;
    }
  }
  // (Room to spare: the later legs append without moving the list.)
  if (out.capacity() < end) out.reserve(2 * end);
  out.resize(end);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].open) out[slot_at[i]] = {leg, slots[i].item.a, slots[i].item.b};
  }
  numerics::parallel::for_each_claimed(parts.size(), end - start >= kParallelCopy, [&](std::uint64_t i) {
    std::copy(parts[i].panels.begin(), parts[i].panels.end(), out.begin() + at[i]);
  });
  return true;
}

// ln Gamma(x) for x > 0 (lgamma_r: plain lgamma writes the global signgam).
double log_gamma(double x) noexcept {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

// True when every panel of the radial leg changes the log-integrand l by at
// most kPanelStep: a flat one does by its test, and one cut at the depth limit
// is narrower than kPanelStep / (2 max |l'|), with l = n ln u + v/u^2 - w u^2
// + const on u in [1, s_end] (v = 1/(2 eta^2), w = z^2 eta^2 / 2). A piece of
// the leg from l_a to l_b then holds at least |l_b - l_a| / kPanelStep panels.
bool radial_panels_move_little(const Path& p, double s_end) noexcept {
  const double e2 = p.abs_eta * p.abs_eta;
  const double slope = std::fabs(static_cast<double>(p.n)) + 1.0 / e2 + modulus(p.z2) * e2 * s_end;
  const double finest = std::ldexp((s_end - 1.0) / kStartPanels, -kMaxDepth);
  return finest * slope <= 0.5 * kPanelStep;
}

// A count of panels beyond kMaxPanels by more than rounding.
bool beyond_panel_limit(double count) noexcept { return count > 1.01 * static_cast<double>(kMaxPanels); }

// One node's term w f(t) t' / e^peak and its share of the bound.
struct NodeTerm {
  cplx term;
  double weight;
};

// The kNodes terms of one panel. Where every node would add an exact zero,
// zeros without evaluating them.
void panel_terms(const Path& p, const Panel& q, double peak, NodeTerm* out) noexcept {
  if (q.leg != Leg::Arc && straight_bound(p, q.leg, q.a, q.b) < peak - kUnderflow) {
    std::fill(out, out + kNodes, NodeTerm{{0.0, 0.0}, 0.0});
    return;
  }
  const Rule& g = rule();
  const double half = 0.5 * (q.b - q.a), mid = 0.5 * (q.a + q.b);
  for (std::size_t i = 0; i < kNodes; ++i) {
    const cplx l = log_integrand(p, q.leg, mid + half * g.x[i]);
    const cplx f = cexp({l.real() - peak, l.imag()});
    const double wt = half * g.w[i];
    const cplx t{wt * f.real(), wt * f.imag()};
    out[i] = {t, norm1(t) * (1.0 + norm1(l))};
  }
}

BoundedKambe failed() noexcept {
  return {{std::numeric_limits<double>::quiet_NaN(), 0.0}, std::numeric_limits<double>::infinity()};
}

// The arc's turn from arg eta to the tail's direction -arg zeta. While
// Re(zeta eta) > 0 it is the short way, -arg(zeta eta). Beyond, it is
// -(arg zeta + arg eta), each angle in its principal range: the continuation
// of the real path from a positive eta and a positive z that the gamma
// series follows (its ladder crosses the cut of Gamma(a, w) in the direction
// of arg zeta + arg eta), up to 3 pi / 2 either way.
double arc_turn(cplx zeta, cplx eta) noexcept {
  const cplx ze = mul(zeta, eta);
  if (ze.real() > 0.0) return -std::atan2(ze.imag(), ze.real());
  return -(std::atan2(eta.imag(), eta.real()) + std::atan2(zeta.imag(), zeta.real()));
}

}  // namespace

bool kambe_path_overflows(std::int32_t n, cplx z, cplx eta) noexcept {
  if (is_zero(z) || is_zero(eta) || !numerics::is_finite(z) || !numerics::is_finite(eta)) return false;
  const cplx zeta = detail::zeta_of(z);
  const double abs_eta = modulus(eta), abs_z = modulus(zeta);
  const double radius = 1.0 / std::sqrt(abs_z);
  const double stretch = radius / abs_eta;  // S
  const double r = detail::half_inverse_square(eta).real();
  if (!(stretch >= 2.0) || !(r > kOverflowLog)) return false;

  const cplx w = 0.5 * mul(mul(z, z), mul(eta, eta));
  const double abs_w = modulus(w);
  const double nd = static_cast<double>(n);
  const double m = std::fabs(nd + 3.0), p = std::fmax(nd + 3.0, 0.0);
  const double log_e = r - w.real() + (nd + 3.0) * std::log(abs_eta);
  // Relative distance of the leg-A integral from E: on x in [0, x0] within
  // |h'/h|_max |h/h0|_max / Re v, and on the rest of the leg with its end term
  // within e^(-x0 Re v) |h/h0|_max (1 + |h'/h|_max). A split x0 near 1/2 suits
  // low orders, a smaller one high orders, whose (1 - x)^(-(n+3)/2) grows.
  const double s2 = stretch * stretch;
  const double far_slope = std::log1p(0.5 * m * s2 + abs_w * s2 * s2);
  bool close = false;
  for (const double x0 : {0.5, 0.125, 0.03125}) {
    const double q = 1.0 - x0;
    const double near = -std::log(r) - 0.5 * p * std::log(q) + std::fabs(w.real()) * x0 / q +
                        std::log(0.5 * m / q + abs_w / (q * q));
    const double far = -x0 * r + p * std::log(stretch) + 0.5 * abs_z + far_slope;
    close = close || (near <= -2.0 * kLn2 && far <= -2.0 * kLn2);
  }
  // The arc and the tail.
  const double log_radius = std::log(radius);
  const double arc = std::log(std::fmax(0.5 * kPi, std::fabs(arc_turn(zeta, eta)))) + (nd + 1.0) * log_radius + abs_z;
  const double tail = n >= 0 ? 0.5 * abs_z + log_gamma(0.5 * (nd + 1.0)) + 0.5 * (nd - 1.0) * kLn2 -
                                   (nd + 1.0) * std::log(abs_z)
                             : 0.5 * abs_z + nd * log_radius + 0.5 * std::log(0.5 * kPi) - std::log(abs_z);
  const double rest = std::fmax(arc, tail) + kLn2;
  return close && std::isfinite(log_e) && std::isfinite(rest) && rest <= log_e - 3.0 &&
         log_e - 2.0 * kLn2 > kOverflowLog + kOverflowMargin;
}

BoundedKambe kambe_path(std::int32_t n, cplx z, cplx eta) noexcept {
  const cplx zeta = detail::zeta_of(z);
  if (is_zero(z) || is_zero(eta) || !numerics::is_finite(z) || !numerics::is_finite(eta)) return failed();

  Path p{};
  p.n = n;
  p.z2 = mul(z, z);
  p.theta = std::atan2(eta.imag(), eta.real());
  p.alpha = std::atan2(zeta.imag(), zeta.real());
  p.abs_eta = modulus(eta);
  set_direction(p.theta, p.radial_cos, p.radial_sin);
  p.radius = std::fmax(p.abs_eta, 1.0 / std::sqrt(modulus(zeta)));
  p.log_abs_eta = std::log(p.abs_eta);
  p.log_radius = std::log(p.radius);
  const double turn = arc_turn(zeta, eta);
  const double end_angle = p.theta + turn;

  const double s_end = p.radius / p.abs_eta;
  const bool move_little = s_end > 1.0 && radial_panels_move_little(p, s_end);
  // The radial leg alone may need more than kMaxPanels panels.
  if (move_little) {
    const cplx change = log_integrand(p, Leg::Radial, s_end) - log_integrand(p, Leg::Radial, 1.0);
    if (beyond_panel_limit(modulus(change) / kPanelStep)) return failed();
  }
  // A value that the peak reaches: the ends of the radial leg and the arc.
  double reached = -std::numeric_limits<double>::infinity();
  if (s_end > 1.0) {
    reached = std::fmax(log_integrand(p, Leg::Radial, 1.0).real(), log_integrand(p, Leg::Radial, s_end).real());
  }
  if (turn != 0.0) {
    reached = std::fmax(reached, std::fmax(log_integrand(p, Leg::Arc, p.theta).real(),
                                           log_integrand(p, Leg::Arc, end_angle).real()));
  }

  std::vector<Panel> panels;
  double peak = -std::numeric_limits<double>::infinity();
  enum class Cut { Done, Failed, Open };
  // The panels of the three legs; radial items far below `level` are left
  // uncut unless it is -inf. Open where the bounds of their panels leave
  // undecided whether the path needs more than kMaxPanels.
  const auto cut_path = [&](double level) {
    panels.clear();
    peak = -std::numeric_limits<double>::infinity();
    Uncut uncut;
    if (s_end > 1.0 && !cut(p, Leg::Radial, 1.0, s_end, panels, peak, level, uncut)) return Cut::Failed;
    if (turn != 0.0 && !cut(p, Leg::Arc, p.theta, end_angle, panels, peak, level, uncut)) return Cut::Failed;
    // The tail's direction is -alpha up to the rounding of theta + turn; the
    // arc ends on it exactly by using end_angle for both.
    p.alpha = -end_angle;
    set_direction(-p.alpha, p.tail_cos, p.tail_sin);
    double r_end = 2.0 * p.radius;
    for (int i = 0;; ++i) {
      const double l = log_integrand(p, Leg::Tail, r_end).real();
      const double l_half = log_integrand(p, Leg::Tail, 0.5 * r_end).real();
      if (l < peak - kTail && l < l_half) break;
      if (i >= 200 || !std::isfinite(l)) return Cut::Failed;
      r_end *= 2.0;
    }
    if (!cut(p, Leg::Tail, p.radius, r_end, panels, peak, level, uncut)) return Cut::Failed;
    if (!std::isfinite(peak)) return Cut::Failed;
    const double counted = static_cast<double>(panels.size());
    if (counted + uncut.most <= static_cast<double>(kMaxPanels)) return Cut::Done;
    return counted + uncut.least > static_cast<double>(kMaxPanels) ? Cut::Failed : Cut::Open;
  };
  Cut c = cut_path(reached);
  if (c == Cut::Open) c = cut_path(-std::numeric_limits<double>::infinity());
  if (c != Cut::Done) return failed();

  // The node terms are summed in panel order, so that the sums are those of
  // one plain pass. Blocks of panels are evaluated chunk by chunk, while one
  // participant sums the block before.
  std::array<std::vector<NodeTerm>, 2> terms;
  for (auto& t : terms) t.resize(std::min(panels.size(), kBlockPanels) * kNodes);
  cplx sum{0.0, 0.0};
  double magnitude = 0.0;
  std::span<const NodeTerm> last;
  // (In locals: the sums then stay in registers, the terms may alias them.)
  const auto add = [&] {
    cplx s = sum;
    double m = magnitude;
    for (const NodeTerm& x : last) {
      s += x.term;
      m += x.weight;
    }
    sum = s;
    magnitude = m;
  };
  for (std::size_t first = 0, b = 0; first < panels.size(); first += kBlockPanels, ++b) {
    const std::size_t count = std::min(kBlockPanels, panels.size() - first);
    NodeTerm* out = terms[b % 2].data();
    // Task 0 sums the previous block, if any; the others fill chunks.
    const std::size_t shift = last.empty() ? 0 : 1;
    const std::size_t tasks = (count + kChunkPanels - 1) / kChunkPanels + shift;
    numerics::parallel::for_each_claimed(tasks, count >= kParallelPanels, [&](std::uint64_t i) {
      if (i < shift) return add();
      const std::size_t lo = (i - shift) * kChunkPanels;
      for (std::size_t j = lo; j < std::min(lo + kChunkPanels, count); ++j) {
        panel_terms(p, panels[first + j], peak, out + j * kNodes);
      }
    });
    last = {out, count * kNodes};
  }
  add();
  if (!numerics::is_finite(sum) || !std::isfinite(magnitude)) return failed();
  // e^peak times the sums, formed from mantissas and exponents.
  const ScaledComplex e = scaled_exp({peak, 0.0});
  const ScaledComplex v = e * normalized(sum);
  const int k = static_cast<int>(std::fmax(std::fmin(static_cast<double>(e.exponent), 1e6), -1e6));
  return {unscaled(v), std::ldexp(modulus(e.mantissa) * magnitude, k)};
}

}  // namespace quorix_core::special::integrals::kambe
