// Translation plans against the vector waves they translate: a wave about
// one origin equals the translated sum of regular waves about another
// (checked with waves built from their definitions), and the matrices of
// regular and outgoing translations compose as a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/sw/plan/plan.hpp"
#include "vsw_reference.hpp"

namespace {

using quorix_core::sw::Mode;
using quorix_core::sw::plan::TranslationPlan;
using cplx = std::complex<double>;
using Point = std::array<double, 3>;

Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Point& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

std::vector<Mode> up_to(std::uint32_t lmax) { return *quorix_core::sw::modes(lmax); }

// Pair values of a plan as a destination x source matrix, column-major.
struct Block {
  std::uint64_t rows = 0, cols = 0;
  std::vector<cplx> v;
  cplx operator()(std::uint64_t i, std::uint64_t j) const { return v[i + rows * j]; }
};

Block block(const std::vector<Mode>& destination, const std::vector<Mode>& source, bool helicity, bool singular,
            cplx k, const Point& d) {
  auto plan = TranslationPlan::between(destination, source, helicity);
  EXPECT_TRUE(plan);
  auto values = plan->values(d, singular, k);
  EXPECT_TRUE(values) << values.error().display();
  auto pairs = plan->evaluate_table(*values);
  return {destination.size(), source.size(), *pairs};
}

Block product(const Block& a, const Block& b) {
  Block c{a.rows, b.cols, std::vector<cplx>(a.rows * b.cols)};
  for (std::uint64_t j = 0; j < b.cols; ++j)
    for (std::uint64_t l = 0; l < a.cols; ++l)
      for (std::uint64_t i = 0; i < a.rows; ++i) c.v[i + c.rows * j] += a(i, l) * b(l, j);
  return c;
}

struct FieldCase {
  bool helicity;
  bool singular;
  cplx k;
};

class PlanReconstruction : public ::testing::TestWithParam<FieldCase> {};

TEST_P(PlanReconstruction, WaveAboutSourceIsSumOfRegularWavesAboutDestination) {
  const auto [helicity, singular, k] = GetParam();
  const Point s{0.3, -0.2, 0.1}, t{0.9, 0.5, -0.4};
  const Point d = minus(t, s);
  // outgoing series converge geometrically in |p - t| / |t - s|: more degrees
  const auto lmax = static_cast<std::uint32_t>(std::ceil(std::abs(k) * norm(d))) + (singular ? 25 : 15);
  const auto destination = up_to(lmax);
  const auto source = up_to(3);
  const Block r = block(destination, source, helicity, singular, k, d);
  const std::vector<Point> points{{1.1, 0.4, -0.25}, {0.7, 0.6, -0.3}, {0.95, 0.3, -0.55}};
  for (const Point& p : points) {
    ASSERT_LT(norm(minus(p, t)), norm(d));
    std::vector<quorix_test::vsw::Vec> about_t;
    for (const Mode& nu : destination) about_t.push_back(quorix_test::vsw::wave(nu, helicity, false, k, minus(p, t)));
    for (std::size_t j = 0; j < source.size(); ++j) {
      const auto want = quorix_test::vsw::wave(source[j], helicity, singular, k, minus(p, s));
      quorix_test::vsw::Vec got{};
      for (std::size_t i = 0; i < destination.size(); ++i)
        for (int c = 0; c < 3; ++c) got[c] += r(i, j) * about_t[i][c];
      const double scale = std::max({std::abs(want[0]), std::abs(want[1]), std::abs(want[2])});
      for (int c = 0; c < 3; ++c) {
        EXPECT_LT(std::abs(got[c] - want[c]), 1e-10 * scale)
            << "source mode " << j << " component " << c << " got " << got[c] << " want " << want[c];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, PlanReconstruction,
                         ::testing::Values(FieldCase{false, false, {2.5, 0.0}}, FieldCase{false, true, {2.5, 0.0}},
                                           FieldCase{true, false, {2.5, 0.0}}, FieldCase{true, true, {2.5, 0.0}},
                                           FieldCase{false, false, {1.7, 0.4}}, FieldCase{false, true, {1.7, 0.4}},
                                           FieldCase{true, false, {1.7, 0.4}}, FieldCase{true, true, {3.1, 0.2}}));

}  // namespace

namespace {

// Translations compose: R(a + b) = R(a) R(b); S(a + b) = R(a) S(b) for |a| < |b|
// and S(a) R(b) for |b| < |a|. The inner sum over modes is truncated, so the
// inner list runs to a higher degree than the outer ones.
TEST(SwPlanGroup, TranslationsCompose) {
  const Point a{0.15, -0.1, 0.2}, b{0.6, 0.9, -0.5};
  const Point ab{a[0] + b[0], a[1] + b[1], a[2] + b[2]};
  const auto outer = up_to(3), inner = up_to(28);
  for (bool helicity : {false, true}) {
    for (cplx k : {cplx{2.0, 0.0}, cplx{1.5, 0.3}}) {
      const Block rab = block(outer, outer, helicity, false, k, ab);
      const Block rr = product(block(outer, inner, helicity, false, k, a), block(inner, outer, helicity, false, k, b));
      const Block sab = block(outer, outer, helicity, true, k, ab);
      const Block rs = product(block(outer, inner, helicity, false, k, a), block(inner, outer, helicity, true, k, b));
      const Block sr = product(block(outer, inner, helicity, true, k, b), block(inner, outer, helicity, false, k, a));
      double rscale = 0.0, sscale = 0.0;
      for (const cplx& x : rab.v) rscale = std::max(rscale, std::abs(x));
      for (const cplx& x : sab.v) sscale = std::max(sscale, std::abs(x));
      for (std::size_t i = 0; i < rab.v.size(); ++i) {
        EXPECT_LE(std::abs(rr.v[i] - rab.v[i]), 1e-12 * rscale) << i;
        EXPECT_LE(std::abs(rs.v[i] - sab.v[i]), 1e-10 * sscale) << i;
        EXPECT_LE(std::abs(sr.v[i] - sab.v[i]), 1e-10 * sscale) << i;
      }
      // R(0) = I
      const Block r0 = block(outer, outer, helicity, false, k, {0.0, 0.0, 0.0});
      for (std::uint64_t i = 0; i < r0.rows; ++i)
        for (std::uint64_t j = 0; j < r0.cols; ++j) EXPECT_LE(std::abs(r0(i, j) - (i == j ? 1.0 : 0.0)), 1e-14);
    }
  }
}

// In the parity basis T(-d) = (-1)^(l + lambda) T(d) between equal
// polarisations and -(-1)^(l + lambda) T(d) between different ones.
TEST(SwPlanGroup, ReversalParity) {
  const auto modes = up_to(4);
  const Point d{0.4, -0.3, 0.7}, minus_d{-0.4, 0.3, -0.7};
  for (bool singular : {false, true}) {
    const cplx k{1.9, 0.25};
    const Block t = block(modes, modes, false, singular, k, d);
    const Block r = block(modes, modes, false, singular, k, minus_d);
    for (std::uint64_t i = 0; i < t.rows; ++i) {
      for (std::uint64_t j = 0; j < t.cols; ++j) {
        double sign = ((modes[i].l + modes[j].l) % 2) ? -1.0 : 1.0;
        if (modes[i].pol != modes[j].pol) sign = -sign;
        EXPECT_LE(std::abs(r(i, j) - sign * t(i, j)), 1e-13 * (1.0 + std::abs(t(i, j)))) << i << " " << j;
      }
    }
  }
}

}  // namespace
