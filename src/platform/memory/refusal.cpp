/*
 * Recovers the byte count behind a refused allocation, either from an AllocationFailure itself or
 * from this thread's note, which each read consumes.
 */
#include "platform/memory/refusal.hpp"

namespace quorix_platform::memory {

namespace {

// 0: nothing noted (a refused zero-byte request is never noted).
thread_local std::uint64_t t_refused = 0;

}  // namespace

void note_refusal(std::uint64_t bytes) noexcept {
  if (bytes != 0) t_refused = bytes;
}

std::optional<std::uint64_t> refused_bytes(const std::bad_alloc& failure) noexcept {
  // An AllocationFailure answers from its own count and leaves any note in place.
  if (const auto* sized = dynamic_cast<const AllocationFailure*>(&failure)) return sized->bytes();
  const std::uint64_t noted = t_refused;
  // Clearing the note keeps a later, unrelated bad_alloc from inheriting a stale count.
  t_refused = 0;
  if (noted == 0) return std::nullopt;
  return noted;
}

std::exception_ptr current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this must run inside a catch handler.
    throw;
  } catch (const AllocationFailure&) {
    return std::current_exception();
  } catch (const std::bad_alloc& e) {
    if (const auto bytes = refused_bytes(e)) return std::make_exception_ptr(AllocationFailure(*bytes));
    return std::current_exception();
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace quorix_platform::memory
