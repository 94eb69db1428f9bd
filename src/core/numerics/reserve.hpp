// Fallible vector storage: a refused allocation is the OutOfMemory error for
// n elements of sizeof(T) bytes, never an abort.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "platform/memory/huge_pages.hpp"
#include "platform/memory/refusal.hpp"

namespace quorix_core::numerics::memory {

// The OutOfMemory error of a refused allocation: "cannot allocate N bytes"
// with the size of the refused request, or `unknown` when none was recorded.
inline Error refused(const std::bad_alloc& failure, const char* unknown = "cannot allocate memory") {
  if (const auto bytes = quorix_platform::memory::refused_bytes(failure)) return Error::out_of_memory(*bytes, 1);
  return Error::out_of_memory_message(unknown);
}

// Room for n elements in v. Fresh room of many MiB is advised for huge pages
// before anything touches it: filling it then takes a fault per 2 MiB rather
// than per 4 KiB (thousands of serial faults for an input copy of 2e6 values).
template <class T>
Status reserve(std::vector<T>& v, std::uint64_t n) {
  if (n > v.max_size()) return Error::out_of_memory(n, sizeof(T));
  try {
    const bool fresh = v.empty() && n > v.capacity();
    v.reserve(static_cast<std::size_t>(n));
    if constexpr (!std::is_same_v<T, bool>) {
      if (fresh) quorix_platform::memory::advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(n, sizeof(T));
  } catch (const std::length_error&) {
    return Error::out_of_memory(n, sizeof(T));
  }
  return {};
}

// n value-initialised elements.
template <class T>
Result<std::vector<T>> allocate(std::uint64_t n) {
  if (n > std::vector<T>().max_size()) return Error::out_of_memory(n, sizeof(T));
  try {
    return std::vector<T>(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(n, sizeof(T));
  } catch (const std::length_error&) {
    return Error::out_of_memory(n, sizeof(T));
  }
}

}  // namespace quorix_core::numerics::memory
