// The broadcast index rule: an argument array of length 1 serves every
// output index, any other array is read at the output index itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace quorix_core::numerics::broadcast {

inline std::uint64_t index(std::uint64_t length, std::uint64_t i) noexcept { return length == 1 ? 0 : i; }

// Entry of `array` used at output index i. Callers check lengths first, so an
// index outside the array is a broken invariant.
template <class T>
const T& at(std::span<const T> array, std::uint64_t i) {
  const std::uint64_t k = index(array.size(), i);
  if (k >= array.size()) internal_error("broadcast index out of bounds");
  return array[k];
}

// True when an array of this length broadcasts to n outputs.
inline bool broadcasts(std::uint64_t length, std::uint64_t n) noexcept { return length == 1 || length == n; }

// The broadcast length of several arrays: 0 when any is empty, else the
// largest; nothing when some length is neither 1 nor that length.
inline std::optional<std::uint64_t> broadcast_length(std::initializer_list<std::uint64_t> lengths) noexcept {
  std::uint64_t n = 0;
  bool empty = false;
  for (std::uint64_t l : lengths) {
    n = std::max(n, l);
    empty = empty || l == 0;
  }
  if (empty) n = 0;
  for (std::uint64_t l : lengths) {
    if (!broadcasts(l, n)) return std::nullopt;
  }
  return n;
}

// Piece length giving each of t threads about four pieces: max(1, n / (4t)),
// the product saturating instead of wrapping.
inline std::uint64_t quarter_pieces(std::uint64_t n, std::uint64_t t) noexcept {
  std::uint64_t d = 0;
  if (__builtin_mul_overflow(t, std::uint64_t{4}, &d)) d = ~std::uint64_t{0};
  const std::uint64_t p = d == 0 ? n : n / d;
  return p == 0 ? 1 : p;
}

}  // namespace quorix_core::numerics::broadcast
