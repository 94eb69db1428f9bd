// The half-integer-order series of the reciprocal term and its coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/lattice/half_integer_orders.hpp"

namespace {

using namespace quorix_core::lattice::reciprocal;
using quorix_core::lattice::reduced::Got;
using quorix_core::lattice::reduced::PlaneCache;

// Relative check with a floor of 1 on the scale: for |b| = 0.1 the allowed gap is 1e-15 absolute,
// for |b| = 10 it is 1e-14.
bool near(cplx a, cplx b, double tol = 1e-15) { return std::abs(a - b) <= tol * std::fmax(1.0, std::abs(b)); }

TEST(LatticeHalfOrders, SmallCoefficients) {
  // Every coefficient input gets the same derivative 0.5 along the single direction, so the
  // derivative slots of the coefficients are exercised alongside their values.
  const auto J = [](cplx v) { return Jet<1>{v, {cplx(0.5, 0.0)}}; };
  const cplx alpha(0.3, 0.2), beta(-0.7, 0.1), c(0.4, -0.2), d(1.3, 0.5), e(0.6, 0.8);
  // With a first field of -1 the series stops after u = 1: beta at u = 0, -alpha/2 at u = 1, and
  // zero from u = 2 on; with 0 only the constant 1 at u = 0 survives.
  const LineCoefficient<1> one{-1, J(alpha), J(beta)};
  EXPECT_TRUE(near(one(0).value, beta));
  EXPECT_TRUE(near(one(1).value, -alpha / 2.0));
  EXPECT_TRUE(one(2).is_zero());
  const LineCoefficient<1> zero{0, J(alpha), J(beta)};
  EXPECT_EQ(zero(0).value, cplx(1.0, 0.0));
  EXPECT_TRUE(zero(1).is_zero());

  // With first field 2 and m = 0, the checks read d at u = 0, exactly 1 at u = 1 and c^2/2 at u =
  // 2.
  const PlaneCoefficient<1> two{2, 0, J(c), J(d), J(e)};
  EXPECT_TRUE(near(two(0).value, d));
  EXPECT_TRUE(near(two(1).value, 1.0));
  EXPECT_TRUE(near(two(2).value, c * c / 2.0));
  // First field 1: the u = 0 term vanishes and u = 1 gives -c.
  const PlaneCoefficient<1> first{1, 0, J(c), J(d), J(e)};
  EXPECT_TRUE(first(0).is_zero());
  EXPECT_TRUE(near(first(1).value, -c));
  // |m| = 1: the factor e^|m|
  const PlaneCoefficient<1> sectoral{1, -1, J(c), J(d), J(e)};
  EXPECT_TRUE(near(sectoral(0).value, e));

  // c exactly zero: width 0 keeps j = 2u only; jets keep j = 2u - 1 for the
  // derivatives of -c
  const PlaneCoefficient<0> flat0{1, 0, Jet<0>{}, Jet<0>::constant(d), Jet<0>::constant(e)};
  EXPECT_TRUE(flat0(1).is_zero());
  // c has value 0 but derivative 2, so the u = 1 coefficient keeps a zero value and the derivative
  // -2 instead of being dropped as zero.
  const PlaneCoefficient<1> flat1{1, 0, Jet<1>{{0.0, 0.0}, {cplx(2.0, 0.0)}}, J(d), J(e)};
  const Jet<1> g = flat1(1);
  EXPECT_EQ(g.value, cplx(0.0, 0.0));
  EXPECT_TRUE(near(g.derivatives[0], -2.0));
}

// A record that answers I_n = n + 0.5i and logs the calls.
struct Recorder {
  // Every call appends one entry, so tests compare the exact order of calls.
  std::vector<std::string> log;
  bool prefer = false;
  // The weight is ignored; only the order n is logged.
  void weigh(std::int32_t n, cplx) { log.push_back("weigh " + std::to_string(n)); }
  Got<0> get(std::int32_t n) {
    log.push_back("get " + std::to_string(n));
    Got<0> g;
    g.jet = Jet<0>::constant(cplx(n, 0.5));
    return g;
  }
  // The cache is not touched; only the call and its order are recorded.
  Jet<0> get_plane_cached(std::int32_t n, PlaneCache&) {
    log.push_back("plane " + std::to_string(n));
    return Jet<0>::constant(cplx(n, 0.5));
  }
  // Logs the question before answering with the preset flag.
  bool prefers_single() {
    log.push_back("prefers");
    return prefer;
  }
};

TEST(LatticeHalfOrders, PassesWeightsAndOrders) {
  // Zero at u = 1 so that order is skipped; otherwise 1 + u, giving 1 at u = 0 and 3 at u = 2.
  const auto coefficient = [](std::int32_t u) { return Jet<0>::constant(u == 1 ? 0.0 : 1.0 + u); };
  const cplx p0(0.5, 0.0), x(0.3, 0.1);
  Recorder plain;
  const Jet<0> once = half_integer_orders<0>(plain, 2, p0, x, coefficient, false, nullptr);
  EXPECT_EQ(plain.log, (std::vector<std::string>{"get 1", "get -3"}));  // u = 1 has a zero coefficient
  const cplx step = 2.0 * x * x;
  // Each u contributes p0 (2x^2)^u I_(1-2u) coefficient(u): u = 0 gives p0 I_1 times 1, u = 1 is
  // skipped, u = 2 gives p0 step^2 I_(-3) times 3.
  const cplx expected = p0 * cplx(1, 0.5) * 1.0 + p0 * step * step * cplx(-3, 0.5) * 3.0;
  EXPECT_LT(std::abs(once.value - expected), 1e-15);

  Recorder small;
  small.prefer = true;
  (void)half_integer_orders<0>(small, 2, p0, x, coefficient, true, nullptr);
  // With the flag set, each order is weighed before it is fetched, then prefers_single is asked
  // once, then the whole pass runs again.
  EXPECT_EQ(small.log, (std::vector<std::string>{"weigh 1", "get 1", "weigh -3", "get -3", "prefers", "weigh 1",
                                                 "get 1", "weigh -3", "get -3"}));
  Recorder none;
  // A top of -1 gives no orders and a zero sum, yet prefers_single is still asked.
  EXPECT_TRUE(half_integer_orders<0>(none, -1, p0, x, coefficient, true, nullptr).is_zero());
  EXPECT_EQ(none.log, (std::vector<std::string>{"prefers"}));
  Recorder cached;
  PlaneCache cache;
  (void)half_integer_orders<0>(cached, 0, p0, x, coefficient, false, &cache);
  EXPECT_EQ(cached.log, (std::vector<std::string>{"plane 1"}));
}

// With real records: the series of a line coefficient with m = 0 and t = 0 is
// p0 I_1, and a NaN coefficient reaches the result.
TEST(LatticeHalfOrders, WithAReducedRecord) {
  using quorix_core::lattice::reduced::Reduced;
  using quorix_core::lattice::reduced::Sheet;
  const cplx a(1.1, 0.3), b(0.4, 0.2);
  Reduced<0> record(Jet<0>::constant(a), Jet<0>::constant(b), Sheet::lower());
  const LineCoefficient<0> zero{0, Jet<0>::constant(0.2), Jet<0>::constant(0.4)};
  const cplx p0(0.7, 0.0);
  // This coefficient is 1 at u = 0 and zero beyond, so with top 0 the series is p0 times the
  // record's I_1.
  const Jet<0> t = half_integer_orders<0>(record, 0, p0, 0.5, zero, false, nullptr);
  // A separate record supplies the expected I_1, so it does not come from the record the series
  // already used.
  Reduced<0> fresh(Jet<0>::constant(a), Jet<0>::constant(b), Sheet::lower());
  EXPECT_EQ(t.value, fresh.value(1).value * p0);
  // A NaN at every u must reach the result instead of being treated as a zero coefficient and
  // skipped.
  const auto nan = [](std::int32_t) { return Jet<0>::constant(cplx(NAN, 0.0)); };
  EXPECT_TRUE(std::isnan(half_integer_orders<0>(record, 1, p0, 0.5, nan, false, nullptr).value.real()));
}

}  // namespace
