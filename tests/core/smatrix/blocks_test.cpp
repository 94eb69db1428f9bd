/*
 * Tests the S-matrix block helpers. dimension checks that all four blocks are finite, equal-sized,
 * nonempty and square. any_nonfinite scans a strided View. StoredBlock::copy_view copies a view
 * into unit-stride storage, transposing when that gives a unit stride. write_stored and
 * read_stored save and load that storage as a flag byte followed by the entries.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/smatrix/mod.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using quorix_test::error_text;
using quorix_test::smatrix::random_smatrix;

constexpr const char* kBlocks = "S matrices require four finite, equally sized nonempty square blocks";

TEST(SMatrixBlocks, DimensionAcceptsFiniteSquareBlocksOnly) {
  struct Case {
    const char* name;
    void (*edit)(SMatrix&);
    bool ok;
  };
  // Negative zero and subnormal values are finite and accepted. Any size mismatch, non-square or
  // empty block, NaN or infinity gives the single kBlocks message.
  const Case cases[] = {
      {"valid", [](SMatrix&) {}, true},
      {"negative zero and subnormal", [](SMatrix& s) { s[3](1, 1) = cplx(-0.0, 4.9e-324); }, true},
      {"bigger (1,1)", [](SMatrix& s) { s[3] = Matrix::Zero(4, 4); }, false},
      {"n x (n+1) block", [](SMatrix& s) { s[1] = Matrix::Zero(3, 4); }, false},
      {"empty (0,0)", [](SMatrix& s) { s = {Matrix(0, 0), Matrix(0, 0), Matrix(0, 0), Matrix(0, 0)}; }, false},
      {"NaN imaginary in (1,1)", [](SMatrix& s) { s[3](2, 0) = cplx(0.0, std::numeric_limits<double>::quiet_NaN()); },
       false},
      {"infinite real in (0,0)", [](SMatrix& s) { s[0](0, 2) = cplx(std::numeric_limits<double>::infinity(), 0); },
       false},
  };
  for (const Case& c : cases) {
    SMatrix s = random_smatrix(3, 7);
    c.edit(s);
    auto n = dimension(s);
    if (c.ok) {
      ASSERT_TRUE(n) << c.name;
      EXPECT_EQ(*n, 3u) << c.name;
    } else {
      EXPECT_EQ(error_text(n), kBlocks) << c.name;
    }
  }
  // A 1 x 1 S matrix with zero off-diagonal blocks is valid, with dimension 1.
  const SMatrix one{Matrix::Constant(1, 1, 2.0), Matrix::Zero(1, 1), Matrix::Zero(1, 1), Matrix::Zero(1, 1)};
  EXPECT_EQ(*dimension(one), 1u);
}

TEST(SMatrixBlocks, AnyNonfiniteReadsExactlyTheAddressedEntries) {
  // A 3 x 4 window inside 40 entries; a NaN outside the window is not seen.
  std::vector<cplx> data(40, cplx(1.0, 1.0));
  data[39] = cplx(std::numeric_limits<double>::quiet_NaN(), 0.0);
  // The View fields here are pointer, rows, cols, row stride and column stride. Entry (i, j) sits
  // at 2 i + 7 j, and the largest offset, 2·2 + 7·3 = 25, stays short of index 39.
  const View forward{data.data(), 3, 4, 2, 7};
  EXPECT_FALSE(any_nonfinite(forward));
  // Negative strides from the last addressed entry walk the same set.
  const View backward{data.data() + 2 * 2 + 3 * 7, 3, 4, -2, -7};
  EXPECT_FALSE(any_nonfinite(backward));
  // Offset 2·1 + 7·2 = 16 is entry (1, 2), which lies inside both walks.
  data[2 * 1 + 7 * 2] = cplx(0.0, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(any_nonfinite(forward));
  EXPECT_TRUE(any_nonfinite(backward));
  // Offsets 15, 16, 22 and 23 include the infinity at 16.
  EXPECT_TRUE(any_nonfinite(View{data.data() + 15, 2, 2, 7, 1}));  // row-contiguous walk
  // With zero rows nothing is read, even though the pointer lands on the NaN.
  EXPECT_FALSE(any_nonfinite(View{data.data() + 39, 0, 5, 1, 1}));
}

TEST(SMatrixBlocks, CopyViewKeepsTheUnitStrideAndEverySourcePosition) {
  std::vector<cplx> data(30);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = cplx(double(i), -double(i));
  struct Case {
    View v;
    bool transposed;
  };
  // A view with column stride 1 (row-major) is stored transposed, so that its copy has unit
  // stride; the other views keep their orientation.
  const Case cases[] = {
      {{data.data(), 3, 5, 5, 1}, true},    // row-major 3 x 5
      {{data.data(), 3, 5, 1, 3}, false},   // column-major
      {{data.data(), 3, 4, 2, 7}, false},   // neither stride 1
      {{data.data() + 4, 1, 1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    const StoredBlock b = StoredBlock::copy_view(c.v);
    EXPECT_EQ(b.transposed, c.transposed);
    EXPECT_EQ(b.entries.size(), c.v.rows * c.v.cols);
    if (b.transposed) { EXPECT_EQ(b.rows, c.v.cols); }
    const View back = b.view();
    ASSERT_EQ(back.rows, c.v.rows);
    ASSERT_EQ(back.cols, c.v.cols);
    for (std::uint64_t j = 0; j < c.v.cols; ++j)
      for (std::uint64_t i = 0; i < c.v.rows; ++i) EXPECT_EQ(back(i, j), c.v(i, j));
  }
}

TEST(SMatrixBlocks, StoredBlocksRoundTripAndRejectBadBytes) {
  std::vector<cplx> data(4);
  for (int i = 0; i < 4; ++i) data[i] = cplx(i + 0.5, -i);
  // Row stride 2 and column stride 1 make this row-major, so it is stored transposed. The 65 bytes
  // are one flag byte and four 16-byte complex entries, and the flag is 1 for transposed.
  const StoredBlock b = StoredBlock::copy_view(View{data.data(), 2, 2, 2, 1});
  ASSERT_TRUE(b.transposed);
  auto w = quorix_core::saved::Writer::with_capacity(65);
  ASSERT_TRUE(w);
  saved::write_stored(*w, b);
  const auto bytes = std::move(*w).finish();
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes[0], 1);
  {
    quorix_core::saved::Reader r(bytes);
    // Reads with dimension 2. finish succeeding shows that all 65 bytes were consumed.
    auto back = saved::read_stored(r, 2);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->transposed);
    EXPECT_EQ(back->entries, b.entries);
    EXPECT_TRUE(std::move(r).finish());
  }
  // The bad inputs are an unknown flag, 2, then two high bytes of the fourth stored double set so
  // that it reads as a NaN in little-endian order, then a stream one byte short, then an empty
  // one.
  auto flag2 = bytes;
  flag2[0] = 2;
  auto nan = bytes;
  nan[1 + 8 * 3 + 7] = 0x7f;
  nan[1 + 8 * 3 + 6] = 0xf8;
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  std::vector<std::uint8_t> empty;
  for (const auto* bad : {&flag2, &nan, &truncated, &empty}) {
    quorix_core::saved::Reader r(*bad);
    EXPECT_EQ(error_text(saved::read_stored(r, 2)), "invalid native derivative state");
  }
}

}  // namespace
