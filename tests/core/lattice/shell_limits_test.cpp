// Shell enumeration order and the shell limits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/lattice/shell_limits.hpp"
#include "core/lattice/visit_cube.hpp"

namespace {

using namespace quorix_core::lattice;
using cell::BlochLattice;
using geometry::visit_cube::Point;

std::vector<Point> shell(std::uint64_t d, std::int64_t n) {
  std::vector<Point> out;
  Point p{};
  auto visit = [&](Point q) -> quorix_core::Status {
    out.push_back(q);
    return {};
  };
  EXPECT_TRUE(geometry::visit_cube::append(p, d, 0, n, true, false, visit));
  return out;
}

TEST(LatticeShells, EnumerationOrder) {
  EXPECT_EQ(shell(1, 0), (std::vector<Point>{{0, 0, 0}}));
  EXPECT_EQ(shell(1, 3), (std::vector<Point>{{-3, 0, 0}, {3, 0, 0}}));
  const auto s = shell(3, 1);
  ASSERT_EQ(s.size(), 26u);
  EXPECT_EQ(s.front(), (Point{-1, -1, -1}));
  const auto at = std::find(s.begin(), s.end(), Point{0, 0, -1});
  ASSERT_NE(at, s.end());
  EXPECT_EQ(*(at + 1), (Point{0, 0, 1}));
}

TEST(LatticeShells, VisitorErrorStopsTheEnumeration) {
  int seen = 0;
  Point p{};
  auto visit = [&](Point) -> quorix_core::Status {
    if (++seen == 3) return quorix_core::Error::non_finite("stop");
    return {};
  };
  const auto status = geometry::visit_cube::append(p, 2, 0, 2, true, false, visit);
  EXPECT_EQ(status.error().display(), "stop");
  EXPECT_EQ(seen, 3);
}

// No lattice point inside the radius has a coordinate beyond the bound: check
// against every point of a generous cube, numbering points in the reduced basis.
TEST(LatticeShells, LargestIndexIsATrueBound) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> shear(-8, 8);
  for (std::uint64_t d = 1; d <= 3; ++d) {
    for (int trial = 0; trial < 40; ++trial) {
      Matrix3 a{};
      for (std::uint64_t i = 0; i < d; ++i)
        for (std::uint64_t j = 0; j < d; ++j) a[i][j] = (i == j ? 1.0 : 0.0) + 0.3 * u(rng);
      for (std::uint64_t i = 1; i < d; ++i) {
        const int c = shear(rng);
        for (std::size_t k = 0; k < 3; ++k) a[i][k] += c * a[0][k];
      }
      const auto lattice = *BlochLattice::from_array(a, {}, d);
      const double radius = 2.5;
      for (bool reduced : {false, true}) {
        const auto& reduction = reduced ? lattice.lattice_reduction : std::optional<cell::Reduction>{};
        const double bound = shells::largest_index(d, lattice.reciprocal, reduction, radius);
        // points r = sum n_i r_i in the reduced basis (the given one when absent)
        Matrix3 rows = a;
        if (reduction) {
          rows = {};
          for (std::uint64_t i = 0; i < d; ++i)
            for (std::uint64_t k = 0; k < d; ++k)
              for (std::size_t c = 0; c < 3; ++c) rows[i][c] += reduction->matrix[i][k] * a[k][c];
        }
        const int reach = d == 1 ? 40 : d == 2 ? 40 : 12;
        for (int x = -reach; x <= reach; ++x)
          for (int y = d >= 2 ? -reach : 0; y <= (d >= 2 ? reach : 0); ++y)
            for (int z = d == 3 ? -reach : 0; z <= (d == 3 ? reach : 0); ++z) {
              const int n[3] = {x, y, z};
              double r2 = 0;
              for (std::size_t c = 0; c < 3; ++c) {
                const double v = n[0] * rows[0][c] + n[1] * rows[1][c] + n[2] * rows[2][c];
                r2 += v * v;
              }
              if (r2 > radius * radius) continue;
              for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(n[i]), bound * (1 + 1e-12)) << d << reduced;
            }
      }
    }
  }
  EXPECT_EQ(shells::largest_index(2, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, std::nullopt, 0.0), 0.0);
  EXPECT_EQ(shells::largest_index(2, {{{1, 0, 0}, {0, 2, 0}, {0, 0, 0}}}, std::nullopt, kTwoPi), 2.0);
}

TEST(LatticeShells, RealShellLimits) {
  const auto l1 = *BlochLattice::from_array({{{1, 0, 0}}}, {}, 1);
  const auto l2 = *BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {}, 2);
  const auto l3 = *BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {}, 3);
  // Re((k eta)^2) <= 0: the defaults
  const std::complex<double> i(0, 1);
  EXPECT_EQ(shells::real_shells(l1, 1.0, i), 200);
  EXPECT_EQ(shells::real_shells(l2, 1.0, i), 32);
  EXPECT_EQ(shells::real_shells(l3, 1.0, i), 16);
  // a very small split: at most 4 D
  EXPECT_EQ(shells::real_shells(l1, 1.0, 1e-4), 800);
  EXPECT_EQ(shells::real_shells(l2, 1.0, 1e-4), 128);
  EXPECT_EQ(shells::real_shells(l3, 1.0, 1e-4), 64);
  // a moderate split: R = sqrt(2 (s + 50) / q), q = (k eta)^2, s = 1 / (2 eta^2)
  // (unit square: the largest index is the radius itself)
  const double eta = 0.3, s = 0.5 / (eta * eta), radius = std::sqrt(2 * (s + 50) / (eta * eta));
  EXPECT_EQ(shells::real_shells(l2, 1.0, eta), static_cast<int>(std::ceil(radius)) + 2);
  EXPECT_EQ(shells::real_shells(l2, 1.0, 0.5), 32);
  // |Im z^2| > Re z^2: d = 3 ignores the small-split clause, d = 2 does not
  const std::complex<double> k(1.0, 0.8);
  EXPECT_EQ(shells::real_shells(l3, k, 0.01), 16);
  EXPECT_GT(shells::real_shells(l2, k, 0.01), 32);
}

TEST(LatticeShells, ReciprocalShellLimits) {
  const auto l2 = *BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {}, 2);
  // Re(1/(k eta)^2) <= 0: both halves from the first radius
  const auto same = shells::reciprocal_shells(l2, {}, 1.0, std::complex<double>(0, 1));
  EXPECT_EQ(same.first, same.second);
  // R1 = |k| sqrt(1 + 100 eta^2) with eta = 30: index 300 / (2 pi) = 47.7
  const auto big = shells::reciprocal_shells(l2, {}, 1.0, 30.0);
  EXPECT_EQ(big.first, 50);
  EXPECT_EQ(big.second, 50);
  // (k eta)^2 close to the imaginary axis: R2 = sqrt(100 / Re(1/(k eta)^2)) far beyond R1
  const std::complex<double> tilted = std::polar(1.0, 0.785);
  const std::complex<double> z2 = tilted * tilted;
  const double r2 = std::sqrt(100.0 / (z2.real() / std::norm(z2)));
  const auto split = shells::reciprocal_shells(l2, {0.3, 0.4, 0}, 1.0, tilted);
  EXPECT_EQ(split.first, 32);
  EXPECT_EQ(split.second, static_cast<int>(std::ceil((r2 + 0.5) / kTwoPi)) + 2);
  EXPECT_GT(split.second, 32);
}

TEST(LatticeShells, PeakShells) {
  const Matrix3 rows = {{{kTwoPi, 0, 0}, {0, kTwoPi, 0}, {0, 0, kTwoPi}}};
  const Mode l2m2{WaveKind::Spherical, 2, 2};
  EXPECT_EQ(shells::peak_shells(l2m2, 1, false, rows, std::nullopt, 1.0, 0.0), 0);
  EXPECT_EQ(shells::peak_shells(l2m2, 1, true, rows, std::nullopt, 1.0, 0.0), 0);
  // l = 4, m = 0, d = 3, derivatives: n = 6, radius sqrt(6 / rate)
  const Mode l4{WaveKind::Spherical, 4, 0};
  EXPECT_EQ(shells::peak_shells(l4, 3, true, rows, std::nullopt, 0.01, 0.0), static_cast<int>(std::ceil(std::sqrt(600.0))) + 1);
  EXPECT_EQ(shells::peak_shells(l4, 3, true, rows, std::nullopt, 0.0, 0.0), 0);
  EXPECT_EQ(shells::peak_shells(l4, 3, true, rows, std::nullopt, NAN, 0.0), 0);
  EXPECT_EQ(shells::peak_shells(l4, 3, true, rows, std::nullopt, 1.0, NAN), 2147483647);
  const Mode cyl{WaveKind::Cylindrical, -5, 0};
  EXPECT_EQ(shells::peak_shells(cyl, 2, false, rows, std::nullopt, 0.04, 1.0), static_cast<int>(std::ceil(1.0 + std::sqrt(100.0))) + 1);
  const Mode extreme{WaveKind::Cylindrical, INT32_MIN, 0};
  EXPECT_EQ(shells::peak_shells(extreme, 2, false, rows, std::nullopt, 1e-300, 0.0), 2147483647);
}

}  // namespace
