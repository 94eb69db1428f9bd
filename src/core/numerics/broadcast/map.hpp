// Evaluation of an element function over a broadcast output of n entries:
// serial below the caller's threshold or with fewer than two threads, else
// in pieces of at least min_piece indices on the worker pool. Both paths
// return element(0) ... element(n-1) in index order, or the error of the
// lowest failing index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/numerics/parallel/ordered.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::numerics::broadcast {

template <class Element>
auto map(std::uint64_t n, std::uint64_t threshold, std::uint64_t min_piece, Element&& element)
    -> Result<std::vector<parallel::detail::result_value_t<Element, std::uint64_t>>> {
  using T = parallel::detail::result_value_t<Element, std::uint64_t>;
  const std::uint64_t t = threads::current_num_threads();
  if (n < threshold || t < 2) return parallel::detail::serial_map<T>(n, element);
  return threads::detail::dispatch([&](threads::Executor* e) {
    return parallel::detail::ordered_map<T>(e, n, std::max<std::uint64_t>(min_piece, 1), element);
  });
}

}  // namespace quorix_core::numerics::broadcast
