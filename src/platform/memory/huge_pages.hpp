// Transparent huge pages for large buffers that are filled once, in parallel.
// Fresh memory is faulted in page by page on first touch; with 4 KiB pages a
// buffer of tens of MiB takes thousands of faults, which the kernel serialises
// across the threads that fill it. Where the system gives huge pages on
// request (the "madvise" setting), one fault covers 2 MiB. Only advice: the
// memory stays valid however the system answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace quorix_platform::memory {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Below this a buffer gains too little to be worth the advice.
inline constexpr std::size_t kHugeBuffer = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes).
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugeBuffer) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  const std::uintptr_t hi = (start + bytes) & ~std::uintptr_t{kHugePage - 1};
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace quorix_platform::memory
