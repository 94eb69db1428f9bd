// Gradients of lattice sums (every width) against central differences of the
// value instance, the one-partial evaluation, the split derivative, shared
// caches and parity zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"

namespace {

using namespace quorix_core::lattice;
using cplx = std::complex<double>;

struct Request {
  Mode mode;
  std::uint64_t d;
  Matrix3 a;
  Vector3 kpar;
  Vector3 r;
  cplx k;
  cplx eta;
};

cplx value(const Request& q, Part part) {
  const auto lattice = cell::BlochLattice::from_array(q.a, q.kpar, q.d);
  EXPECT_TRUE(lattice);
  const auto v = evaluate_shared<0>(q.mode, *lattice, q.r, part, 0, q.k, q.eta, nullptr);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? v->value : cplx{NAN, NAN};
}

// Central difference with step h of the value along one real input.
cplx difference(const Request& q, Part part, const std::function<void(Request&, double)>& move, double h) {
  Request plus = q, minus = q;
  move(plus, h);
  move(minus, -h);
  return (value(plus, part) - value(minus, part)) / (2.0 * h);
}

void expect_near(cplx actual, cplx expected, double scale, const char* what) {
  EXPECT_LE(std::abs(actual - expected), 1e-6 * std::max(std::abs(expected), scale)) << what << " " << actual
                                                                                     << " vs " << expected;
}

const Request kRequests[] = {
    {{WaveKind::Spherical, 2, 1}, 1, {{{1.1, 0, 0}, {}, {}}}, {0.7, 0, 0}, {0.2, -0.1, 0.3}, {2.3, 0.1}, {0.9, 0.0}},
    // Far from the axis: the series over diffraction orders carries the jets.
    {{WaveKind::Spherical, 3, 1}, 1, {{{1.1, 0, 0}, {}, {}}}, {0.7, 0, 0}, {3.6, 4.8, 0.3}, {2.3, 0.01}, {0.9, 0.0}},
    {{WaveKind::Cylindrical, -2, 0}, 1, {{{1.1, 0, 0}, {}, {}}}, {0.7, 0, 0}, {0.3, 0.2, 0.0}, {2.3, 0.1}, {0.9, 0.0}},
    {{WaveKind::Spherical, 3, -1}, 2, {{{1.0, 0.1, 0}, {0.35, 0.9, 0}, {}}}, {0.4, -0.9, 0}, {0.2, 0.3, 0.25},
     {2.3, 0.0}, {0.8, 0.0}},
    {{WaveKind::Cylindrical, 1, 0}, 2, {{{1.0, 0.1, 0}, {0.35, 0.9, 0}, {}}}, {0.4, -0.9, 0}, {0.2, 0.3, 0.0},
     {2.3, 0.0}, {0.8, 0.0}},
    {{WaveKind::Spherical, 1, 1}, 3, {{{1.0, 0.1, 0}, {0.3, 0.9, 0.1}, {0.1, -0.2, 1.2}}}, {0.4, -0.9, 0.3},
     {0.2, 0.3, -0.1}, {2.3, 0.0}, {0.9, 0.0}},
};

TEST(LatticeGradient, AgainstCentralDifferences) {
  for (const Request& q : kRequests) {
    const auto lattice = *cell::BlochLattice::from_array(q.a, q.kpar, q.d);
    for (const Part part : {Part::Whole, Part::Real, Part::Reciprocal}) {
      const auto g = derivatives_part(q.mode, lattice, q.r, part, 0, q.k, q.eta);
      ASSERT_TRUE(g) << g.error().message();
      const double s = std::max(std::abs(g->value), 1.0);
      EXPECT_LE(std::abs(g->value - value(q, part)), 1e-13 * s);
      const double h = 1e-5;
      expect_near(g->dk, difference(q, part, [](Request& r, double t) { r.k += t; }, h), s, "dk");
      // The sums are analytic in k: a step along i k gives i dS/dk.
      if (q.k.imag() > h) {
        expect_near(cplx{0, 1} * g->dk, difference(q, part, [](Request& r, double t) { r.k += cplx{0, t}; }, h), s,
                    "dk imaginary");
      }
      for (std::size_t c = 0; c < 3; ++c) {
        if (q.mode.cylindrical() && c == 2) continue;
        if (q.d == 1 && !q.mode.cylindrical() && c < 2 && q.r[0] == 0 && q.r[1] == 0) continue;
        expect_near(g->dr[c], difference(q, part, [c](Request& r, double t) { r.r[c] += t; }, h), s, "dr");
      }
      for (std::size_t c = 0; c < q.d; ++c) {
        expect_near(g->dkpar[c], difference(q, part, [c](Request& r, double t) { r.kpar[c] += t; }, h), s, "dkpar");
        for (std::size_t e = 0; e < q.d; ++e)
          expect_near(g->da[c][e], difference(q, part, [c, e](Request& r, double t) { r.a[c][e] += t; }, h), s,
                      "da");
      }
      // The split: the two Ewald parts move in opposite directions.
      if (part != Part::Whole) {
        expect_near(g->deta, difference(q, part, [](Request& r, double t) { r.eta += t; }, h), s, "deta");
      } else {
        EXPECT_EQ(g->deta, cplx{});
      }
      // The one-partial evaluation carries the same d/dk.
      const auto tangent = evaluate(q.mode, lattice, q.r, part, 0, q.k, q.eta);
      ASSERT_TRUE(tangent);
      EXPECT_LE(std::abs(tangent->derivatives[0] - g->dk), 1e-12 * std::max(std::abs(g->dk), s));
      EXPECT_EQ(tangent->value, g->value);
    }
    const auto real = derivatives_part(q.mode, lattice, q.r, Part::Real, 0, q.k, q.eta);
    const auto recip = derivatives_part(q.mode, lattice, q.r, Part::Reciprocal, 0, q.k, q.eta);
    EXPECT_EQ(real->deta, -recip->deta);
  }
}

TEST(LatticeGradient, ExplicitSplitForParts) {
  const Request& q = kRequests[3];
  const auto lattice = *cell::BlochLattice::from_array(q.a, q.kpar, q.d);
  const auto g = derivatives_part(q.mode, lattice, q.r, Part::Real, 0, q.k, {-0.0, 0.0});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), kExplicitSplit);
  EXPECT_TRUE(derivatives_part(q.mode, lattice, q.r, Part::Whole, 0, q.k, {}));
}

// Shared caches across the capacity floor(1024 / (l + 2)) and fresh caches agree bit for bit.
TEST(LatticeGradient, DegreeSetEqualsFreshEvaluations) {
  for (const auto& [l, k] : {std::pair{2, cplx{2.3, 0.0}}, std::pair{5, cplx{0.6, 0.02}}}) {
    const Request& q = kRequests[3];
    const auto lattice = *cell::BlochLattice::from_array(q.a, q.kpar, q.d);
    const Vector3 flat{0.2, 0.3, 0.0};
    std::vector<std::int32_t> orders;
    for (std::int32_t m = -l; m <= l; ++m) orders.push_back(m);
    const auto set = spherical_degree_derivatives(static_cast<std::uint64_t>(l), orders, lattice, flat, k, {});
    ASSERT_TRUE(set);
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const auto fresh =
          derivatives_part({WaveKind::Spherical, l, orders[i]}, lattice, flat, Part::Whole, 0, k, {});
      ASSERT_TRUE(fresh);
      EXPECT_EQ((*set)[i].value, fresh->value);
      EXPECT_EQ((*set)[i].dk, fresh->dk);
      EXPECT_EQ((*set)[i].dr, fresh->dr);
      EXPECT_EQ((*set)[i].da, fresh->da);
    }
  }
  const auto lattice = *cell::BlochLattice::from_array(kRequests[3].a, kRequests[3].kpar, 2);
  const std::int32_t m0[] = {0};
  const auto wide = spherical_degree_derivatives((1ull << 32) + 1, m0, lattice, {0.1, 0.2, 0}, {2.0, 0}, {});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), kInvalidMode);
}

// An odd degree at half a lattice vector with kpar reducing to zero: value and
// d/dk exactly zero, the other partials from the sums.
TEST(LatticeGradient, ParityZero) {
  const Matrix3 a{{{1.1, 0, 0}, {}, {}}};
  const double b = 2.0 * M_PI / 1.1;
  const auto lattice = *cell::BlochLattice::from_array(a, {b, 0, 0}, 1);
  const auto g = derivatives_part({WaveKind::Spherical, 1, 0}, lattice, {0, 0, 0.55}, Part::Whole, 0, {2.3, 0}, {});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->value, cplx{});
  EXPECT_EQ(g->dk, cplx{});
  EXPECT_NE(g->dr[2], cplx{});
  const auto split = evaluate({WaveKind::Spherical, 1, 0}, lattice, {0, 0, 0.55}, Part::SplitDerivative, 0,
                              {2.3, 0}, {0.9, 0});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->value, cplx{});
  EXPECT_EQ(split->derivatives[0], cplx{});
}

// On a line the mirror through the shift's plane: at kpar = 0 or at the zone
// edge b/2, with 2 z in {0, +-a}, a sum whose wave parity (l + m spherical, m
// cylindrical on the line) plus the edge's sign (-1)^(2 z / a) is odd vanishes:
// value and d/dk exactly zero, the partial along kpar from the sums; the
// neighbours of each zero do not vanish. At k a = 0.3 these were refused.
TEST(LatticeGradient, LineMirrorZeros) {
  const double a = 1.1, edge = M_PI / a;
  const Matrix3 rows{{{a, 0, 0}, {}, {}}};
  const struct {
    Mode mode;
    double kpar;
    Vector3 r;
    bool zero;
  } cases[] = {
      {{WaveKind::Spherical, 9, 0}, edge, {0, 0, 0}, true},
      {{WaveKind::Spherical, 9, 0}, -edge, {0, 0, 0}, true},
      {{WaveKind::Spherical, 10, 0}, edge, {0, 0, 0.55}, true},
      {{WaveKind::Spherical, 10, 0}, edge, {0, 0, 0}, false},
      {{WaveKind::Spherical, 9, 0}, edge, {0, 0, 0.55}, false},
      {{WaveKind::Spherical, 7, 2}, 0.0, {0.2, -0.1, 0}, true},   // off the axis: the mirror keeps x and y
      {{WaveKind::Spherical, 7, 2}, edge, {0.2, -0.1, -0.55}, false},
      {{WaveKind::Spherical, 8, 2}, edge, {0.2, -0.1, -0.55}, true},
      {{WaveKind::Spherical, 7, 1}, 0.0, {0.2, -0.1, 0}, false},
      {{WaveKind::Cylindrical, 9, 0}, edge, {0, 0, 0}, true},
      {{WaveKind::Cylindrical, -4, 0}, edge, {0.55, 0, 0}, true},
      {{WaveKind::Cylindrical, 9, 0}, edge, {0, 0.1, 0}, false},  // off the line: no mirror
      {{WaveKind::Cylindrical, 9, 0}, std::nextafter(edge, 0.0), {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const auto lattice = *cell::BlochLattice::from_array(rows, {c.kpar, 0, 0}, 1);
    const cplx k{0.3, 0.0};
    const auto v = evaluate_shared<0>(c.mode, lattice, c.r, Part::Whole, 0, k, {}, nullptr);
    const auto g = derivatives_part(c.mode, lattice, c.r, Part::Whole, 0, k, {});
    ASSERT_TRUE(v && g) << c.mode.first << " " << c.kpar << " " << (v ? g.error().message() : v.error().message());
    EXPECT_EQ(v->value == cplx{}, c.zero) << c.mode.first << " " << c.kpar << " " << v->value;
    if (c.zero) {
      EXPECT_EQ(g->value, cplx{});
      EXPECT_EQ(g->dk, cplx{});
      EXPECT_NE(g->dkpar[0], cplx{});
    }
  }
}

}  // namespace
