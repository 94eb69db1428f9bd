// Refused allocations keep their size. A plain std::bad_alloc says nothing of
// the request behind it; the out-of-memory report wants the byte count. Two
// sources give it: allocation routines that throw AllocationFailure, and a
// per-thread note of the last request that the C allocator refused (made by
// whoever watches the allocator, then read once by the handler).
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>

namespace quorix_platform::memory {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::uint64_t bytes) noexcept : bytes_(bytes) {}
  std::uint64_t bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override { return "allocation refused"; }

 private:
  std::uint64_t bytes_;
};

// Notes that a request of `bytes` was refused on this thread.
void note_refusal(std::uint64_t bytes) noexcept;

// The byte count behind `failure`: its own for an AllocationFailure, else the
// refusal last noted on this thread (the note is taken); none when unknown.
std::optional<std::uint64_t> refused_bytes(const std::bad_alloc& failure) noexcept;

// Inside a catch handler: the exception being handled, with a plain
// std::bad_alloc replaced by an AllocationFailure of this thread's noted
// refusal, so that the size survives a rethrow on another thread.
std::exception_ptr current_exception() noexcept;

}  // namespace quorix_platform::memory
