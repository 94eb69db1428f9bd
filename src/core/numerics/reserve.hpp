// Fallible vector storage: a refused allocation is the OutOfMemory error for
// n elements of sizeof(T) bytes, never an abort.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/result.hpp"
#include "platform/memory/refusal.hpp"

namespace quorix_core::numerics::memory {

// The OutOfMemory error of a refused allocation: "cannot allocate N bytes"
// with the size of the refused request, or `unknown` when none was recorded.
inline Error refused(const std::bad_alloc& failure, const char* unknown = "cannot allocate memory") {
  if (const auto bytes = quorix_platform::memory::refused_bytes(failure)) return Error::out_of_memory(*bytes, 1);
  return Error::out_of_memory_message(unknown);
}

// Room for n elements in v.
template <class T>
Status reserve(std::vector<T>& v, std::uint64_t n) {
  if (n > v.max_size()) return Error::out_of_memory(n, sizeof(T));
  try {
    v.reserve(static_cast<std::size_t>(n));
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
