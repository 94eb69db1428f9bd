// Bloch lattices: construction and its checks, size reduction, the split rule
// and the saved block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/lattice/cell.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using cell::BlochLattice;
using cell::Reduction;
using quorix_test::error_text;

const double kPi = 3.141592653589793;

// Euclidean length of row i over all three components.
double row_length(const Matrix3& a, std::size_t i) { return std::sqrt(a[i][0] * a[i][0] + a[i][1] * a[i][1] + a[i][2] * a[i][2]); }

// The rows r_i = sum_k M[i][k] a_k.
Matrix3 apply(const Matrix3& m, const Matrix3& a, std::uint64_t d) {
  // Rows at or beyond d stay zero, and only the leading d by d block of m is used.
  Matrix3 r{};
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t k = 0; k < d; ++k)
      for (std::size_t c = 0; c < 3; ++c) r[i][c] += m[i][k] * a[k][c];
  return r;
}

// Exact checks on a reduction: matrix times the transpose of inverse_transpose is the identity,
// every entry is an integer of magnitude at most 2^20, the rows and columns outside the leading d
// by d block are those of the identity, and the determinant has magnitude one.
void expect_unimodular(const Reduction& r, std::uint64_t d) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      // s is entry (i, j) of matrix times inverse_transpose transposed, which must equal the
      // identity when inverse_transpose is the transposed inverse.
      for (std::size_t k = 0; k < 3; ++k) s += r.matrix[i][k] * r.inverse_transpose[j][k];
      EXPECT_EQ(s, i == j ? 1.0 : 0.0);
      EXPECT_LE(std::fabs(r.matrix[i][j]), 1048576.0);
      EXPECT_LE(std::fabs(r.inverse_transpose[i][j]), 1048576.0);
      EXPECT_EQ(r.matrix[i][j], std::round(r.matrix[i][j]));
      if (i >= d || j >= d) { EXPECT_EQ(r.matrix[i][j], i == j ? 1.0 : 0.0); }
    }
  }
  EXPECT_EQ(std::fabs(*geometry::volume(r.matrix, 3)), 1.0);
}

TEST(LatticeCell, ReductionOfTheDocumentedExample) {
  const Matrix3 a = {{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}};
  const auto r = Reduction::make(a, 2);
  ASSERT_TRUE(r);
  // With a_0 = (1, 0) and a_1 = (5, 1), the reduced row is a_1 - 5 a_0 = (0, 1), giving row (-5,
  // 1); the inverse of that matrix is [[1, 0], [5, 1]], whose transpose is the expected
  // inverse_transpose.
  EXPECT_EQ(r->matrix, (Matrix3{{{1, 0, 0}, {-5, 1, 0}, {0, 0, 1}}}));
  EXPECT_EQ(r->inverse_transpose, (Matrix3{{{1, 5, 0}, {0, 1, 0}, {0, 0, 1}}}));
  // Reduced or one-dimensional bases need no change.
  EXPECT_FALSE(Reduction::make({{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, 2));
  EXPECT_FALSE(Reduction::make({{{7, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 1));
  // The projection coefficient of (0.5, 0.9) on (1, 0) is exactly one half, which still counts as
  // reduced.
  EXPECT_FALSE(Reduction::make({{{1, 0, 0}, {0.5, 0.9, 0}, {0, 0, 0}}}, 2));
}

// Random near-identity bases with each later row sheared by an integer multiple of the first, in
// dimensions 2 and 3.
TEST(LatticeCell, ReductionOfSkewedBasesIsUnimodularAndNeverLonger) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> shear(-50, 50);
  int reduced = 0;
  for (std::uint64_t d = 2; d <= 3; ++d) {
    for (int trial = 0; trial < 300; ++trial) {
      // a near-orthogonal basis sheared by integer combinations up to 1:50
      Matrix3 a{};
      for (std::uint64_t i = 0; i < d; ++i)
        for (std::uint64_t j = 0; j < d; ++j) a[i][j] = (i == j ? 1.0 : 0.0) + 0.3 * u(rng);
      for (std::uint64_t i = 1; i < d; ++i) {
        const int c = shear(rng);
        for (std::size_t k = 0; k < 3; ++k) a[i][k] += c * a[0][k];
      }
      const auto r = Reduction::make(a, d);
      // A shear of zero can leave the basis already reduced, so no reduction is returned and the
      // trial is skipped.
      if (!r) continue;
      ++reduced;
      expect_unimodular(*r, d);
      const Matrix3 rows = apply(r->matrix, a, d);
      double longest_before = 0, longest_after = 0;
      for (std::uint64_t i = 0; i < d; ++i) {
        longest_before = std::fmax(longest_before, row_length(a, i));
        longest_after = std::fmax(longest_after, row_length(rows, i));
        // Each reduced row is at most as long as the same row before reduction, with a relative
        // slack of 1e-12 for rounding.
        EXPECT_LE(row_length(rows, i), row_length(a, i) * (1 + 1e-12));
      }
      EXPECT_LT(longest_after, 3.0);
    }
  }
  // At least 500 of the 600 trials must have needed a reduction.
  EXPECT_GT(reduced, 500);
}

TEST(LatticeCell, RoundAndGiven) {
  const std::optional<Reduction> none;
  // Without a reduction each coordinate is rounded half away from zero, 2.5 to 3 and -2.5 to -3,
  // and given returns its input unchanged, even beyond d.
  EXPECT_EQ(Reduction::round(none, {2.5, -2.5, 0.4}, 2), (Vector3{3, -3, 0}));
  EXPECT_EQ(Reduction::given(none, {1, 2, 3}, 2), (Vector3{1, 2, 3}));
  const auto r = Reduction::make({{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}}, 2);
  // the point 7 a_0 + 2 a_1 has reduced coordinates (17, 2): 17 r_0 + 2 (a_1 - 5 a_0)
  EXPECT_EQ(Reduction::round(r, {7.2, 1.9, 9.0}, 2), (Vector3{17, 2, 0}));
  // given maps reduced coordinates back: 17 a_0 + 2 (a_1 - 5 a_0) = 7 a_0 + 2 a_1.
  EXPECT_EQ(Reduction::given(r, {17, 2, 0}, 2), (Vector3{7, 2, 0}));
}

TEST(LatticeCell, FromArray) {
  // With d = 1 only a[0][0] and the first Bloch component are read; the NaN and infinite entries
  // beyond them are replaced by zeros.
  const auto one = *BlochLattice::from_array({{{-2, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}}}, {0.5, NAN, INFINITY}, 1);
  EXPECT_EQ(one.dim, 1u);
  EXPECT_EQ(one.lattice, (Matrix3{{{-2, 0, 0}, {0, 0, 0}, {0, 0, 0}}}));
  // The first reciprocal row is 2 pi / (-2) = -pi, and the unused rows get 2 pi on the diagonal.
  EXPECT_EQ(one.reciprocal, (Matrix3{{{-kPi, 0, 0}, {0, kTwoPi, 0}, {0, 0, kTwoPi}}}));
  EXPECT_EQ(one.bloch, (Vector3{0.5, 0, 0}));
  EXPECT_EQ(one.volume, 2.0);
  EXPECT_FALSE(one.lattice_reduction || one.reciprocal_reduction);

  const auto square = *BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {0, 0, 0}, 2);
  EXPECT_FALSE(square.lattice_reduction || square.reciprocal_reduction);
  const auto skew = *BlochLattice::from_array({{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}}, {0, 0, 0}, 2);
  // The skewed basis from the reduction example gets both a lattice and a reciprocal reduction;
  // the square basis gets neither.
  EXPECT_TRUE(skew.lattice_reduction && skew.reciprocal_reduction);

  // the volume is the bit pattern of the signed determinant's magnitude
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Matrix3 a{};
    for (auto& row : a)
      for (double& x : row) x = u(rng);
    // Exact equality, not a tolerance, between the stored volume and the magnitude of the
    // determinant.
    EXPECT_EQ(BlochLattice::from_array(a, {}, 3)->volume, std::fabs(*geometry::volume(a, 3)));
  }

  // Each case must give the same message from from_array and from unreduced: a dimension of 0 or
  // 4, a non-finite Bloch component inside d, a NaN lattice entry inside d, parallel rows, and
  // entries whose determinant, 1e600, is beyond the double range.
  const struct {
    Matrix3 a;
    Vector3 bloch;
    std::uint64_t d;
    const char* text;
  } errors[] = {
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {}, 0, "invalid lattice dimension or Bloch vector"},
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {}, 4, "invalid lattice dimension or Bloch vector"},
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, INFINITY, 0}, 2, "invalid lattice dimension or Bloch vector"},
      {{{{1, 0, 0}, {0, NAN, 0}, {0, 0, 1}}}, {}, 2, "require finite lattice vectors in dimension 1, 2 or 3"},
      {{{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}}, {}, 2, "lattice vectors must be independent"},
      {{{{1e300, 0, 0}, {0, 1e300, 0}, {0, 0, 1}}}, {}, 2, "lattice is numerically singular"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(error_text(BlochLattice::from_array(e.a, e.bloch, e.d)), e.text);
    EXPECT_EQ(error_text(BlochLattice::unreduced(e.a, e.bloch, e.d)), e.text);
  }

  // unreduced: the same lattice without the reductions
  BlochLattice bare = *BlochLattice::unreduced({{{1, 0, 0}, {5, 1, 0}, {NAN, 0, 0}}}, {0.1, 0.2, NAN}, 2);
  EXPECT_FALSE(bare.lattice_reduction || bare.reciprocal_reduction);
  bare.lattice_reduction = skew.lattice_reduction;
  bare.reciprocal_reduction = skew.reciprocal_reduction;
  // Once the reductions are copied in, the unreduced lattice equals the from_array one, so the two
  // constructors differ only in the reduction fields.
  EXPECT_EQ(bare, *BlochLattice::from_array({{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}}, {0.1, 0.2, 0}, 2));
}

TEST(LatticeCell, MakeChecksTheShape) {
  // Cases rejected for shape: a ragged row, a Bloch vector of the wrong length, an empty matrix
  // and four rows of one entry.
  const char* shape = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector";
  EXPECT_EQ(error_text(BlochLattice::make({{1, 0}, {0, 1, 0}}, {0, 0})), shape);
  EXPECT_EQ(error_text(BlochLattice::make({{1, 0}, {0, 1}}, {0})), shape);
  EXPECT_EQ(error_text(BlochLattice::make({}, {})), shape);
  EXPECT_EQ(error_text(BlochLattice::make({{1}, {1}, {1}, {1}}, {0, 0, 0, 0})), shape);
  // A one by one NaN matrix passes the shape check and then fails the finiteness check.
  EXPECT_EQ(error_text(BlochLattice::make({{NAN}}, {0})), "require finite lattice vectors in dimension 1, 2 or 3");
  // The nested-vector form matches from_array with the missing entries padded by zeros.
  EXPECT_EQ(*BlochLattice::make({{1, 0}, {5, 1}}, {0.1, 0.2}),
            *BlochLattice::from_array({{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}}, {0.1, 0.2, 0}, 2));
}

TEST(LatticeCell, ResolveSplit) {
  // s is sqrt(2 pi).
  const double s = 2.5066282746310002;
  const std::complex<double> k(3.0, 4.0);  // |k| = 5
  // |k L| = 4: sqrt(2 pi) / (k L)
  const auto small = cell::resolve_split(2, k, 0.64, 0.0);
  EXPECT_NEAR(std::abs(small - s / (k * 0.8)), 0.0, 1e-16);
  // |k L| = 80: ten times that
  const auto large = cell::resolve_split(3, k, 16.0 * 16.0 * 16.0, 0.0);
  EXPECT_NEAR(std::abs(large - 10.0 * s / (k * 16.0)), 0.0, 1e-15);
  // A split value of -0.0 counts as zero: d = 1, L = 2, k L = 4, result sqrt(2 pi) / 4.
  EXPECT_NEAR(std::abs(cell::resolve_split(1, 2.0, 2.0, -0.0) - s / 4.0), 0.0, 1e-16);
  EXPECT_EQ(cell::resolve_split(2, k, 1.0, 0.5), std::complex<double>(0.5, 0.0));
  // A nonzero split value is returned as given, and a NaN one is passed through rather than
  // rejected.
  EXPECT_TRUE(std::isnan(cell::resolve_split(2, k, 1.0, {NAN, 0.0}).real()));
}

// ---- saved block ---------------------------------------------------------

quorix_core::saved::Bytes save(const BlochLattice& lattice) {
  // The writer is sized to kStateSize up front and finish consumes it.
  auto writer = *quorix_core::saved::Writer::with_capacity(BlochLattice::kStateSize);
  lattice.write_state(writer);
  return std::move(writer).finish();
}

std::string load_error(const quorix_core::saved::Bytes& bytes) {
  quorix_core::saved::Reader reader(bytes);
  return error_text(BlochLattice::read_state(reader));
}

// Overwrites eight bytes at offset at with the raw bytes of x in native byte order.
void put_f64(quorix_core::saved::Bytes& bytes, std::size_t at, double x) { std::memcpy(bytes.data() + at, &x, 8); }

TEST(LatticeSaved, RoundTripIsExact) {
  const auto one = *BlochLattice::from_array({{{-2.5, 0, 0}}}, {0.3, 0, 0}, 1);
  const auto bytes = save(one);
  // A one-dimensional lattice has neither reduction, so both flag bytes, at 184 and 329, are zero,
  // and every byte from 185 onward is zero as well.
  ASSERT_EQ(bytes.size(), 474u);
  EXPECT_EQ(bytes[184], 0);
  EXPECT_EQ(bytes[329], 0);
  for (std::size_t at = 185; at < 474; ++at)
    if (at != 329) { EXPECT_EQ(bytes[at], 0) << at; }
  for (const BlochLattice& lattice :
       {one, *BlochLattice::from_array({{{1, 0, 0}, {5, 1, 0}, {0, 0, 0}}}, {0.1, -0.2, 0}, 2),
        *BlochLattice::from_array({{{1, 0.1, 0}, {4, 1, 0}, {3, 0, 1.5}}}, {0.1, -0.2, 0.7}, 3)}) {
    // Reading consumes the whole block, restores an equal lattice, and saving that again gives
    // identical bytes.
    const auto saved = save(lattice);
    quorix_core::saved::Reader reader(saved);
    const auto back = *BlochLattice::read_state(reader);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(back, lattice);
    EXPECT_EQ(save(back), saved);
  }
}

TEST(LatticeSaved, CorruptedBlocks) {
  const auto lattice = *BlochLattice::from_array({{{1, 0, 0}, {5, 1, 0}, {3, 0, 1.5}}}, {0.1, -0.2, 0.7}, 3);
  const auto good = save(lattice);
  const std::string state = "invalid native derivative state";
  const std::string geometry = "invalid saved lattice geometry";
  // Every truncation, including the empty block, fails with the state message.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(load_error(quorix_core::saved::Bytes(good.begin(), good.begin() + cut)), state) << cut;
  for (std::uint64_t d : {0ull, 4ull}) {
    auto bytes = good;
    std::memcpy(bytes.data(), &d, 8);
    EXPECT_EQ(load_error(bytes), geometry);
    // before any double is read
    EXPECT_EQ(load_error(quorix_core::saved::Bytes(bytes.begin(), bytes.begin() + 8)), geometry);
  }
  for (double v : {0.0, -1.0}) {
    auto bytes = good;
    // A zero or negative double at offset 176 is rejected as geometry.
    put_f64(bytes, 176, v);
    EXPECT_EQ(load_error(bytes), geometry);
  }
  // every double, behind a 0 flag too
  auto absent = good;
  // Clearing the second flag marks its block absent; the doubles behind it must still be finite.
  absent[329] = 0;
  for (const auto& base : {good, absent}) {
    for (std::size_t at : {8, 80, 152, 168, 176, 185, 257, 321, 330, 402, 466}) {
      auto bytes = base;
      put_f64(bytes, at, NAN);
      EXPECT_EQ(load_error(bytes), state) << at;
      put_f64(bytes, at, -INFINITY);
      EXPECT_EQ(load_error(bytes), state) << at;
    }
  }
  // A flag byte of 2 is rejected as geometry.
  for (std::size_t flag : {184, 329}) {
    auto bytes = good;
    bytes[flag] = 2;
    EXPECT_EQ(load_error(bytes), geometry);
  }
  // a reciprocal basis that does not match is trusted as stored
  auto mismatched = good;
  // Offset 80 is read back unchanged as reciprocal[0][0]; no recomputation from the lattice
  // replaces it.
  put_f64(mismatched, 80, 42.0);
  quorix_core::saved::Reader reader(mismatched);
  EXPECT_EQ((*BlochLattice::read_state(reader)).reciprocal[0][0], 42.0);
  // a 0 flag drops the stored matrices
  quorix_core::saved::Reader dropped(absent);
  // With the flag at 329 cleared, no reciprocal reduction is loaded, even though its matrices are
  // still in the block.
  EXPECT_FALSE((*BlochLattice::read_state(dropped)).reciprocal_reduction);
}

}  // namespace
