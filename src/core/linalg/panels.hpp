// How dense work is cut and how many workers take the pieces.
//
// Products, the blocked LU and the triangular solves cut their output into
// column panels whose bounds depend on the shapes only. Every panel is one
// serial kernel call sequence, so the result is the same bit for bit whether
// the panels run in order on the calling thread or on any number of workers;
// the thread counts below only say how many workers take panels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/threads/threads.hpp"

namespace quorix_core::linalg::panels {

// Workers of one m x n product with inner dimension k for a budget of
// `threads`: 1 below 2^16 multiply-adds or for a single output row or column,
// else min(work / 2^16, threads) (1 when that is below 2).
std::uint64_t product_threads(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t threads);

// Width of the destination's column panels for a product: the whole width
// when one worker is the rule, else 64 columns while the left operand is
// small (at most 2^18 entries, cheap to repack per panel) and 256 beyond.
std::uint64_t product_panel_width(std::uint64_t m, std::uint64_t n, std::uint64_t k);

// Workers of the factorization of order n: 1 below 64; with 5 or more
// threads at most min(n / 16, max(n / 2048, min(n / 512, 4))).
std::uint64_t lu_threads(std::uint64_t n, std::uint64_t threads);

// Workers of the solves of order n with m right-hand sides.
std::uint64_t solve_threads(std::uint64_t n, std::uint64_t m, std::uint64_t threads);

// Width of the right-hand-side panels of a solve: all of them below 32,
// else about 24 panels of at least 32 columns.
std::uint64_t solve_panel_width(std::uint64_t m);

// Width of the LU's block columns for order n: 64, or 128 from n = 3072 on,
// where the matrix outgrows the caches and a wider block halves the memory
// traffic of the trailing updates (at the price of longer serial panels).
std::uint64_t lu_block(std::uint64_t n);

// panel(p) for p in [0, count): in order on the calling thread when
// workers < 2, else taken by at most `workers` participants of the program
// pool. The first exception of a panel is rethrown on the caller.
template <class Panel>
void run(std::uint64_t count, std::uint64_t workers, Panel&& panel) {
  if (workers < 2 || count < 2) {
    for (std::uint64_t p = 0; p < count; ++p) panel(p);
    return;
  }
  threads::dense(workers, [&](std::uint64_t t) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> seats{0};
    threads::Executor* e = threads::Executor::current();
    // Many small pieces so that every participant finds one; only the first
    // t of them to start take panels, the others return at once.
    quorix_platform::pool::for_range(e, std::uint64_t{1} << 16, 1, [&](std::uint64_t, std::uint64_t) {
      if (seats.fetch_add(1) >= t) return;
      fpenv::Restore guard;
      for (std::uint64_t p; (p = next.fetch_add(1)) < count;) panel(p);
    });
  });
}

// The steps (k, j), 0 <= k <= j < columns, of a right-looking factorization
// by block columns: step (k, k) factors block column k, step (k, j) for j > k
// applies that factor to block column j. Each column takes its steps in the
// order k = 0, 1, ..., j, and (k, j) waits for (k, k); nothing else orders
// them, so every column sees the same sequence of operations for any number
// of workers. Up to `workers` participants take ready steps, the lowest
// column first: the next column to factor is served before the rest of the
// update, and the other columns run as many steps ahead as the dependencies
// allow (look-ahead of any depth). The first exception of a step stops the
// others and is rethrown here.
void run_factor_steps(std::uint64_t columns, std::uint64_t workers,
                      const std::function<void(std::uint64_t k, std::uint64_t j)>& step);

}  // namespace quorix_core::linalg::panels
