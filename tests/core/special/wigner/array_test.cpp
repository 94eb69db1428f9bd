/*
 * Tests the batched Wigner D evaluator, which pairs each label with angles broadcast from vectors
 * of length 1 or n. It returns the values together with a WignerDResidual whose pushforward maps
 * angle tangents to value tangents and whose pullback maps value cotangents to angle gradients.
 * The tests cover broadcasting and length errors, and derivatives checked against central
 * differences and against each other. They also cover the validation of tangents and cotangents,
 * labels that reach the residual through create without checks, and bit-identical results and
 * error choice under different thread budgets. Seeded generators keep every random case
 * reproducible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "core/special/wigner.hpp"
#include "core/threads/threads.hpp"

namespace qw = quorix_core::special::wigner;
namespace qt = quorix_core::threads;
using cplx = std::complex<double>;
using quorix_core::ErrorTag;
using qw::WignerLabel;
using Vec = std::vector<cplx>;

namespace {

// Checks both the error category and the reported message constant, so a test fails if either the
// kind of failure or its wording changes.
void expect_error(const quorix_core::Error& e, ErrorTag tag, const char* message) {
  EXPECT_EQ(e.tag(), tag);
  EXPECT_EQ(e.message(), message);
}

// Restores the default thread budget when a test ends.
struct ThreadsScope {
  // Resetting in the destructor, not at the end of the test body, also covers a failed ASSERT that
  // returns early, so one test's budget never reaches the next.
  explicit ThreadsScope(std::uint64_t n) { qt::set_num_threads(n); }
  ~ThreadsScope() { qt::set_num_threads(std::nullopt); }
};

Vec random_angles(std::mt19937& rng, std::size_t n, double imag) {
  std::uniform_real_distribution<double> u(-3.0, 3.0), v(-imag, imag);
  Vec out(n);
  for (auto& z : out) z = {u(rng), v(rng)};
  return out;
}

// The degree lies in [0, lmax] and k lies in [-l, l], but m may be -l-1, which exercises the
// out-of-range order that evaluates to zero.
std::vector<WignerLabel> random_labels(std::mt19937& rng, std::size_t n, int lmax) {
  std::vector<WignerLabel> out(n);
  for (auto& a : out) {
    a.l = std::uniform_int_distribution<int>(0, lmax)(rng);
    // a few orders outside the degree: they give 0
    a.m = std::uniform_int_distribution<int>(-a.l - 1, a.l)(rng);
    a.k = std::uniform_int_distribution<int>(-a.l, a.l)(rng);
  }
  return out;
}

// Real part of the Hermitian pairing, the sum of conj(a_i) b_i, under which pullback is the
// adjoint of pushforward; for example a = {i}, b = {1} gives Re(-i) = 0. Reads b at every index of
// a.
double re_dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (std::conj(a[i]) * b[i]).real();
  return s;
}

}  // namespace

// One label with five-element phi and psi and a one-element theta broadcasts to five outputs;
// lengths 5 and 3 cannot be matched and are rejected.
TEST(WignerDArray, BroadcastLengths) {
  const std::vector<WignerLabel> one{{3, 1, -2}};
  const Vec five{0.1, 0.2, cplx(0.3, 0.1), 0.4, 0.5}, three{0.1, 0.2, 0.3};
  const auto r = qw::wigner_d_array(one, five, {cplx(0.7, -0.2)}, five);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->values.size(), 5u);
  EXPECT_EQ(r->residual.count(), 5u);
  // Exact equality: the array path must give the same bits as the scalar wigner_d for each
  // element.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->values[i], *qw::wigner_d(3, 1, -2, five[i], cplx(0.7, -0.2), five[i]));
  expect_error(qw::wigner_d_array(one, five, three, five).error(), ErrorTag::InvalidInput, qw::kWignerLengths);
  expect_error(qw::WignerDResidual::create(one, five, Vec{}, five).error(), ErrorTag::InvalidInput,
               qw::kWignerLengths);
  // Any length 0 with the others 0 or 1: empty.
  const auto empty = qw::wigner_d_array({}, {0.1}, {0.2}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
  // The tangents mirror the input lengths 1, 1 and 0, and the output has the zero length of the
  // broadcast.
  EXPECT_TRUE(empty->residual.pushforward(Vec{1.0}, Vec{1.0}, Vec{}).value().empty());
  const auto g = empty->residual.pullback(Vec{});
  ASSERT_TRUE(g.ok());
  // Gradients keep the shape of their inputs, so a length-1 angle that feeds no element still gets
  // one zero entry.
  EXPECT_EQ(g->phi, Vec{0.0});
  EXPECT_EQ(g->theta, Vec{0.0});
  EXPECT_TRUE(g->psi.empty());
  // An element error fails the whole array.
  expect_error(qw::wigner_d_array({{2, 0, 0}, {129, 0, 0}}, {0.1}, {0.2}, {0.3}).error(), ErrorTag::InvalidInput,
               qw::kWignerDegreeOrAngle);
}

// Pushforward against central differences (D is holomorphic, so a real step
// along a complex tangent works), pullback against pushforward.
TEST(WignerDArray, PushforwardAndPullback) {
  std::mt19937 rng(11);
  const std::size_t n = 40;
  auto labels = random_labels(rng, n, 12);
  // phi has one entry shared by all 40 elements, so its tangent has one entry and its gradient
  // accumulates every element's contribution.
  const Vec phi = random_angles(rng, 1, 0.3), theta = random_angles(rng, n, 0.3), psi = random_angles(rng, n, 0.3);
  const auto r = qw::wigner_d_array(labels, phi, theta, psi);
  ASSERT_TRUE(r.ok());
  const Vec tphi = random_angles(rng, 1, 1.0), ttheta = random_angles(rng, n, 1.0), tpsi = random_angles(rng, n, 1.0);
  const auto dD = r->residual.pushforward(tphi, ttheta, tpsi);
  ASSERT_TRUE(dD.ok());
  // A central difference has error of order h^2, about 1e-12 here; the tolerance grows with 1 + l
  // because derivatives grow with the degree.
  const double h = 1e-6;
  // Moves every angle along its tangent by s, so (plus - minus) / 2h approximates the directional
  // derivative that pushforward computes.
  auto shifted = [&](double s) {
    Vec p{phi[0] + s * tphi[0]}, t(n), q(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = theta[i] + s * ttheta[i], q[i] = psi[i] + s * tpsi[i];
    return qw::wigner_d_array(labels, p, t, q).value().values;
  };
  const Vec plus = shifted(h), minus = shifted(-h);
  for (std::size_t i = 0; i < n; ++i) {
    const cplx fd = (plus[i] - minus[i]) / (2 * h);
    EXPECT_LE(std::abs((*dD)[i] - fd), 1e-7 * (1.0 + std::abs(fd)) * (1 + labels[i].l)) << i;
  }
  const Vec c = random_angles(rng, n, 1.0);
  const auto g = r->residual.pullback(c);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->phi.size(), 1u);
  ASSERT_EQ(g->theta.size(), n);
  const double lhs = re_dot(c, *dD);
  const double rhs = re_dot(g->phi, tphi) + re_dot(g->theta, ttheta) + re_dot(g->psi, tpsi);
  // Re<c, J t> must equal Re<J^H c, t> summed over all three angle inputs, which holds up to
  // rounding.
  EXPECT_NEAR(lhs, rhs, 1e-12 * (1.0 + std::fabs(lhs)));

  // m = k = 0: no phi or psi gradient; one element: conj(-i m D) c.
  const auto z = qw::wigner_d_array({{4, 0, 0}}, {0.3}, {0.9}, {0.2}).value();
  const auto gz = z.residual.pullback(Vec{cplx(0.5, -1.0)}).value();
  // Exact zeros, because the phase derivatives carry the factors m and k, which are both 0 here.
  EXPECT_EQ(gz.phi[0], cplx(0.0));
  EXPECT_EQ(gz.psi[0], cplx(0.0));
  const auto one = qw::wigner_d_array({{4, 3, -1}}, {0.3}, {0.9}, {0.2}).value();
  const cplx D = one.values[0], c1(0.5, -1.0);
  // With m = 3 the expected phi gradient is conj(-3i D) c = 3i conj(D) c, which is what cplx(0, 3)
  // * std::conj(D) * c1 builds.
  EXPECT_LE(std::abs(one.residual.pullback(Vec{c1}).value().phi[0] - cplx(0, 3) * std::conj(D) * c1), 1e-15);
}

TEST(WignerDArray, TangentAndCotangentChecks) {
  // phi has five entries, so the residual has five elements and theta and psi are broadcast from
  // length 1.
  const auto r = qw::wigner_d_array({{3, 1, 1}}, Vec(5, 0.1), {0.2}, {0.3}).value();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A phi tangent of length 2 matches neither the phi length 5 nor 1.
  expect_error(r.residual.pushforward(Vec(2, 1.0), Vec{1.0}, Vec{1.0}).error(), ErrorTag::InvalidInput, qw::kWignerTangents);
  expect_error(r.residual.pushforward(Vec{1.0}, Vec{1.0}, Vec{}).error(), ErrorTag::InvalidInput, qw::kWignerTangents);
  expect_error(r.residual.pushforward(Vec{1.0}, Vec{cplx(0, nan)}, Vec{1.0}).error(), ErrorTag::InvalidInput,
               qw::kWignerTangents);
  // A single cotangent does not match the five elements.
  expect_error(r.residual.pullback(Vec{1.0}).error(), ErrorTag::InvalidInput, qw::kWignerCotangent);
  Vec c(5, 1.0);
  c[3] = cplx(std::numeric_limits<double>::infinity(), 0);
  expect_error(r.residual.pullback(c).error(), ErrorTag::InvalidInput, qw::kWignerCotangent);

  // Zero tangents and cotangents are not differentiated, even where D overflows.
  const auto big = qw::WignerDResidual::create({{1, 1, 0}}, {cplx(0, 800)}, {0.5}, {0.0}).value();
  // A tangent of -0.0 + 0i also counts as zero.
  EXPECT_EQ(big.pushforward(Vec{0.0}, Vec{cplx(-0.0, 0.0)}, Vec{0.0}).value(), Vec{0.0});
  EXPECT_EQ(big.pullback(Vec{0.0}).value().theta, Vec{0.0});
  expect_error(big.pushforward(Vec{0.0}, Vec{1.0}, Vec{0.0}).error(), ErrorTag::SpecialFunction, qw::kWignerNonFiniteDerivative);
  expect_error(big.pullback(Vec{1.0}).error(), ErrorTag::SpecialFunction, qw::kWignerNonFiniteDerivative);
}

// A residual rebuilt from arbitrary 32-bit labels: the degree is rejected
// before any arithmetic, huge orders of a valid degree give zero.
TEST(WignerDArray, DerivativesOfUncheckedLabels) {
  const int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
  for (const WignerLabel bad : {WignerLabel{big, 0, 0}, WignerLabel{-1, 0, 0}, WignerLabel{129, small, small},
                                WignerLabel{small, small, 0}}) {
    // create accepts these labels unchecked; the degree error only appears in pushforward and
    // pullback.
    const auto r = qw::WignerDResidual::create({bad}, {0.1}, {0.2}, {0.3}).value();
    expect_error(r.pushforward(Vec{1.0}, Vec{1.0}, Vec{1.0}).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
    expect_error(r.pullback(Vec{1.0}).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
  }
  // Valid degrees with orders far outside [-l, l], including INT_MIN, which has no positive
  // counterpart in int.
  for (const WignerLabel far : {WignerLabel{5, small, 0}, WignerLabel{5, 0, small}, WignerLabel{0, big, big}}) {
    const auto r = qw::WignerDResidual::create({far}, {0.1}, {0.2}, {0.3}).value();
    EXPECT_EQ(r.pushforward(Vec{1.0}, Vec{1.0}, Vec{1.0}).value(), Vec{0.0});
    const auto g = r.pullback(Vec{1.0}).value();
    EXPECT_EQ(g.phi[0] + g.theta[0] + g.psi[0], cplx(0.0));
  }
}

// Above the parallel threshold: identical bits with 1 and 8 threads, and the
// error of the lowest failing element whatever the thread count.
TEST(WignerDArray, SameResultsWithOneAndEightThreads) {
  std::mt19937 rng(5);
  const std::size_t n = 5000;
  const auto labels = random_labels(rng, n, 40);
  // psi has one entry, so its gradient is a sum over all 5000 elements, which must still match bit
  // for bit across thread counts.
  const Vec phi = random_angles(rng, n, 0.5), theta = random_angles(rng, n, 0.5), psi = random_angles(rng, 1, 0.5);
  const Vec t1 = random_angles(rng, n, 1.0), t2 = random_angles(rng, 1, 1.0), c = random_angles(rng, n, 1.0);
  struct Out {
    Vec values, tangent;
    qw::WignerDGradients g;
  };
  auto run = [&](std::uint64_t threads) {
    ThreadsScope scope(threads);
    auto r = qw::wigner_d_array(labels, phi, theta, psi).value();
    // t1 serves as the tangent of both phi and theta (length n), and t2 as that of the shared psi
    // (length 1).
    Out o{r.values, r.residual.pushforward(t1, t1, t2).value(), r.residual.pullback(c).value()};
    return o;
  };
  const Out a = run(1), b = run(8);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.tangent, b.tangent);
  EXPECT_EQ(a.g.phi, b.g.phi);
  EXPECT_EQ(a.g.theta, b.g.theta);
  EXPECT_EQ(a.g.psi, b.g.psi);
  ASSERT_EQ(b.g.psi.size(), 1u);

  // Element 3100 has an invalid degree, element 4200 overflows; swapped, the
  // other error is the first.
  for (const auto& [first, second] : std::vector<std::pair<std::size_t, std::size_t>>{{3100, 4200}, {4200, 3100}}) {
    auto bad = labels;
    Vec bphi = phi;
    bad[first] = {200, 0, 0};
    bad[second] = {1, 1, 0};
    bphi[second] = cplx(0, 800);
    for (std::uint64_t threads : {1, 8}) {
      ThreadsScope scope(threads);
      const auto e = qw::wigner_d_array(bad, bphi, theta, psi);
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().tag(), first == 3100 ? ErrorTag::InvalidInput : ErrorTag::SpecialFunction) << threads;
    }
  }
}
