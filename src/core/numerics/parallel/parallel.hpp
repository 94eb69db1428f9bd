// Ordered parallel map, fold and chunk fill over the program's worker pool.
//
// Each operation runs serially on the calling thread unless the caller's flag
// allows parallel work and the thread budget has at least two threads; the
// parallel body runs with the dispatch of threads::install. Results come back
// in index order and folds reduce in item order, so successful results are
// identical for every thread count; when several indices fail, the error of
// the lowest failing one is returned on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/numerics/parallel/ordered.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::numerics::parallel {

// element(i) for i in [0, n), collected in index order. element may run
// concurrently for different i and must only read shared data.
template <class Element>
auto try_map(std::uint64_t n, bool parallel, Element&& element)
    -> Result<std::vector<detail::result_value_t<Element, std::uint64_t>>> {
  using T = detail::result_value_t<Element, std::uint64_t>;
  if (parallel && n > 0 && threads::current_num_threads() >= 2) {
    return threads::detail::dispatch(
        [&](threads::Executor* e) { return detail::ordered_map<T>(e, n, 1, element); });
  }
  fpenv::Restore guard;
  return detail::serial_map<T>(n, element);
}

// fold(init(), item_j) for every item, merged as ((p0 + p1) + p2) + ... with
// reduce(left, right). In parallel every item is folded (items may carry
// output slots); errors are those of the first failing step in item order.
template <class Item, class Init, class Fold, class Reduce>
auto try_fold_ordered(std::vector<Item> items, bool parallel, Init&& init, Fold&& fold, Reduce&& reduce)
    -> Result<std::remove_cvref_t<std::invoke_result_t<Init&>>> {
  using Acc = std::remove_cvref_t<std::invoke_result_t<Init&>>;
  const std::uint64_t m = items.size();
  if (parallel && m >= 2 && threads::current_num_threads() >= 2) {
    QX_TRY_ASSIGN(auto parts, detail::allocate<std::optional<Result<Acc>>>(m));
    threads::detail::dispatch([&](threads::Executor* e) {
      quorix_platform::pool::for_range(e, m, 1, [&](std::uint64_t lo, std::uint64_t hi) {
        fpenv::Restore guard;
        for (std::uint64_t j = lo; j < hi; ++j) {
          parts[j].emplace(fold(init(), std::move(items[j])));
        }
      });
    });
    if (!*parts[0]) return std::move(*parts[0]).error();
    Acc acc = std::move(*parts[0]).value();
    for (std::uint64_t j = 1; j < m; ++j) {
      if (!*parts[j]) return std::move(*parts[j]).error();
      QX_TRY_ASSIGN(acc, reduce(std::move(acc), std::move(*parts[j]).value()));
    }
    return acc;
  }
  if (m == 0) return init();
  QX_TRY_ASSIGN(Acc acc, fold(init(), std::move(items[0])));
  for (std::uint64_t j = 1; j < m; ++j) {
    QX_TRY_ASSIGN(Acc part, fold(init(), std::move(items[j])));
    QX_TRY_ASSIGN(acc, reduce(std::move(acc), std::move(part)));
  }
  return acc;
}

// task(i) for every i in [0, count), for tasks that differ much in cost: on
// the worker pool where `parallel` and the thread budget allow, each index
// claimed on its own, else in order on the calling thread. task must not fail.
template <class Task>
void for_each_claimed(std::uint64_t count, bool parallel, Task&& task) {
  if (parallel && count >= 2 && threads::current_num_threads() >= 2) {
    const bool pooled = threads::detail::dispatch([&](threads::Executor* e) {
      if (e == nullptr) return false;
      e->for_each(count, [&](std::uint64_t i) {
        fpenv::Restore guard;
        task(i);
      });
      return true;
    });
    if (pooled) return;
  }
  fpenv::Restore guard;
  for (std::uint64_t i = 0; i < count; ++i) task(i);
}

// fill(k, chunk) for the consecutive chunks of chunk_size elements (the last
// one shorter) of buffer. A failed call may leave the buffer partly filled.
// chunk_size 0 is a broken contract (InternalError).
template <class T, class Fill>
Status try_fill_chunks(std::span<T> buffer, std::uint64_t chunk_size, bool parallel, Fill&& fill) {
  if (chunk_size == 0) internal_error("chunk size must be at least 1");
  const std::uint64_t length = buffer.size();
  const std::uint64_t chunks = length / chunk_size + (length % chunk_size != 0 ? 1 : 0);
  auto chunk = [&](std::uint64_t k) {
    const std::uint64_t lo = k * chunk_size;
    return buffer.subspan(lo, std::min(chunk_size, length - lo));
  };
  if (parallel && chunks > 0 && threads::current_num_threads() >= 2) {
    detail::LowestFailure failure;
    threads::detail::dispatch([&](threads::Executor* e) {
      quorix_platform::pool::for_range(e, chunks, 1, [&](std::uint64_t lo, std::uint64_t hi) {
        fpenv::Restore guard;
        for (std::uint64_t k = lo; k < hi && !failure.beyond(k); ++k) {
          Status s = fill(k, chunk(k));
          if (!s) {
            failure.record(k, std::move(s).error());
            return;
          }
        }
      });
    });
    if (auto e = failure.take()) return std::move(*e);
    return {};
  }
  fpenv::Restore guard;
  for (std::uint64_t k = 0; k < chunks; ++k) QX_TRY(fill(k, chunk(k)));
  return {};
}

}  // namespace quorix_core::numerics::parallel
