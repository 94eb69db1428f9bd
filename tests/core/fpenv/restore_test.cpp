#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/fpenv/restore.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

namespace fp = quorix_core::fpenv;

constexpr std::uint32_t kFtz = 0x8000, kDaz = 0x0040, kFlags = 0x003F;
constexpr std::uint32_t kUnderflowFlag = 0x0010, kInexactFlag = 0x0020;

// Saves the thread's MXCSR and gives it back after each test.
class FloatGuard : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = _mm_getcsr(); }
  void TearDown() override { _mm_setcsr(saved_); }
  std::uint32_t saved_ = 0;
};

// Six and three times the smallest subnormal: halving is exact.
constexpr double kSix = 6 * std::numeric_limits<double>::denorm_min();
constexpr double kThree = 3 * std::numeric_limits<double>::denorm_min();

double halve(double x) {
  volatile double v = x;
  return v * 0.5;
}

TEST_F(FloatGuard, RestoresTheCallersBitsOnReturnAndOnException) {
  const std::uint32_t base = _mm_getcsr() & ~(kFtz | kDaz);
  for (std::uint32_t bits : {kFtz | kDaz, kDaz, kFtz, 0u}) {
    _mm_setcsr(base | bits);
    {
      fp::Restore guard;
      EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), 0u) << bits;
      EXPECT_EQ(guard.armed(), bits != 0);
      // Gradual underflow inside, whatever the caller does.
      EXPECT_EQ(halve(kSix), kThree);
    }
    EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), bits);

    _mm_setcsr(base | bits);
    try {
      fp::Restore guard;
      throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
      EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), bits) << "after unwinding";
    }
  }
  _mm_setcsr(base | kFtz);
  EXPECT_EQ(halve(std::numeric_limits<double>::min()), 0.0);  // the caller still flushes
}

TEST_F(FloatGuard, UnarmedGuardNeverWrites) {
  // With both bits clear the guard gives nothing back: whatever the guarded
  // code leaves in the register stays there.
  _mm_setcsr(_mm_getcsr() & ~(kFtz | kDaz));
  {
    fp::Restore guard;
    EXPECT_FALSE(guard.armed());
    _mm_setcsr(_mm_getcsr() | kFtz);
  }
  EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), kFtz);
}

TEST_F(FloatGuard, NestedGuardsRestoreOnceAtTheOutermost) {
  _mm_setcsr(_mm_getcsr() | kFtz | kDaz);
  {
    fp::Restore outer;
    {
      fp::Restore inner;
      EXPECT_FALSE(inner.armed());
    }
    EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), 0u);
  }
  EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz), kFtz | kDaz);
}

TEST_F(FloatGuard, KeepsStickyFlagsRaisedInside) {
  _mm_setcsr((_mm_getcsr() & ~kFlags) | kFtz | kDaz);
  {
    fp::Restore guard;
    // A rounded subnormal result raises underflow and inexact.
    EXPECT_EQ(halve(7 * std::numeric_limits<double>::denorm_min()), 4 * std::numeric_limits<double>::denorm_min());
  }
  const std::uint32_t csr = _mm_getcsr();
  EXPECT_EQ(csr & (kFtz | kDaz), kFtz | kDaz);
  EXPECT_NE(csr & kUnderflowFlag, 0u);
  EXPECT_NE(csr & kInexactFlag, 0u);
  // The rounding mode and the masks are untouched.
  _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x4000u | kDaz);  // round up
  const std::uint32_t before = _mm_getcsr();
  { fp::Restore guard; }
  EXPECT_EQ(_mm_getcsr(), before);
}

TEST_F(FloatGuard, WorkerStartClearsBothBits) {
  _mm_setcsr(_mm_getcsr() | kFtz | kDaz | kInexactFlag);
  fp::clear_flush_bits();
  EXPECT_EQ(_mm_getcsr() & (kFtz | kDaz | kInexactFlag), kInexactFlag);
}

}  // namespace

#endif
