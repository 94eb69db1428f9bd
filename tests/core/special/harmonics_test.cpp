/*
 * Checks the solid harmonics against five kinds of evidence. First, a reference table, after
 * multiplying by the normalization factor. Second, closed forms at low degree, plus the cases that
 * must come out exactly zero. Third, finite differences of value and gradient, along with the
 * trace and scaling laws. Fourth, the factor table and the visit order of SolidTable. Fifth, where
 * negative orders are mirrored to positive ones. `hess` requests the Hessian carry, while plain
 * `solid` yields the value and gradient with a zero Hessian, so tests compare both against each
 * other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "core/special/harmonics.hpp"

namespace qh = quorix_core::special::harmonics;
using cplx = std::complex<double>;
using qh::Carry;

namespace {

struct SolidCase {
  int l, m;
  double x, y, z;
  cplx value;  // |r|^l Y_l^m
};

const std::vector<SolidCase> kReference = {
#include "data/solid_reference.inc"
};

// Includes points on both halves of the z axis and one in the xy plane, where the azimuth is
// degenerate or z vanishes.
const std::vector<qh::Point> kPoints = {{0.3, -0.4, 0.5}, {-1.2, 0.7, -0.2}, {0.0, 0.0, 2.0},
                                        {0.0, 0.0, -1.5}, {2.5, 1.5, 0.0},   {0.9, -1.1, 1.3}};

qh::SolidHarmonic hess(int l, int m, const qh::Point& p) { return qh::solid<Carry::Hessian>(l, m, p); }

}  // namespace

TEST(SolidHarmonics, NormalizedMatchesSphericalHarmonics) {
  for (const auto& c : kReference) {
    const qh::Point p{c.x, c.y, c.z};
    const double r = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    const cplx got = qh::harmonic_normalization(c.l, c.m) * qh::solid(c.l, c.m, p).value;
    // |Y_l^m| never exceeds sqrt((2l+1)/(4pi)), so this is the largest size the reference value
    // can have; the tolerance is relative to it.
    const double scale = std::pow(r, c.l) * std::sqrt((2.0 * c.l + 1.0) / (4.0 * M_PI));
    EXPECT_LE(std::abs(got - c.value), 1e-13 * scale) << c.l << " " << c.m << " at " << c.x << "," << c.y << "," << c.z;
  }
  EXPECT_EQ(qh::harmonic_normalization(0, 0), 0.28209479177387814);
  // The l = 1, m = 1 factor carries an extra 1/sqrt(2) compared with l = 0, matching R_1^1 = -(x +
  // iy) below.
  EXPECT_NEAR(qh::harmonic_normalization(1, 1), std::sqrt(3.0 / (4.0 * M_PI)) / std::sqrt(2.0), 1e-16);
}

TEST(SolidHarmonics, LowDegreesInClosedForm) {
  const double x = 0.7, y = -0.3, z = 1.9;
  const qh::Point p{x, y, z};
  // Besides p, the origin and a point in the xy plane are included, both of which are edge cases
  // for R_0^0.
  for (const auto& q : std::vector<qh::Point>{p, {0, 0, 0}, {-4, 2, 0}}) {
    const auto r = hess(0, 0, q);
    EXPECT_EQ(r.value, cplx(1.0));
    for (const auto& g : r.gradient) EXPECT_EQ(g, cplx(0.0));
    for (const auto& h : r.hessian) EXPECT_EQ(h, cplx(0.0));
  }
  auto r = qh::solid(1, 1, p);
  EXPECT_EQ(r.value, cplx(-x, -y));
  EXPECT_EQ(r.gradient[0], cplx(-1.0));
  EXPECT_EQ(r.gradient[1], cplx(0.0, -1.0));
  EXPECT_EQ(r.gradient[2], cplx(0.0));
  r = qh::solid(1, -1, p);
  // R_1^-1 = (x - iy)/2, so its gradient is (1/2, -i/2, 0).
  EXPECT_NEAR(std::abs(r.value - cplx(x / 2, -y / 2)), 0.0, 1e-16);
  EXPECT_NEAR(std::abs(r.gradient[0] - cplx(0.5)), 0.0, 1e-16);
  EXPECT_NEAR(std::abs(r.gradient[1] - cplx(0.0, -0.5)), 0.0, 1e-16);
  EXPECT_EQ(qh::solid(1, 0, p).value, cplx(z));
  // R_2^0 = z^2 - (x^2 + y^2)/2, whose constant Hessian diag(-1, -1, 2) has zero trace.
  r = hess(2, 0, p);
  EXPECT_NEAR(r.value.real(), z * z - (x * x + y * y) / 2, 1e-15);
  const double diag[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 2};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(std::abs(r.hessian[i] - diag[i]), 0.0, 1e-15) << i;
  // The default carry leaves the Hessian zero even where it is not.
  for (const auto& h : qh::solid(2, 0, p).hessian) EXPECT_EQ(h, cplx(0.0));
  // |m| > l
  for (const auto& [l, m] : std::vector<std::pair<int, int>>{{1, 2}, {0, -1}, {3, -4}}) {
    const auto z13 = hess(l, m, p);
    EXPECT_EQ(z13.value, cplx(0.0));
    for (const auto& g : z13.gradient) EXPECT_EQ(g, cplx(0.0));
    for (const auto& h : z13.hessian) EXPECT_EQ(h, cplx(0.0));
  }
  // At the origin every l >= 1 vanishes; only l = 1 has a gradient.
  for (int l = 1; l <= 4; ++l) {
    for (int m = -l; m <= l; ++m) {
      const auto o = hess(l, m, {0, 0, 0});
      EXPECT_EQ(o.value, cplx(0.0));
      double g = 0;
      for (const auto& d : o.gradient) g += std::abs(d);
      // R is homogeneous of degree l, so its gradient has degree l - 1 and is non-zero at the
      // origin only when that degree is 0.
      if (l == 1) EXPECT_GT(g, 0.0);
      else EXPECT_EQ(g, 0.0);
    }
  }
}

// Gradient and Hessian against central differences of the value (gradient),
// and of the gradient (Hessian); the trace of the Hessian vanishes (R is
// harmonic) and R(s r) = s^l R(r).
TEST(SolidHarmonics, DerivativesHarmonicityAndHomogeneity) {
  // A central difference has O(h^2) truncation error, so h = 1e-5 leaves about 1e-10 relative
  // error plus rounding, well under the 1e-7 bar.
  const double h = 1e-5;
  for (const auto& p : kPoints) {
    for (int l = 0; l <= 8; ++l) {
      for (int m = -l; m <= l; ++m) {
        const auto r = hess(l, m, p);
        const auto first = qh::solid(l, m, p);
        double scale = 1.0;
        for (double c : p) scale = std::fmax(scale, std::fabs(c));
        // The tolerance scales as max(1, |coord|)^l * sqrt((2l)!), with lgamma(2l+1) = ln((2l)!).
        // For example, l = 2 at (0, 0, 2) gives 4 * sqrt(24), about 19.6.
        scale = std::pow(scale, l) * std::exp(0.5 * std::lgamma(2.0 * l + 1.0));
        EXPECT_EQ(first.value, r.value);
        for (int u = 0; u < 3; ++u) {
          EXPECT_EQ(first.gradient[u], r.gradient[u]);
          qh::Point a = p, b = p;
          a[u] += h;
          b[u] -= h;
          const auto ra = hess(l, m, a), rb = hess(l, m, b);
          const cplx fd = (ra.value - rb.value) / (2 * h);
          EXPECT_LE(std::abs(fd - r.gradient[u]), 1e-7 * scale) << l << " " << m << " u=" << u;
          for (int v = 0; v < 3; ++v) {
            const cplx fdh = (ra.gradient[v] - rb.gradient[v]) / (2 * h);
            EXPECT_LE(std::abs(fdh - r.hessian[3 * u + v]), 1e-7 * scale) << l << " " << m << " " << u << v;
            // The Hessian must be symmetric, which is checked here to rounding level.
            EXPECT_LE(std::abs(r.hessian[3 * u + v] - r.hessian[3 * v + u]), 1e-13 * scale);
          }
        }
        // The trace is the Laplacian, which is zero because R is harmonic.
        EXPECT_LE(std::abs(r.hessian[0] + r.hessian[4] + r.hessian[8]), 1e-13 * scale) << l << " " << m;
        // A negative factor also checks the sign (-1)^l; the bar grows by 1.7^l along with the
        // value.
        const double s = -1.7;
        const auto rs = hess(l, m, {s * p[0], s * p[1], s * p[2]});
        EXPECT_LE(std::abs(rs.value - std::pow(s, l) * r.value), 1e-13 * scale * std::pow(1.7, l)) << l << " " << m;
      }
    }
  }
}

TEST(SolidTable, FactorsAndVisitOrder) {
  const qh::SolidTable t2(2);
  // Entries are indexed l(l+1) + m and equal (-1)^m (l-|m|)!/(l+|m|)!. For example, l = 2, m = 1
  // gives -1!/3! = -1/6.
  const double want[9] = {1, -0.5, 1, -0.5, 1.0 / 24, -1.0 / 6, 1, -1.0 / 6, 1.0 / 24};
  ASSERT_EQ(t2.factors().size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(t2.factors()[i], want[i], 1e-16) << i;
  EXPECT_TRUE(qh::SolidTable(-1).factors().empty());

  std::vector<std::size_t> order;
  qh::SolidTable(1).visit<Carry::Values>({0.1, 0.2, 0.3}, [&](std::size_t i, int, const qh::SolidHarmonic&) {
    order.push_back(i);
  });
  // Within a degree the visit goes m = 0, then the positive orders, then the negative ones: (1,0),
  // (1,1), (1,-1) for indices 2, 3, 1.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 3, 1}));
}

TEST(SolidTable, VisitAgreesWithSolid) {
  const int L = 12;
  const qh::SolidTable table(L);
  for (const auto& p : kPoints) {
    std::vector<int> seen((L + 1) * (L + 1), 0);
    table.visit<Carry::Gradient>(p, [&](std::size_t index, int l, const qh::SolidHarmonic& got) {
      // This inverts index = l(l+1) + m. For example, index 7 at l = 2 gives m = 7 - 6 = 1.
      const int m = static_cast<int>(index) - l * (l + 1);
      ++seen[index];
      const auto want = qh::solid(l, m, p);
      EXPECT_EQ(got.value, want.value) << l << " " << m;
      for (int u = 0; u < 3; ++u) EXPECT_EQ(got.gradient[u], want.gradient[u]) << l << " " << m;
      for (const auto& h : got.hessian) EXPECT_EQ(h, cplx(0.0));
    });
    // There are (L+1)^2 = 169 indices, and each must be visited exactly once.
    for (int c : seen) EXPECT_EQ(c, 1);
    table.visit<Carry::Values>(p, [&](std::size_t index, int l, const qh::SolidHarmonic& got) {
      const int m = static_cast<int>(index) - l * (l + 1);
      EXPECT_EQ(got.value, qh::solid(l, m, p).value);
      for (const auto& g : got.gradient) EXPECT_EQ(g, cplx(0.0));
    });
  }
}

TEST(SolidHarmonics, InRangeMirrorsOnlyWhereTheFactorIsSubnormal) {
  // The first mirrored order of a degree: (l - a)! / (l + a)! below 2^-1022.
  for (int l = 0; l <= 130; ++l) {
    for (int a = 0; a <= l; ++a) {
      const double f = std::fabs(qh::detail::negative_order_factor(l, a));
      // Only negative orders can be mirrored, and only where the factor has fallen below the
      // smallest normal double.
      EXPECT_EQ(qh::mirrored_order(l, -a), a > 0 && f < 0x1p-1022) << l << " " << a;
      EXPECT_FALSE(qh::mirrored_order(l, a));
    }
  }
  EXPECT_FALSE(qh::mirrored_order(85, -85));  // 170! < 2^1022 < 171!
  EXPECT_TRUE(qh::mirrored_order(86, -86));
  // At l = 128 the first mirrored order is 74.
  EXPECT_TRUE(qh::mirrored_order(128, -74));
  EXPECT_FALSE(qh::mirrored_order(128, -73));
  EXPECT_FALSE(qh::mirrored_order(3, -5));  // |m| > l: no harmonic to mirror

  const qh::Point p{0.9, -1.1, 1.3};
  for (int m : {-40, 0, 40}) {
    // not mirrored: the plain harmonic, bit for bit
    const auto got = qh::solid_in_range<Carry::Hessian>(60, m, p);
    const auto want = hess(60, m, p);
    // When no mirroring happens, normalization_order returns m unchanged.
    EXPECT_EQ(qh::normalization_order(60, m), m);
    EXPECT_EQ(got.value, want.value);
    for (int u = 0; u < 9; ++u) EXPECT_EQ(got.hessian[u], want.hessian[u]);
  }
  // mirrored: (-1)^a conj(R_l^a) in every carried component, with the order a
  const auto got = qh::solid_in_range<Carry::Hessian>(100, -95, p);
  const auto plus = hess(100, 95, p);
  EXPECT_EQ(qh::normalization_order(100, -95), 95);
  // Here a = 95, so (-1)^a = -1, which gives the negated conjugate.
  EXPECT_EQ(got.value, -std::conj(plus.value));
  for (int u = 0; u < 3; ++u) EXPECT_EQ(got.gradient[u], -std::conj(plus.gradient[u]));
  for (int u = 0; u < 9; ++u) EXPECT_EQ(got.hessian[u], -std::conj(plus.hessian[u]));
}
