/*
 * Checks that zeroed returns a rows-by-cols complex matrix filled with zeros, that its buffer can
 * be moved and then released to the caller, and that sizes too large to request come back as
 * errors.
 */
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "core/numerics/memory.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::numerics::memory::ZeroedMatrix;
using quorix_core::numerics::memory::zeroed;

TEST(ZeroedMatrix, ZeroFilledOwnedAndFallible) {
  auto m = zeroed(3, 5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rows(), 3u);
  EXPECT_EQ(m->cols(), 5u);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(m->data()[k], std::complex<double>(0.0));
  ZeroedMatrix moved = std::move(m).value();
  EXPECT_NE(moved.data(), nullptr);
  // release hands the buffer to the caller and leaves the matrix empty, so the test frees it
  // itself.
  auto* raw = moved.release();
  EXPECT_EQ(moved.data(), nullptr);
  std::free(raw);

  EXPECT_TRUE(zeroed(0, 7));
  // Here 2^33 by 2^33 gives 2^66 elements, a count that does not fit in 64 bits.
  EXPECT_EQ(quorix_test::error_text(zeroed(std::uint64_t{1} << 33, std::uint64_t{1} << 33)),
            "cannot allocate more than 18446744073709551615 bytes");
  // 2^60 complex values: 2^64 bytes cannot be requested at all
  const auto huge = zeroed(std::uint64_t{1} << 40, std::uint64_t{1} << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().tag(), quorix_core::ErrorTag::OutOfMemory);
}

}  // namespace
