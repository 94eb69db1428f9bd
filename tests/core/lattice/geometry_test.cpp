// Cell measure, reciprocal basis, cube listing, first Brillouin zone and
// diffraction orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/lattice/geometry.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using namespace quorix_core::lattice::geometry;
using quorix_test::error_text;
using quorix_test::same_double;

const double kPi = 3.141592653589793;

// Only the leading d-by-d block is filled, with entries in [-2, 2) plus 3 on the diagonal to push
// the draws away from singular cells; the rest of the matrix stays zero.
Matrix3 random_cell(std::mt19937_64& rng, std::uint64_t d) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Matrix3 a{};
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j) a[i][j] = u(rng) + (i == j ? 3.0 : 0.0);
  return a;
}

TEST(LatticeGeometry, VolumeIsTheSignedDeterminant) {
  // The determinant of the leading d-by-d block only: with d = 2 the swapped axes give -1, and
  // with d = 1 only a[0][0] = -2 is read and the sevens are ignored.
  EXPECT_EQ(*volume({{{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}}, 2), -1.0);
  EXPECT_EQ(*volume({{{-2, 7, 7}, {7, 7, 7}, {7, 7, 7}}}, 1), -2.0);
  EXPECT_EQ(*volume({{{1, 2, 0}, {0, 1, 0}, {0, 0, 3}}}, 3), 3.0);
  // A NaN entry is returned as a NaN volume, not as an error.
  EXPECT_TRUE(std::isnan(*volume({{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 3)));
  for (std::uint64_t d : {0u, 4u}) EXPECT_EQ(error_text(volume({}, d)), "cell dimension must be 1, 2 or 3");
}

// Each pair must satisfy a_i . b_j = 2 pi when i = j and 0 otherwise, with the tolerance scaled by
// both row norms so that larger random cells get proportionally wider bounds.
TEST(LatticeGeometry, ReciprocalIsDualAndSharesTheDeterminant) {
  std::mt19937_64 rng(7);
  for (std::uint64_t d = 1; d <= 3; ++d) {
    for (int trial = 0; trial < 50; ++trial) {
      Matrix3 a = random_cell(rng, d);
      // garbage outside the block is never read
      for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 0; j < 3; ++j)
          if (i >= d || j >= d) a[i][j] = NAN;
      const Matrix3 b = *reciprocal(a, d);
      for (std::uint64_t i = 0; i < d; ++i) {
        for (std::uint64_t j = 0; j < d; ++j) {
          double dot = 0.0, na = 0.0, nb = 0.0;
          for (std::uint64_t c = 0; c < d; ++c) {
            dot += a[i][c] * b[j][c];
            na += a[i][c] * a[i][c];
            nb += b[j][c] * b[j][c];
          }
          EXPECT_NEAR(dot, i == j ? 2 * kPi : 0.0, 1e-14 * std::sqrt(na * nb)) << d << i << j;
        }
      }
      // Outside the block the reciprocal is padded with 2 pi on the diagonal and zero elsewhere,
      // whatever NaN the input held there.
      for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 0; j < 3; ++j)
          if (i >= d || j >= d) { EXPECT_TRUE(same_double(b[i][j], i == j ? kTwoPi : 0.0)); }
    }
  }
  // In one dimension a = 2 gives b = 2 pi / 2 = pi, and the padding still puts 2 pi at b[1][1].
  const Matrix3 one = *reciprocal({{{2, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 1);
  EXPECT_EQ(one[0][0], kPi);
  EXPECT_EQ(one[1][1], kTwoPi);
  EXPECT_EQ((*reciprocal({{{4, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 1))[0][0], 1.5707963267948966);
}

TEST(LatticeGeometry, ReciprocalErrors) {
  const struct {
    Matrix3 a;
    std::uint64_t d;
    const char* text;
  } cases[] = {
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0, "require finite lattice vectors in dimension 1, 2 or 3"},
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 4, "require finite lattice vectors in dimension 1, 2 or 3"},
      {{{{1, INFINITY, 0}, {0, 1, 0}, {0, 0, 1}}}, 2, "require finite lattice vectors in dimension 1, 2 or 3"},
      {{{{1, 2, 0}, {2, 4, 0}, {0, 0, 1}}}, 2, "lattice vectors must be independent"},
      {{{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 1, "lattice vectors must be independent"},
      // det = 1e-320 is a subnormal, kept; 1e-10 / det overflows
      {{{{1e-10, 0, 0}, {0, 1e-310, 0}, {0, 0, 1}}}, 2, "lattice is numerically singular"},
  };
  // Each message must match exactly, so an input failing several checks reports the first one
  // reached: finiteness and dimension, then dependence, then numerical singularity.
  for (const auto& c : cases) EXPECT_EQ(error_text(reciprocal(c.a, c.d)), c.text);
}

TEST(LatticeGeometry, CubeListsPointsInLexicographicOrder) {
  // With the shell flag, only the boundary of the size-1 square is listed: the nine grid points
  // minus the origin, as eight flattened (x, y) pairs.
  EXPECT_EQ(*cube(2, 1, true), (std::vector<std::int64_t>{-1, -1, -1, 0, -1, 1, 0, -1, 0, 1, 1, -1, 1, 0, 1, 1}));
  EXPECT_EQ(*cube(2, 0, true), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(*cube(2, 0, false), (std::vector<std::int64_t>{0, 0}));
  // A one-dimensional shell of size 2 holds just its two ends.
  EXPECT_EQ(*cube(1, 2, true), (std::vector<std::int64_t>{-2, 2}));
  const auto full = *cube(3, 1, false);
  // 3^3 = 27 points of three coordinates each give 81 entries, and the first two points are (-1,
  // -1, -1) and (-1, -1, 0).
  ASSERT_EQ(full.size(), 81u);
  EXPECT_EQ(std::vector<std::int64_t>(full.begin(), full.begin() + 6), (std::vector<std::int64_t>{-1, -1, -1, -1, -1, 0}));
  // Shells 0..n together are the cube, each shell in order of the cube.
  for (std::uint64_t d = 1; d <= 3; ++d) {
    const std::int64_t n = 3;
    std::vector<std::vector<std::int64_t>> shells;
    for (std::int64_t s = 0; s <= n; ++s) {
      const auto shell = *cube(d, s, true);
      // A shell holds (2s + 1)^d - (2s - 1)^d points, for example 9 - 1 = 8 for s = 1 in two
      // dimensions; shell 0 is the origin alone.
      const std::uint64_t expected = std::pow(2 * s + 1, d) - (s ? std::pow(2 * s - 1, d) : 0);
      EXPECT_EQ(shell.size(), expected * d);
      for (std::size_t p = 0; p < shell.size(); p += d) shells.emplace_back(shell.begin() + p, shell.begin() + p + d);
    }
    // The shells are sorted before comparison because only their union, not their concatenation,
    // has to equal the lexicographically ordered full cube.
    std::sort(shells.begin(), shells.end());
    const auto all = *cube(d, n, false);
    std::vector<std::vector<std::int64_t>> points;
    for (std::size_t p = 0; p < all.size(); p += d) points.emplace_back(all.begin() + p, all.begin() + p + d);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
    EXPECT_EQ(shells, points);
  }
}

TEST(LatticeGeometry, CubeErrors) {
  const char* size = "cube requires dimension 1, 2 or 3 and nonnegative size";
  EXPECT_EQ(error_text(cube(4, 1, false)), size);
  EXPECT_EQ(error_text(cube(0, 1, false)), size);
  EXPECT_EQ(error_text(cube(1, -1, false)), size);
  // At size 2^22 the cube has (2^23 + 1)^3 points, a count beyond 64 bits.
  EXPECT_EQ(error_text(cube(3, std::int64_t{1} << 22, false)), "cube output size overflows");  // (2^23 + 1)^3
  EXPECT_EQ(error_text(cube(2, INT64_MAX, true)), "cube output size overflows");
  // count fits, count x 3 does not
  EXPECT_EQ(error_text(cube(3, 1321122, false)), "cube output size overflows");
  // the byte count beyond 64 bits, then one that fits but cannot be had
  EXPECT_EQ(error_text(cube(1, std::int64_t{1} << 60, false)), "cannot allocate more than 18446744073709551615 bytes");
  // At size 2^50 there are 2^51 + 1 entries of 8 bytes, that is 2^54 + 8 = 18014398509481992
  // bytes, which fits in 64 bits but cannot be allocated, so the error carries the OutOfMemory
  // tag.
  const auto huge = cube(1, std::int64_t{1} << 50, false);
  EXPECT_EQ(huge.error().tag(), quorix_core::ErrorTag::OutOfMemory);
  EXPECT_EQ(error_text(huge), "cannot allocate 18014398509481992 bytes");
}

// Shortest k - G by brute force over a generous block of reciprocal vectors.
Vector3 shortest(const Vector3& k, const Matrix3& b, std::uint64_t d, int reach) {
  // Starting with an infinite best norm means the first candidate always replaces k; in two
  // dimensions the third index is fixed at 0.
  Vector3 best = k;
  double best_norm = INFINITY;
  for (int i = -reach; i <= reach; ++i)
    for (int j = -reach; j <= reach; ++j)
      for (int l = (d == 3 ? -reach : 0); l <= (d == 3 ? reach : 0); ++l) {
        Vector3 v = k;
        for (int c = 0; c < 3; ++c) v[c] -= i * b[0][c] + j * b[1][c] + l * b[2][c];
        const double n = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        if (n < best_norm) best_norm = n, best = v;
      }
  return best;
}

TEST(LatticeGeometry, FirstBrillouinFindsTheShortestVector) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> wide(-20.0, 20.0);
  for (std::uint64_t d = 2; d <= 3; ++d) {
    for (int trial = 0; trial < 200; ++trial) {
      Matrix3 b{};
      if (d == 2) {
        // a reduced 2D basis: b_1 at 60 to 120 degrees from b_0, |b_1| near |b_0|
        const double angle = kPi / 2 + u(rng) * kPi / 12, r = 1.0 + 0.3 * u(rng);
        b = {{{1.0, 0.0, 0.0}, {r * std::cos(angle), r * std::sin(angle), 0.0}, {0, 0, 0}}};
      } else {
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) b[i][j] = (i == j ? 2.0 : 0.0) + 0.2 * u(rng);
      }
      Vector3 k = {wide(rng), wide(rng), d == 3 ? wide(rng) : 5.0};
      const Vector3 input = k;
      const auto reduced = first_brillouin(k, b, d, 20);
      ASSERT_TRUE(reduced) << error_text(reduced);
      const Vector3 v = *reduced;
      // The reduction works in place: k is overwritten and also returned.
      EXPECT_EQ(k, v);
      // The reference search reaches 30 lattice steps, which is wider than the 20 passes given to
      // the reduction.
      const Vector3 w = shortest({input[0], input[1], d == 3 ? input[2] : 0.0}, b, d, 30);
      const double nv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      const double nw = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
      // The bound combines a relative and an absolute slack, so ties and rounding near zone
      // boundaries do not fail the comparison.
      EXPECT_LE(nv, nw * (1 + 1e-12) + 1e-12) << d << " " << trial;
      EXPECT_EQ(v[2] == 0.0 || d == 3, true);
    }
  }
}

TEST(LatticeGeometry, FirstBrillouinEdgeCases) {
  const Matrix3 square = {{{kTwoPi, 0, 0}, {0, kTwoPi, 0}, {0, 0, 0}}};
  Vector3 k = {4, 0, 9};
  // With a square lattice of side 2 pi, k = (4, 0, 9) moves to (4 - 2 pi, 0, 0): it is shifted by
  // one reciprocal vector and the third component is dropped in two dimensions.
  EXPECT_EQ(*first_brillouin(k, square, 2, 5), (Vector3{4 - kTwoPi, 0, 0}));
  Vector3 boundary = {kPi, 0, 0};
  // A point exactly on the zone boundary is kept rather than being moved to -pi.
  EXPECT_EQ(*first_brillouin(boundary, square, 2, 5), (Vector3{kPi, 0, 0}));
  // n = 0: exactly one pass.
  Vector3 once = {100.5, 0, 0};
  // A single pass already subtracts the nearest multiple: 100.5 - 16 * 2 pi is about -0.03.
  EXPECT_EQ(*first_brillouin(once, square, 2, 0), (Vector3{100.5 - 16 * kTwoPi, 0, 0}));

  Vector3 kept = {1, 2, 3};
  const Matrix3 skewed = {{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}};
  EXPECT_EQ(error_text(first_brillouin(kept, skewed, 2, 5)), "lattice vectors are not of minimal length");
  EXPECT_EQ(kept, (Vector3{1, 2, 0}));  // only the third component was zeroed
  // A bad lattice dimension is reported as a lattice error, while d = 1 on a good lattice is
  // reported as a wavevector error.
  EXPECT_EQ(error_text(first_brillouin(kept, square, 4, 5)), "require finite lattice vectors in dimension 1, 2 or 3");
  EXPECT_EQ(error_text(first_brillouin(kept, square, 1, 5)), "require finite two- or three-dimensional wavevector");
  Vector3 nan = {NAN, 0, 0};
  EXPECT_EQ(error_text(first_brillouin(nan, square, 2, 5)), "require finite two- or three-dimensional wavevector");
  const Matrix3 singular = {{{1, 2, 0}, {2, 4, 0}, {0, 0, 0}}};
  EXPECT_EQ(error_text(first_brillouin(kept, singular, 2, 5)), "lattice vectors must be independent");
}

TEST(LatticeGeometry, FirstBrillouinOverflowIsAnError) {
  // |k||b| beyond the double range: the passes would only produce NaN.
  const Matrix3 big = {{{1e150, 0, 0}, {0, 1e150, 0}, {0, 0, 0}}};
  Vector3 k = {1e300, 3e299, 0};
  const Vector3 before = k;
  EXPECT_EQ(error_text(first_brillouin(k, big, 2, UINT64_MAX)), "wavevector reduction overflow");
  // On failure the wavevector is left untouched, unlike the minimal-length error above, where the
  // third component has already been zeroed.
  EXPECT_EQ(k, before);
}

// Brute-force orders in the documented order.
std::vector<std::int64_t> brute_orders(const std::array<double, 4>& b, double radius, int reach) {
  // The origin comes first; then, for each i from 0 upward, j runs 0, 1, 2, ... and then -1, -2,
  // ..., with (0, j <= 0) skipped so that each accepted (i, j) is followed by its negative exactly
  // once.
  std::vector<std::int64_t> out = {0, 0};
  for (int i = 0; i <= reach; ++i) {
    const auto accept = [&](int j) {
      if (i == 0 && j <= 0) return;
      // Entries 0 and 1 of b form the first vector and entries 2 and 3 the second.
      if (std::hypot(b[0] * i + b[2] * j, b[1] * i + b[3] * j) <= radius) out.insert(out.end(), {i, j, -i, -j});
    };
    for (int j = 0; j <= reach; ++j) accept(j);
    for (int j = -1; j >= -reach; --j) accept(j);
  }
  return out;
}

TEST(LatticeGeometry, DiffractionOrdersMatchBruteForce) {
  // With a square lattice of side 2 pi and radius 2 pi, only the four nearest orders qualify,
  // because the diagonal has length 2 pi times sqrt 2.
  EXPECT_EQ(*diffraction_orders({kTwoPi, 0, 0, kTwoPi}, kTwoPi),
            (std::vector<std::int64_t>{0, 0, 0, 1, 0, -1, 1, 0, -1, 0}));
  // A negative radius gives no orders at all, while a zero radius gives only the origin.
  EXPECT_TRUE(diffraction_orders({1, 0, 0, 1}, -1)->empty());
  EXPECT_EQ(*diffraction_orders({1, 0, 0, 1}, 0), (std::vector<std::int64_t>{0, 0}));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 100; ++trial) {
    const std::array<double, 4> b = {1 + 0.5 * u(rng), 0.4 * u(rng), 0.4 * u(rng), 1 + 0.5 * u(rng)};
    const double radius = 4 + 3 * u(rng);
    EXPECT_EQ(*diffraction_orders(b, radius), brute_orders(b, radius, 200)) << trial;
  }
}

TEST(LatticeGeometry, DiffractionOrdersErrors) {
  EXPECT_EQ(error_text(diffraction_orders({1, 0, 0, 1}, NAN)), "diffraction geometry must be finite");
  EXPECT_EQ(error_text(diffraction_orders({1, INFINITY, 0, 1}, 1)), "diffraction geometry must be finite");
  EXPECT_EQ(error_text(diffraction_orders({1, 2, 2, 4}, 1)), "lattice vectors must be independent");
  // Vectors of length 1e200 have a determinant of 1e400, beyond the double range, and are reported
  // with the dependence message.
  EXPECT_EQ(error_text(diffraction_orders({1e200, 0, 0, 1e200}, 1)), "lattice vectors must be independent");
  // A radius of 1e100 over a vector of length 1e-200 would need index bounds far beyond any
  // integer.
  EXPECT_EQ(error_text(diffraction_orders({1e-200, 0, 0, 1}, 1e100)), "diffraction order bounds overflow");
}

}  // namespace
