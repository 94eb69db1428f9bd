/*
 * Exercises the element-wise incomplete gamma and Kambe array wrappers and the residual objects
 * they return. incgamma_array and intkambe_array check lengths and domains and return values plus
 * a residual. The residual maps tangents forward with pushforward and cotangents back with
 * pullback. A length-1 argument is broadcast, and in pullback it receives the sum over elements.
 * The tests pin exact error tags and messages, the singular cases at zero argument, agreement with
 * central differences and the adjoint identity, and bit-identical output under one and eight
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/special/integrals/arrays.hpp"
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe.hpp"
#include "core/threads/threads.hpp"

namespace qi = quorix_core::special::integrals;
using cplx = std::complex<double>;
using quorix_core::ErrorTag;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ASSERT_FALSE returns only from this helper, so error() is never read from a successful result,
// and the calling test goes on. Each message is compared with the library's exported constant.
template <class T>
void expect_error(const quorix_core::Result<T>& r, ErrorTag tag, const char* message) {
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error().tag(), tag);
  EXPECT_EQ(r.error().message(), message);
}

// sum_i Re(conj(a_i) b_i)
double real_dot(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (std::conj(a[i]) * b[i]).real();
  return s;
}

// Restores the default thread budget at scope exit.
struct ThreadBudget {
  explicit ThreadBudget(std::uint64_t t) { quorix_core::threads::set_num_threads(t); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

}  // namespace

TEST(IncgammaArray, BroadcastsAndValidatesElements) {
  // One degree is broadcast over three arguments, and element 2 must equal the scalar upper_gamma
  // bit for bit.
  const auto three = qi::incgamma_array({0.5}, {{0.3, 0.1}, {2.0, -1.0}, {-4.0, 0.5}});
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->values.size(), 3u);
  EXPECT_EQ(three->values[2], qi::gamma::upper_gamma(0.5, {-4.0, 0.5}));
  expect_error(qi::incgamma_array({0.5, 1.0}, {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}}), ErrorTag::InvalidInput,
               qi::kIntegralLengths);
  // An empty argument with a length-1 degree is valid and gives empty values and a residual of
  // count 0. A length-2 degree against it is a length error.
  const auto empty = qi::incgamma_array({0.5}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
  EXPECT_EQ(empty->residual.count(), 0u);
  expect_error(qi::incgamma_array({0.5, 1.0}, {}), ErrorTag::InvalidInput, qi::kIntegralLengths);

  // These cases bracket the accepted degrees: -128 and 127.5 pass (below), while ±128.5, 1.25 and
  // non-finite degrees fail.
  for (double l : {1.25, 128.5, -128.5, kNaN, kInf, -kInf}) {
    expect_error(qi::incgamma_array({l}, {{1.0, 0.0}}), ErrorTag::InvalidInput, qi::kGammaDomain);
  }
  for (cplx z : {cplx{kInf, 0.0}, cplx{1.0, kNaN}}) {
    expect_error(qi::incgamma_array({1.0}, {z}), ErrorTag::InvalidInput, qi::kGammaDomain);
  }
  EXPECT_TRUE(qi::incgamma_array({-128.0, 127.5}, {{2.0, 1.0}}).ok());
}

TEST(IncgammaArray, TangentsAtZeroAndTheirChecks) {
  // Three degrees at z = 0, with the argument broadcast. There d/dz Gamma(s, z) = -z^(s-1) e^(-z)
  // is -1 for s = 1, 0 for s = 2 and infinite for s = 0.5.
  auto r = qi::IncgammaResidual::create({1.0, 2.0, 0.5}, {{0.0, 0.0}});
  ASSERT_TRUE(r.ok());
  const cplx t{2.0, 0.0};
  const auto one = qi::IncgammaResidual::create({1.0}, {{0.0, 0.0}})->pushforward(std::vector<cplx>{t});
  ASSERT_TRUE(one.ok());
  // For s = 1, the derivative -1 times the tangent 2 gives -2.
  EXPECT_EQ((*one)[0], cplx(-2.0, 0.0));
  const auto two = qi::IncgammaResidual::create({2.0}, {{0.0, 0.0}})->pushforward(std::vector<cplx>{t});
  EXPECT_EQ((*two)[0], cplx(0.0, 0.0));
  // The length-1 tangent is broadcast, so it reaches the s = 0.5 element, whose infinite
  // derivative is refused.
  expect_error(r->pushforward(std::vector<cplx>{t}), ErrorTag::SpecialFunction, qi::kGammaDerivative);
  // A zero tangent skips the singular element.
  const auto skipped = r->pushforward(std::vector<cplx>{t, t, {-0.0, 0.0}});
  ASSERT_TRUE(skipped.ok());
  // The skipped element's real part comes back as a negative zero, like its tangent.
  EXPECT_TRUE(std::signbit((*skipped)[2].real()));

  // Tangents broadcast only from length 1, so length 2 against three elements fails. A non-finite
  // entry fails with the same message.
  expect_error(r->pushforward(std::vector<cplx>{t, t}), ErrorTag::InvalidInput, qi::kGammaTangent);
  expect_error(r->pushforward(std::vector<cplx>{{kNaN, 0.0}}), ErrorTag::InvalidInput, qi::kGammaTangent);
  // Cotangents must be full length; a length-1 cotangent is refused rather than broadcast.
  expect_error(r->pullback(std::vector<cplx>{t}), ErrorTag::InvalidInput, qi::kIntegralCotangent);
  expect_error(r->pullback(std::vector<cplx>{t, t, {0.0, kInf}}), ErrorTag::InvalidInput, qi::kIntegralCotangent);
  // A zero cotangent at the singular element contributes zero; the length-1
  // argument receives the sum.
  const auto g = r->pullback(std::vector<cplx>{t, t, {0.0, 0.0}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->size(), 1u);
  // The three elements add to -1*2 + 0*2 + 0 = -2.
  EXPECT_EQ((*g)[0], cplx(-2.0, 0.0));
  // A nonzero cotangent at s = 0.5 meets the infinite derivative.
  expect_error(r->pullback(std::vector<cplx>{t, t, t}), ErrorTag::SpecialFunction, qi::kGammaDerivative);
}

TEST(IncgammaArray, DerivativesAgreeWithDifferencesAndEachOther) {
  const std::vector<double> degrees = {-3.5, -2.0, 0.0, 0.5, 1.0, 4.0, 7.5};
  const std::vector<cplx> z = {{0.7, 0.2}, {2.0, -1.5}, {-1.2, 0.8}, {3.0, 3.0}, {0.1, -0.4}, {5.5, 0.5}, {-2.0, -2.0}};
  const auto a = qi::incgamma_array(degrees, z);
  ASSERT_TRUE(a.ok());
  const std::vector<cplx> t = {{0.3, -0.2}, {1.0, 0.0}, {0.0, 1.0}, {-0.5, 0.4}, {0.2, 0.2}, {0.1, -1.0}, {0.6, 0.3}};
  const auto push = a->residual.pushforward(t);
  ASSERT_TRUE(push.ok());
  // Central differences along t with h = 1e-6 have truncation error near h^2 and rounding error
  // near eps/h, both far below the 1e-7 tolerance. The max with the value keeps the test
  // meaningful where the derivative is small.
  const double h = 1e-6;
  for (std::size_t i = 0; i < z.size(); ++i) {
    const cplx fd = (qi::gamma::upper_gamma(degrees[i], z[i] + h * t[i]) -
                     qi::gamma::upper_gamma(degrees[i], z[i] - h * t[i])) / (2 * h);
    EXPECT_LE(std::abs(fd - (*push)[i]), 1e-7 * std::max(std::abs(fd), std::abs(a->values[i]))) << i;
  }
  const std::vector<cplx> c = {{1.0, 0.5}, {-0.3, 0.2}, {0.7, -0.7}, {0.0, 1.0}, {2.0, 0.0}, {-1.0, -1.0}, {0.4, 0.9}};
  const auto pull = a->residual.pullback(c);
  ASSERT_TRUE(pull.ok());
  // Adjoint check: real_dot(c, J t) must equal real_dot(pullback of c, t) to 1e-13 relative.
  EXPECT_NEAR(real_dot(c, *push), real_dot(*pull, t), 1e-13 * std::abs(real_dot(c, *push)));
}

TEST(IntkambeArray, BroadcastsAndValidatesElements) {
  // Three orders against length-1 z and eta. The first argument vector is z and the second eta, as
  // the scalar call below shows.
  const auto a = qi::intkambe_array({-4, 0, 3}, {std::vector<cplx>{{1.0, 0.2}}, std::vector<cplx>{{0.8, 0.0}}});
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->values.size(), 3u);
  EXPECT_EQ(a->values[2], qi::kambe::kambe(3, {1.0, 0.2}, {0.8, 0.0}));
  expect_error(qi::intkambe_array({1, 2}, {std::vector<cplx>{{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}},
                                           std::vector<cplx>{{1.0, 0.0}}}),
               ErrorTag::InvalidInput, qi::kIntegralLengths);
  // |n| = 261 and INT32_MAX lie outside the order domain; 260 and -260 are accepted below.
  for (std::int32_t n : {261, -261, std::numeric_limits<std::int32_t>::max()}) {
    expect_error(qi::intkambe_array({n}, {std::vector<cplx>{{1.0, 0.0}}, std::vector<cplx>{{1.0, 0.0}}}),
                 ErrorTag::InvalidInput, qi::kKambeDomain);
  }
  expect_error(qi::intkambe_array({0}, {std::vector<cplx>{{1.0, 0.0}}, std::vector<cplx>{{kInf, 0.0}}}),
               ErrorTag::InvalidInput, qi::kKambeDomain);
  // eta = 0 is in the domain; element 0, with n = 260, evaluates to real +inf.
  const auto at_zero = qi::intkambe_array({260, -260}, {std::vector<cplx>{{1.0, 0.0}}, std::vector<cplx>{{0.0, 0.0}}});
  ASSERT_TRUE(at_zero.ok());
  EXPECT_EQ(at_zero->values[0], cplx(kInf, 0.0));
}

TEST(IntkambeArray, TangentsAtZeroArgumentAndOrderChecks) {
  // z = 0: n = -3 has only the eta part; n = -2 with dz != 0 is singular.
  auto m3 = qi::IntkambeResidual::create({-3}, {std::vector<cplx>{{0.0, 0.0}}, std::vector<cplx>{{0.9, 0.1}}});
  const cplx dz{0.5, 0.0}, deta{0.0, 0.25};
  const auto t = m3->pushforward({std::vector<cplx>{dz}, std::vector<cplx>{deta}});
  ASSERT_TRUE(t.ok());
  // Only the eta term survives here, so the z tangent contributes nothing for n = -3.
  EXPECT_EQ((*t)[0], qi::kambe_eta_derivative(-3, {0.0, 0.0}, {0.9, 0.1}) * deta);
  auto m2 = qi::IntkambeResidual::create({-2}, {std::vector<cplx>{{0.0, 0.0}}, std::vector<cplx>{{0.9, 0.1}}});
  expect_error(m2->pushforward({std::vector<cplx>{dz}, std::vector<cplx>{{0.0, 0.0}}}), ErrorTag::SpecialFunction,
               qi::kKambeDerivative);
  // With both tangents zero (negative zeros), the singular z term is skipped. The result is +0,
  // unlike the incomplete gamma case, which keeps the tangent's sign.
  const auto both_zero = m2->pushforward({std::vector<cplx>{{-0.0, 0.0}}, std::vector<cplx>{{0.0, -0.0}}});
  EXPECT_EQ((*both_zero)[0], cplx(0.0, 0.0));
  EXPECT_FALSE(std::signbit((*both_zero)[0].real()));
  // A dz of length 2 against one element, then a NaN in deta: both are tangent errors.
  expect_error(m2->pushforward({std::vector<cplx>{dz, dz}, std::vector<cplx>{dz}}), ErrorTag::InvalidInput,
               qi::kKambeTangent);
  expect_error(m2->pushforward({std::vector<cplx>{dz}, std::vector<cplx>{{0.0, kNaN}}}), ErrorTag::InvalidInput,
               qi::kKambeTangent);

  // A context rebuilt from out-of-range orders: the derivative elements
  // refuse them before any order arithmetic (n + 2 would overflow).
  for (std::int32_t n : {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 261}) {
    auto r = qi::IntkambeResidual::create({n}, {std::vector<cplx>{{1.0, 0.0}}, std::vector<cplx>{{1.0, 0.0}}});
    // create accepts these orders, so only the derivative paths reject them, on each of the dz,
    // eta and pullback routes.
    ASSERT_TRUE(r.ok());
    expect_error(r->pushforward({std::vector<cplx>{dz}, std::vector<cplx>{{0.0, 0.0}}}), ErrorTag::InvalidInput,
                 qi::kKambeDomain);
    expect_error(r->pushforward({std::vector<cplx>{{0.0, 0.0}}, std::vector<cplx>{deta}}), ErrorTag::InvalidInput,
                 qi::kKambeDomain);
    expect_error(r->pullback(std::vector<cplx>{{1.0, 0.0}}), ErrorTag::InvalidInput, qi::kKambeDomain);
  }
  // ... and so are non-finite arguments, with the value path's message.
  const struct {
    cplx z, eta;
  } bad[] = {{{kNaN, 0.0}, {1.0, 0.0}}, {{1.0, 0.0}, {0.0, std::numeric_limits<double>::infinity()}}};
  for (const auto& b : bad) {
    auto r = qi::IntkambeResidual::create({2}, {std::vector<cplx>{b.z}, std::vector<cplx>{b.eta}});
    ASSERT_TRUE(r.ok());
    expect_error(r->pushforward({std::vector<cplx>{dz}, std::vector<cplx>{{0.0, 0.0}}}), ErrorTag::InvalidInput,
                 qi::kKambeDomain);
    expect_error(r->pushforward({std::vector<cplx>{{0.0, 0.0}}, std::vector<cplx>{deta}}), ErrorTag::InvalidInput,
                 qi::kKambeDomain);
    expect_error(r->pullback(std::vector<cplx>{{1.0, 0.0}}), ErrorTag::InvalidInput, qi::kKambeDomain);
  }
}

TEST(IntkambeArray, DerivativesAgreeWithDifferencesAndEachOther) {
  const std::vector<std::int32_t> orders = {-9, -4, -3, -2, -1, 0, 1, 2, 6};
  const std::vector<cplx> z = {{1.0, 0.0}, {0.7, 0.3}, {2.5, -0.4}, {1.2, 0.1}, {0.4, 0.0},
                               {3.0, 1.0}, {1.1, -0.9}, {0.9, 0.2}, {1.6, 0.0}};
  const std::vector<cplx> eta = {{1.0, 0.0}};  // broadcast
  const auto a = qi::intkambe_array(orders, {z, eta});
  ASSERT_TRUE(a.ok());
  // deta has length 1 and is broadcast, so the difference below moves the shared eta by the same
  // step in every element.
  std::vector<cplx> dz, deta = {{0.2, -0.1}};
  // Deterministic directions of unit modulus that vary with the index.
  for (std::size_t i = 0; i < z.size(); ++i) dz.emplace_back(std::cos(1.7 * i), std::sin(0.9 * i));
  const auto push = a->residual.pushforward({dz, deta});
  ASSERT_TRUE(push.ok());
  const double h = 1e-6;
  for (std::size_t i = 0; i < z.size(); ++i) {
    const cplx fd = (qi::kambe::kambe(orders[i], z[i] + h * dz[i], eta[0] + h * deta[0]) -
                     qi::kambe::kambe(orders[i], z[i] - h * dz[i], eta[0] - h * deta[0])) / (2 * h);
    EXPECT_LE(std::abs(fd - (*push)[i]), 1e-7 * std::max(std::abs(fd), std::abs(a->values[i]))) << i;
  }
  // Dot-product test over both arguments; eta's cotangent is the index-order sum.
  std::vector<cplx> c;
  for (std::size_t i = 0; i < z.size(); ++i) c.emplace_back(std::sin(2.3 * i + 1), std::cos(0.4 * i));
  const auto pull = a->residual.pullback(c);
  ASSERT_TRUE(pull.ok());
  // The broadcast eta gets a single cotangent entry, the sum over all nine elements.
  ASSERT_EQ((*pull)[1].size(), 1u);
  const double lhs = real_dot(c, *push);
  // The z and eta pullbacks, each paired with its own tangent, must together match the forward
  // pairing.
  const double rhs = real_dot((*pull)[0], dz) + real_dot((*pull)[1], deta);
  EXPECT_NEAR(lhs, rhs, 1e-13 * std::abs(lhs));
}

TEST(IntegralArrays, IdenticalWithOneAndEightThreads) {
  // Above the parallel threshold, with broadcast and full-length inputs.
  const std::size_t n = 3000;
  std::vector<double> degrees;
  std::vector<std::int32_t> orders;
  std::vector<cplx> z, t, c;
  for (std::size_t i = 0; i < n; ++i) {
    // Degrees cycle from -15 to 15 in steps of 0.5 and orders from -20 to 20. Re z stays at least
    // 0.1, so z stays away from zero.
    degrees.push_back(0.5 * static_cast<double>(static_cast<int>(i % 61) - 30));
    orders.push_back(static_cast<std::int32_t>(i % 41) - 20);
    z.emplace_back(0.1 + 3.0 * std::fabs(std::sin(0.37 * i)), 2.0 * std::cos(0.91 * i));
    t.emplace_back(std::cos(0.7 * i), std::sin(1.1 * i));
    c.emplace_back(std::sin(0.3 * i), std::cos(0.5 * i));
  }
  struct Outputs {
    std::vector<cplx> gv, gt, gp, kv, kt, kz, ke;
  };
  auto run = [&] {
    Outputs o;
    auto g = qi::incgamma_array(degrees, z);
    EXPECT_TRUE(g.ok());
    o.gv = g->values;
    o.gt = *g->residual.pushforward(t);
    o.gp = *g->residual.pullback(c);
    auto k = qi::intkambe_array(orders, {z, std::vector<cplx>{{0.8, 0.1}}});
    EXPECT_TRUE(k.ok());
    o.kv = k->values;
    o.kt = *k->residual.pushforward({t, std::vector<cplx>{{0.3, 0.0}}});
    auto pull = *k->residual.pullback(c);
    o.kz = pull[0];
    o.ke = pull[1];
    return o;
  };
  Outputs one, eight;
  {
    ThreadBudget budget(1);
    one = run();
  }
  {
    ThreadBudget budget(8);
    eight = run();
  }
  // EXPECT_EQ on double vectors demands bitwise-equal results. Spreading the work over eight
  // threads must therefore change neither any element nor the reduction that forms the single eta
  // cotangent.
  EXPECT_EQ(one.gv, eight.gv);
  EXPECT_EQ(one.gt, eight.gt);
  EXPECT_EQ(one.gp, eight.gp);
  EXPECT_EQ(one.kv, eight.kv);
  EXPECT_EQ(one.kt, eight.kt);
  EXPECT_EQ(one.kz, eight.kz);
  EXPECT_EQ(one.ke, eight.ke);
  EXPECT_EQ(one.ke.size(), 1u);
}
