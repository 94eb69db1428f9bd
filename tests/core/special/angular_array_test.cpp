// Angular arrays and their residual: broadcasting, tangent and cotangent
// checks, derivatives against finite differences, the dot-product test and
// identical results for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/special/legendre/legendre.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace ql = quorix_core::special::legendre;
using ql::AngularFunction;
using ql::cplx;
using quorix_test::error_text;
using quorix_test::same_bits;

namespace {

constexpr AngularFunction kL = AngularFunction::Legendre, kPi = AngularFunction::Pi, kTau = AngularFunction::Tau;
using Reals = std::vector<double>;
using Complexes = std::vector<cplx>;

// Builds a residual from broadcast degree, order and argument arrays; if creation is refused, the
// check records a failure with its message.
ql::AngularResidual residual(Reals d, Reals m, Complexes x, AngularFunction f) {
  auto r = ql::AngularResidual::create(std::move(d), std::move(m), std::move(x), f);
  EXPECT_TRUE(r) << error_text(r);
  return std::move(r).value();
}

// Argument derivative of a single element; on failure the check records it and NaN is returned, so
// later comparisons fail instead of reading an empty result.
cplx derivative(AngularFunction f, double l, double m, cplx x) {
  auto d = residual({l}, {m}, {x}, f).argument_derivative(0);
  EXPECT_TRUE(d) << error_text(d);
  return d ? *d : cplx{NAN, NAN};
}

// Restores the default thread budget when a test ends.
struct ThreadBudget {
  // Sets the thread count for the scope; the destructor passes nullopt, so the default returns
  // even when an assertion leaves the test early.
  explicit ThreadBudget(std::uint64_t n) { quorix_core::threads::set_num_threads(n); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

}  // namespace

TEST(AngularArray, BroadcastLengths) {
  // Length-1 degree and order arrays broadcast over five arguments, and the last element must
  // equal the scalar evaluation bit for bit.
  auto five = ql::angular_array({3}, {1}, {0.1, 0.2, 0.3, 0.4, {0.5, 1}}, kL);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->values.size(), 5u);
  EXPECT_TRUE(same_bits(five->values[4], *ql::angular_value(kL, 3, 1, {0.5, 1})));
  EXPECT_EQ(five->residual.length(), 5u);
  // An empty degree array against length-1 orders and arguments yields an empty result, not an
  // error.
  auto empty = ql::angular_array({}, {1}, {0.5}, kTau);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty());
  for (Reals degrees : {Reals{1, 2, 3}, Reals{}}) {
    // Three degrees against five arguments, or no degrees against two arguments, cannot be
    // broadcast.
    auto bad = ql::angular_array(degrees, {0}, degrees.empty() ? Complexes{0.1, 0.2} : Complexes{0.1, 0.2, 0.3, 0.4, 0.5}, kL);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), ql::kAngularLengths);
  }
  // The first failing element's error, whatever the path.
  for (std::size_t n : {10u, 3000u}) {
    Complexes x(n, 0.5);
    // Element 7 gets a complex argument while the degree 2.5 is not an integer; both sizes must
    // report that element's message.
    x[7] = {0.5, 1e-3};
    auto r = ql::angular_array({2.5}, {0}, x, kL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), ql::kRealDegreeArgument);
  }
}

TEST(AngularArray, TangentAndCotangentChecks) {
  const auto r = residual({2}, {0}, {0.1, 0.5, 0.9}, kL);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tangents must have length 1 or 3 and be finite, so lengths 2 and 0, a NaN entry and an
  // infinite entry are each refused.
  for (Complexes t : {Complexes{1, 2}, Complexes{}, Complexes{{1, nan}}, Complexes{1, INFINITY, 0}}) {
    auto p = r.pushforward(t);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), ql::kAngularTangent);
  }
  // Cotangents get no length-1 broadcast: length 1, length 4 and a NaN entry are each refused.
  for (Complexes g : {Complexes{1}, Complexes{1, 2, 3, 4}, Complexes{1, {0, nan}, 0}}) {
    auto p = r.pullback(g);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), ql::kAngularCotangent);
  }
  // d/dx P_2(x) = 3x: a length-1 tangent applies to every element.
  auto p = r.pushforward(Complexes{{2, 0}});
  ASSERT_TRUE(p);
  // With tangent 2 the result is 2·3x, that is 3.0 at x = 0.5 and 5.4 at x = 0.9.
  EXPECT_NEAR(std::abs((*p)[1] - cplx(3.0)), 0, 1e-15);
  EXPECT_NEAR(std::abs((*p)[2] - cplx(5.4)), 0, 1e-15);
  auto g = residual({2}, {0}, {0.5}, kL).pullback(Complexes{{1, 0}});
  ASSERT_TRUE(g);
  // The pullback multiplies by the conjugate derivative: 1·conj(3·0.5) = 1.5.
  EXPECT_NEAR(std::abs((*g)[0] - cplx(1.5)), 0, 1e-15);
}

TEST(AngularArray, ZeroTangentsSkipUndefinedDerivatives) {
  // dP_1^1/dx is infinite at x = 1.
  const auto r = residual({1}, {1}, {1.0, 0.5}, kL);
  // Element 0 sits at x = 1, where the derivative is infinite, but its tangent is zero, so that
  // zero comes back with its sign bits intact.
  auto p = r.pushforward(Complexes{{-0.0, 0.0}, {1, 0}});
  ASSERT_TRUE(p);
  EXPECT_TRUE(same_bits((*p)[0], {-0.0, 0.0}));
  // A nonzero tangent at x = 1 reaches the undefined derivative and fails.
  auto bad = r.pushforward(Complexes{1.0, 1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "special-function evaluation failed: angular argument derivative is undefined or non-finite");
  // A zero cotangent on element 0 likewise lets the pullback succeed.
  ASSERT_TRUE(r.pullback(Complexes{0.0, 1.0}));
  // Tau at m = 0 is P_l^1: undefined at +-1 for l >= 1, zero at degree 0.
  for (double x : {1.0, -1.0}) {
    EXPECT_FALSE(residual({3}, {0}, {x}, kTau).argument_derivative(0));
    EXPECT_TRUE(same_bits(derivative(kTau, 0, 0, x), {0, 0}));
  }
}

TEST(AngularArray, SharedArgumentPullbackSumsInIndexOrder) {
  const cplx x{0.3, 0.2};
  // Four degrees share one argument, so the pullback returns a single value summed over all four
  // elements.
  const auto r = residual({1, 2, 3, 4}, {0}, {x}, kTau);
  const Complexes g{{1, 0}, {0, 1}, {2, -1}, {0.5, 0.5}};
  auto pb = r.pullback(g);
  ASSERT_TRUE(pb);
  ASSERT_EQ(pb->size(), 1u);
  cplx want{0, 0};
  for (int i = 0; i < 4; ++i) want += std::conj(derivative(kTau, i + 1, 0, x)) * g[i];
  EXPECT_NEAR(std::abs((*pb)[0] - want), 0, 1e-13 * std::abs(want));
  // With no degrees, the shared argument still receives one entry, an exact zero.
  auto none = residual({}, {0}, {x}, kTau).pullback(Complexes{});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE(same_bits((*none)[0], {0, 0}));
}

TEST(AngularArray, NonIntegerDegreeEndpointDerivatives) {
  const double v = 2.7;
  // At x = 1 the derivative is v(v + 1)/2, here 3.7·1.35, and it is expected to the bit.
  EXPECT_EQ(derivative(kL, v, 0, 1.0).real(), (v + 1) * (0.5 * v));
  // Order −2 gives exactly −0.25 whatever v is; order 2 matches −(v−1)v(v+1)(v+2)/4 within
  // rounding; order 3 gives an exact zero.
  EXPECT_EQ(derivative(kL, v, -2, 1.0).real(), -0.25);
  EXPECT_NEAR(derivative(kL, v, 2, 1.0).real(), -(v - 1) * v * (v + 1) * (v + 2) / 4, 1e-14);
  EXPECT_TRUE(same_bits(derivative(kL, v, 3, 1.0), {0, 0}));
  // Orders ±1 have infinite derivatives at x = 1 and must fail with the real-degree message.
  for (double m : {1.0, -1.0}) {
    auto d = residual({v}, {m}, {1.0}, kL).argument_derivative(0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "non-finite real-degree Legendre result or derivative");
  }
  const cplx d = derivative(kL, v, 1, 0.3);
  // For a real argument inside (−1, 1) the imaginary part must be exactly +0.
  EXPECT_TRUE(same_bits({0.0, d.imag()}, {0.0, 0.0}));
  // Pi and Tau refuse a non-integer degree, even with a real argument, using the real-degree
  // message.
  for (AngularFunction f : {kPi, kTau}) {
    auto bad = residual({v}, {0}, {0.3}, f).argument_derivative(0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), ql::kRealDegreeArgument);
  }
}

TEST(AngularArray, PushforwardMatchesCentralDifferences) {
  struct Case {
    AngularFunction f;
    double l, m;
    cplx x;
    cplx direction;
  };
  std::vector<Case> cases;
  for (AngularFunction f : {kL, kPi, kTau}) {
    for (double l : {1.0, 4.0, 17.0, 60.0}) {
      for (double m : {-1.0, 0.0, 2.0, l}) {
        // Every combination of f, l, m and x uses the complex unit direction (0.6, −0.8); m = l
        // sets the order equal to the degree.
        for (cplx x : {cplx{0.35, 0}, cplx{-0.8, 0}, cplx{0.3, 0.6}, cplx{1.7, -0.2}}) {
          cases.push_back({f, l, m, x, {0.6, -0.8}});
        }
        // Real |x| > 1 lies on the cut of the sine: real directions only.
        cases.push_back({f, l, m, {-2.5, 0}, {1, 0}});
      }
    }
  }
  // Non-integer degrees in every region, real directions only.
  for (double v : {0.4, 3.3, 15.5, 16.5, 70.2}) {
    for (double m : {-2.0, 0.0, 1.0, 3.0}) {
      for (double x : {-0.999, -0.9, -0.45, -0.1, 0.0, 0.2, 0.3, 0.8, 0.99}) cases.push_back({kL, v, m, x, {1, 0}});
    }
  }
  for (const auto& c : cases) {
    const auto r = residual({c.l}, {c.m}, {c.x}, c.f);
    auto p = r.pushforward(Complexes{c.direction});
    ASSERT_TRUE(p) << error_text(p);
    // The step grows with |x|, so it stays relative for large arguments.
    const double h = 1e-6 * std::max(1.0, std::abs(c.x));
    auto plus = ql::angular_value(c.f, c.l, c.m, c.x + h * c.direction);
    auto minus = ql::angular_value(c.f, c.l, c.m, c.x - h * c.direction);
    ASSERT_TRUE(plus && minus);
    const cplx fd = (*plus - *minus) / (2 * h);
    // The tolerance scale adds |f(x+h)|·1e-9/h, a term that grows as the step shrinks, to |fd|;
    // the 1e-300 keeps the scale positive when both terms vanish.
    const double scale = std::abs(fd) + std::abs(*plus) / h * 1e-9 + 1e-300;
    EXPECT_LT(std::abs((*p)[0] - fd), 2e-5 * scale) << int(c.f) << " l=" << c.l << " m=" << c.m << " x=" << c.x;
  }
}

TEST(AngularArray, PullbackIsTheAdjointOfThePushforward) {
  // Re <g, J t> = Re <J^H g, t>, element by element and with a shared argument.
  const Reals degrees{0, 1, 3, 8, 20, 2.5, 7.25, 33.3};
  const Reals orders{0, 1, -2, 3, -7, 1, -2, 5};
  const Complexes xs{{0.2, 0.1}, {-0.5, 0}, {1.3, 0.4}, {0.7, -0.2}, {0.1, 0}, {0.6, 0}, {-0.7, 0}, {0.9, 0}};
  const Complexes t{{1, 2}, {-0.5, 0.3}, {0.2, -1}, {1, 1}, {0, 2}, {0.7, 0.1}, {-1, 0.5}, {0.3, 0.3}};
  const Complexes g{{0.4, -1}, {2, 0.5}, {-0.3, 0.8}, {1, 0}, {0.5, 0.5}, {0.2, -0.9}, {1, 1}, {-2, 0.1}};
  auto dot = [](const Complexes& a, const Complexes& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (std::conj(a[i]) * b[i]).real();
    return s;
  };
  for (AngularFunction f : {kL, kPi, kTau}) {
    Reals d = degrees;
    if (f != kL) d.resize(5);  // non-integer degrees are Legendre-only
    const std::size_t n = d.size();
    const auto r = residual(d, Reals(orders.begin(), orders.begin() + n), Complexes(xs.begin(), xs.begin() + n), f);
    const Complexes tn(t.begin(), t.begin() + n), gn(g.begin(), g.begin() + n);
    auto jt = r.pushforward(tn);
    auto jg = r.pullback(gn);
    ASSERT_TRUE(jt && jg);
    // lhs is Re⟨g, J t⟩ and rhs is Re⟨J^H g, t⟩; they must agree to rounding.
    const double lhs = dot(gn, *jt), rhs = dot(*jg, tn);
    EXPECT_NEAR(lhs, rhs, 1e-13 * (std::fabs(lhs) + 1)) << int(f);
    // Shared argument, shared tangent.
    const auto shared = residual(d, Reals(orders.begin(), orders.begin() + n), {xs[5]}, f);
    auto st = shared.pushforward(Complexes{t[0]});
    auto sg = shared.pullback(gn);
    ASSERT_TRUE(st && sg);
    EXPECT_NEAR(dot(gn, *st), dot(*sg, {t[0]}), 1e-13 * (std::fabs(dot(gn, *st)) + 1));
  }
}

TEST(AngularArray, SameResultsOnOneAndEightThreads) {
  // 1023 elements stay serial, 4096 go to the pool with several threads.
  for (std::size_t n : {1023u, 1024u, 4096u}) {
    Reals degrees(n), orders(n);
    Complexes xs(n), tangent(n), cotangent(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Every third element has a half-integer degree with a real argument, which non-integer
      // degrees need; the others combine integer degrees with complex arguments.
      degrees[i] = i % 3 == 2 ? 0.5 + double(i % 37) : double(i % 40);
      orders[i] = double(int(i % 7) - 3);
      xs[i] = i % 3 == 2 ? cplx{std::cos(0.01 * i), 0} : cplx{std::cos(0.01 * i), 0.3 * std::sin(0.07 * i)};
      tangent[i] = {std::sin(0.3 * i), 1.0};
      cotangent[i] = {1.0, std::cos(0.2 * i)};
    }
    std::vector<Complexes> results;
    // The ThreadBudget restores the default thread count at the end of each pass.
    for (std::uint64_t threads : {1u, 8u}) {
      ThreadBudget budget(threads);
      auto a = ql::angular_array(degrees, orders, xs, kL);
      ASSERT_TRUE(a) << error_text(a);
      auto p = a->residual.pushforward(tangent);
      auto g = a->residual.pullback(cotangent);
      // The shared-argument pullback is included too: its sum over all elements must come out
      // bit-identical on both thread counts.
      auto s = residual(degrees, orders, {xs[2]}, kL).pullback(cotangent);
      ASSERT_TRUE(p && g && s) << error_text(p) << error_text(g) << error_text(s);
      Complexes all = a->values;
      all.insert(all.end(), p->begin(), p->end());
      all.insert(all.end(), g->begin(), g->end());
      all.insert(all.end(), s->begin(), s->end());
      results.push_back(std::move(all));
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) {
      // Equality is bitwise, with no tolerance.
      ASSERT_TRUE(same_bits(results[0][i], results[1][i])) << n << " " << i;
    }
  }
}
