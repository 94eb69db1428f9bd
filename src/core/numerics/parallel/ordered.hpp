// Building blocks of the ordered parallel operations: fallible result
// storage, the lowest-failure record and the map bodies shared by
// numerics::parallel and numerics::broadcast.
//
// Errors are deterministic: when several indices fail, the error of the
// lowest failing index is reported, whatever the thread count. A piece stops
// as soon as a lower index has failed (its results can no longer matter);
// pieces below the lowest failure keep running, so by the end every index
// below it has been evaluated and succeeded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/numerics/reserve.hpp"
#include "core/result.hpp"
#include "platform/pool/pool.hpp"

namespace quorix_core::numerics::parallel::detail {

template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
template <class F, class... Args>
using result_value_t = typename result_value<std::remove_cvref_t<std::invoke_result_t<F&, Args...>>>::type;

using memory::allocate;
using memory::reserve;

// The error of the lowest failing index seen so far.
class LowestFailure {
 public:
  // True when a lower index has already failed, so index i cannot matter.
  bool beyond(std::uint64_t i) const noexcept { return i > lowest_.load(std::memory_order_relaxed); }

  void record(std::uint64_t i, Error&& e) {
    std::lock_guard lock(mutex_);
    if (!error_ || i < lowest_.load(std::memory_order_relaxed)) {
      error_.emplace(std::move(e));
      lowest_.store(i, std::memory_order_relaxed);
    }
  }

  std::optional<Error> take() { return std::move(error_); }

 private:
  std::atomic<std::uint64_t> lowest_{~std::uint64_t{0}};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// element(0) ... element(n-1) in order on the calling thread; stops at the
// first error. The caller holds the floating-point guard.
template <class T, class F>
Result<std::vector<T>> serial_map(std::uint64_t n, F& element) {
  std::vector<T> out;
  QX_TRY(reserve(out, n));
  for (std::uint64_t i = 0; i < n; ++i) {
    auto r = element(i);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// The parallel map body: pieces of at least min_piece indices on the
// executor (serial without one), each value handed to store(i, value) for
// its final place. Each piece runs under one floating-point guard: reading
// MXCSR costs more than a cheap element, and element functions never leave
// the flush bits set (anything that sets them restores them through its own
// guard).
template <class F, class Store>
std::optional<Error> run_pieces(quorix_platform::pool::Executor* executor, std::uint64_t n, std::uint64_t min_piece,
                                F& element, Store&& store) {
  LowestFailure failure;
  quorix_platform::pool::for_range(executor, n, min_piece, [&](std::uint64_t lo, std::uint64_t hi) {
    fpenv::Restore guard;
    for (std::uint64_t i = lo; i < hi && !failure.beyond(i); ++i) {
      auto r = element(i);
      if (!r) {
        failure.record(i, std::move(r).error());
        return;
      }
      store(i, std::move(r).value());
    }
  });
  return failure.take();
}

// Faults in the pages of fresh, unused memory [p, p + bytes) from the pool's
// pieces (a room from memory::reserve, which already advised it for huge
// pages). A large buffer is fresh memory from the system: filling it on one
// thread alone takes every page fault there, in turn; afterwards a fill only
// writes resident memory. The pieces write one byte per page, so no object
// may live there yet.
inline void touch_pages(quorix_platform::pool::Executor* executor, void* p, std::uint64_t bytes) {
  constexpr std::uint64_t kPage = 4096;
  auto* const raw = static_cast<unsigned char*>(p);
  quorix_platform::pool::for_range(executor, (bytes + kPage - 1) / kPage, 16, [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t k = lo; k < hi; ++k) raw[k * kPage] = 0;
  });
}

// n value-initialised elements whose pages were first touched in parallel
// (plain values only: others are value-initialised on the caller).
template <class T>
Result<std::vector<T>> allocate_touched(quorix_platform::pool::Executor* executor, std::uint64_t n) {
  constexpr bool kPlain = !std::is_same_v<T, bool> && std::is_trivially_destructible_v<T> &&
                          std::is_trivially_copyable_v<T>;
  if constexpr (kPlain) {
    if (executor != nullptr && n * sizeof(T) >= (std::uint64_t{256} << 10)) {
      std::vector<T> out;
      QX_TRY(reserve(out, n));
      touch_pages(executor, out.data(), n * sizeof(T));
      out.resize(static_cast<std::size_t>(n));  // within the capacity: no allocation
      return out;
    }
  }
  return allocate<T>(n);
}

template <class T, class F>
Result<std::vector<T>> ordered_map(quorix_platform::pool::Executor* executor, std::uint64_t n,
                                   std::uint64_t min_piece, F& element) {
  if constexpr (std::is_default_constructible_v<T>) {
    QX_TRY_ASSIGN(std::vector<T> out, allocate_touched<T>(executor, n));
    if (auto e = run_pieces(executor, n, min_piece, element, [&](std::uint64_t i, T&& v) { out[i] = std::move(v); })) {
      return std::move(*e);
    }
    return out;
  } else {
    // No default value to pre-fill: collect into optional slots, then move.
    QX_TRY_ASSIGN(std::vector<std::optional<T>> slots, allocate<std::optional<T>>(n));
    if (auto e = run_pieces(executor, n, min_piece, element,
                            [&](std::uint64_t i, T&& v) { slots[i].emplace(std::move(v)); })) {
      return std::move(*e);
    }
    std::vector<T> out;
    QX_TRY(reserve(out, n));
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }
}

}  // namespace quorix_core::numerics::parallel::detail
