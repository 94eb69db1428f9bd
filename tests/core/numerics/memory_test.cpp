/*
 * Tests the zero-filled complex matrix and vector allocators. It checks their shapes and contents,
 * and how oversized requests become OutOfMemory errors. The messages tell a byte count too large
 * for 64 bits apart from a representable count that was still refused, and reserve follows the
 * same scheme for a plain vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numerics/memory.hpp"
#include "test_support.hpp"

namespace {

namespace mem = quorix_core::numerics::memory;
using quorix_test::error_text;

constexpr std::uint64_t kOne = 1;
constexpr const char* kUnrepresentable = "cannot allocate more than 18446744073709551615 bytes";

TEST(Memory, ZerosShapesAndFill) {
  const auto empty = mem::zeros(0, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows(), 0);
  EXPECT_EQ(empty->cols(), 5);
  // A matrix with zero rows owns no storage at all.
  EXPECT_EQ(empty->data(), nullptr);

  const auto m = mem::zeros(3, 2);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 6);
  for (Eigen::Index k = 0; k < m->size(); ++k) {
    EXPECT_EQ(m->data()[k], std::complex<double>());
    // Every element must be +0, with no negative zero in either part.
    EXPECT_FALSE(std::signbit(m->data()[k].real()) || std::signbit(m->data()[k].imag()));
  }
  const auto v = mem::filled(4);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, mem::Vector(4));
  const auto none = mem::filled(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An empty request must not allocate anything.
  EXPECT_EQ(none->capacity(), 0u);
}

TEST(Memory, RefusedRequestsAreOutOfMemory) {
  struct Case {
    std::uint64_t rows, cols;
    const char* message;
  };
  // Each element takes 16 bytes. So 2^59 elements need 2^63 bytes, while 2^60 elements need 2^64
  // bytes, which no 64-bit count can hold.
  const Case cases[] = {
      {kOne << 32, kOne << 32, kUnrepresentable},                       // rows x cols overflows
      {1, kOne << 59, "cannot allocate 9223372036854775808 bytes"},     // 2^63: above the largest request
      {kOne << 60, 1, kUnrepresentable},                                // 16 count overflows
      {1, kOne << 58, "cannot allocate 4611686018427387904 bytes"},     // refused by the allocator
      {kOne << 63, 0, kUnrepresentable},                                // empty, but no signed index holds the shape
  };
  for (const Case& c : cases) {
    const auto m = mem::zeros(c.rows, c.cols);
    ASSERT_FALSE(m.ok()) << c.rows << " x " << c.cols;
    EXPECT_EQ(m.error().tag(), quorix_core::ErrorTag::OutOfMemory);
    EXPECT_EQ(m.error().display(), c.message) << c.rows << " x " << c.cols;
  }
  EXPECT_EQ(error_text(mem::filled(kOne << 59)), "cannot allocate 9223372036854775808 bytes");
  EXPECT_EQ(error_text(mem::filled(kOne << 60)), kUnrepresentable);
  EXPECT_EQ(error_text(mem::filled(kOne << 58)), "cannot allocate 4611686018427387904 bytes");

  std::vector<double> v;
  // Here elements are 8-byte doubles: 2^61 of them is 2^64 bytes and cannot be represented, while
  // 2^59 is 2^62 bytes and is refused.
  EXPECT_EQ(error_text(mem::reserve(v, kOne << 61)), kUnrepresentable);   // beyond max_size
  EXPECT_EQ(error_text(mem::reserve(v, kOne << 59)), "cannot allocate 4611686018427387904 bytes");
  EXPECT_TRUE(mem::reserve(v, 16).ok());
  EXPECT_GE(v.capacity(), 16u);
}

}  // namespace
