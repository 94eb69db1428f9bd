/*
 * Tests how the byte count of a refused allocation is recovered. An AllocationFailure carries its
 * own count. A plain std::bad_alloc takes the note that note_refusal left on the same thread, and
 * a note is read at most once. A captured exception keeps its count when it is rethrown on another
 * thread. Core's refused turns each of these into its error text.
 */
#include "platform/memory/refusal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/numerics/reserve.hpp"

namespace quorix_platform::memory {
namespace {

TEST(Refusal, SizedFailuresCarryTheirCount) {
  EXPECT_EQ(refused_bytes(AllocationFailure(160)), std::uint64_t{160});
  // A plain bad_alloc takes this thread's note, once.
  note_refusal(48);
  EXPECT_EQ(refused_bytes(std::bad_alloc()), std::uint64_t{48});
  // The previous call used up the note, so nothing remains.
  EXPECT_EQ(refused_bytes(std::bad_alloc()), std::nullopt);
  // A sized failure leaves the note for the plain one it does not explain.
  note_refusal(32);
  EXPECT_EQ(refused_bytes(AllocationFailure(8)), std::uint64_t{8});
  EXPECT_EQ(refused_bytes(std::bad_alloc()), std::uint64_t{32});
}

TEST(Refusal, NotesStayOnTheirThread) {
  // The note is left on another thread, so this thread finds none.
  std::thread([] { note_refusal(64); }).join();
  EXPECT_EQ(refused_bytes(std::bad_alloc()), std::nullopt);
}

TEST(Refusal, CapturedExceptionsKeepTheSizeAcrossThreads) {
  std::exception_ptr captured;
  std::thread([&] {
    try {
      note_refusal(1024);
      throw std::bad_alloc();
    } catch (...) {
      // The size noted on this worker must travel with the captured exception, because notes never
      // cross threads.
      captured = current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(captured);
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(refused_bytes(e), std::uint64_t{1024});
  }
  // Other exceptions pass unchanged.
  try {
    throw std::runtime_error("other");
  } catch (...) {
    captured = current_exception();
  }
  EXPECT_THROW(std::rethrow_exception(captured), std::runtime_error);
}

TEST(Refusal, CoreErrorText) {
  EXPECT_EQ(quorix_core::numerics::memory::refused(AllocationFailure(160)).message(), "cannot allocate 160 bytes");
  EXPECT_EQ(quorix_core::numerics::memory::refused(std::bad_alloc()).message(), "cannot allocate memory");
  EXPECT_EQ(quorix_core::numerics::memory::refused(std::bad_alloc(), "loop").message(), "loop");
}

}  // namespace
}  // namespace quorix_platform::memory
