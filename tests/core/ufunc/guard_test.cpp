// The loop guard: floating-point control bits, caught failures, status clearing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/fpenv/restore.hpp"
#include "py/ufunc/guard.hpp"

namespace qc = quorix_core;
namespace ffi = quorix_py::ufunc::ffi;
namespace fpenv = quorix_core::fpenv;

namespace {

struct Outcome {
  int clears = 0;
  std::optional<qc::Error> raised;
};

template <class Body>
Outcome guarded(bool clear_after_success, Body body) {
  Outcome o;
  ffi::guard_with(clear_after_success, body, [&] { ++o.clears; }, [&](qc::Error&& e) { o.raised.emplace(std::move(e)); });
  return o;
}

// Sets the caller's flush bits for the scope of a test and restores the
// original control word afterwards.
struct FlushingCaller {
  std::uint32_t original = fpenv::read_control();
  FlushingCaller() { fpenv::write_control(original | fpenv::kFlushBits); }
  ~FlushingCaller() { fpenv::write_control(original); }
};

}  // namespace

// The caller turns on its flush bits first, and the loop then runs both a succeeding and a failing
// body under them. This shows that the guard clears and restores the bits on both paths.
TEST(LoopGuard, ClearsFlushBitsForTheBodyAndRestoresThem) {
  // On a platform where the flush mask is zero there is nothing to clear or restore, so the checks
  // below would prove nothing.
  if (fpenv::kFlushBits == 0) GTEST_SKIP() << "no flush-to-zero control on this platform";
  const FlushingCaller caller;
  for (bool fail : {false, true}) {
    // Making the value volatile keeps the compiler from folding DBL_MIN / 4 at compile time. The
    // division then runs under whatever control word is live inside the body.
    volatile double tiny = DBL_MIN;
    double inside = 0;
    // This starts at all ones, so a body that never ran leaves a nonzero value and fails the check
    // below.
    std::uint32_t bits_inside = ~0u;
    const Outcome o = guarded(true, [&]() -> qc::Status {
      bits_inside = fpenv::read_control() & fpenv::kFlushBits;
      inside = tiny / 4;  // subnormal, flushed to 0 under FTZ
      if (fail) return qc::Error::invalid_input("failed");
      return {};
    });
    // A zero here means the guard removed the caller's flush bits before it called the body.
    EXPECT_EQ(bits_inside, 0u);
    // Compare bit patterns: with the caller's DAZ back on, a subnormal compares equal to 0.
    const double want = DBL_MIN / 4;
    EXPECT_EQ(std::memcmp(&inside, &want, sizeof want), 0);
    // After the guard returns, the caller's bits are set again whether the body failed or
    // succeeded. A guard that restored them only on success would fail the `fail == true` pass.
    EXPECT_EQ(fpenv::read_control() & fpenv::kFlushBits, fpenv::kFlushBits) << fail;
    // A body that returns an error reaches the raise callback, and a body that succeeds does not.
    EXPECT_EQ(o.raised.has_value(), fail);
  }
}

TEST(LoopGuard, StatusIsClearedAfterFailureAlwaysAfterSuccessOnRequest) {
  // Each case lists the flag, whether the body fails, and how many times the clear callback must
  // run. The expected count is 1 for every failing body, but only 1 for a succeeding body when
  // clear_after_success is set.
  struct Case { bool clear_after_success; bool fail; int clears; };
  for (const Case c : {Case{true, false, 1}, Case{false, false, 0}, Case{true, true, 1}, Case{false, true, 1}}) {
    const Outcome o = guarded(c.clear_after_success, [&]() -> qc::Status {
      if (c.fail) return qc::Error::non_finite("vector components must be finite");
      return {};
    });
    EXPECT_EQ(o.clears, c.clears);
    ASSERT_EQ(o.raised.has_value(), c.fail);
    if (c.fail) {
      EXPECT_EQ(o.raised->tag(), qc::ErrorTag::NonFinite);  // the body's own error, unchanged
      EXPECT_EQ(o.raised->display(), "vector components must be finite");
    }
  }
}

TEST(LoopGuard, InternalFailuresBecomeErrors) {
  // The lambda has no return statement, so qc::internal_error can only leave by throwing. The
  // guard turns that throw into a SpecialFunction error, and it clears the status even though
  // clear_after_success is false.
  const Outcome panicked = guarded(false, []() -> qc::Status { qc::internal_error("index out of range"); });
  ASSERT_TRUE(panicked.raised.has_value());
  EXPECT_EQ(panicked.raised->tag(), qc::ErrorTag::SpecialFunction);
  EXPECT_EQ(panicked.raised->display(), "special-function evaluation failed: native special-function loop panicked");
  EXPECT_EQ(panicked.clears, 1);

  // A thrown value that is not an exception class (the int 42) still produces the same panicked
  // message.
  const Outcome other = guarded(true, []() -> qc::Status { throw 42; });
  ASSERT_TRUE(other.raised.has_value());
  EXPECT_EQ(other.raised->message(), "native special-function loop panicked");

  // std::bad_alloc is kept apart from other throws and maps to OutOfMemory instead of the panicked
  // SpecialFunction error.
  const Outcome oom = guarded(true, []() -> qc::Status { throw std::bad_alloc(); });
  ASSERT_TRUE(oom.raised.has_value());
  EXPECT_EQ(oom.raised->tag(), qc::ErrorTag::OutOfMemory);  // MemoryError in Python
  EXPECT_EQ(oom.raised->display(), "cannot allocate memory");
}

TEST(LoopGuard, ZeroElementCallStillClearsWhenAsked) {
  // A body that does no work and succeeds still triggers exactly one clear when clearing after
  // success is requested.
  EXPECT_EQ(guarded(true, []() -> qc::Status { return {}; }).clears, 1);
}
