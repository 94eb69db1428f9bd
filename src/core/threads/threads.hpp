// The process-wide thread budget and the worker pools built from it, cached
// per fork generation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "platform/pool/pool.hpp"

namespace quorix_core::threads {

// Shared ownership of one worker pool; its threads end with the last handle.
using PoolHandle = std::shared_ptr<quorix_platform::pool::Pool>;
using Executor = quorix_platform::pool::Executor;

enum class BudgetSource : std::uint8_t { SetNumThreads, Environment, AvailableParallelism };

struct Budget {
  BudgetSource source = BudgetSource::AvailableParallelism;
  std::string variable;               // the environment variable's name for Environment
  std::vector<std::string> warnings;  // in the order produced
  std::uint64_t threads = 1;
  std::uint64_t cpus = 1;
  // "set_num_threads", the variable's name, or "available_parallelism".
  std::string source_name() const;
};

struct Info {
  std::optional<std::uint64_t> pool_threads;
  Budget budget;
  bool forked = false;
};

// The default budget (computed once per process) and the current one.
const Budget& default_budget();
Budget budget();
// Threads that parallel code should plan for; never builds a pool.
std::uint64_t current_num_threads();
Info info();
// Core side of set_num_threads: none or 0 restores the default; capped at 65535.
void set_num_threads(std::optional<std::uint64_t> threads);
// Core side of after_fork: advance the fork generation.
void after_fork();
// The budget's thread count without looking at the calling thread or building a pool.
std::uint64_t num_threads_without_pool();

// The pool of the current budget, cached per fork generation (the last two
// sizes used in a generation are kept); null when no pool can be built.
PoolHandle pool();
// A new, uncached pool of up to n threads ("quorix-{i}", FTZ/DAZ cleared at
// start), halving the count while threads cannot be created or started (a
// worker without room for its thread storage); null if even one thread fails.
PoolHandle build(std::uint64_t n);

namespace detail {

// Runs body(executor) inside the program's pool: directly on a thread that
// already works for a pool; else on the calling thread as a participant of
// the budget's pool (the caller takes part and waits); else, when no pool can
// be built, on the calling thread with the process-wide default pool for any
// parallel iteration inside (executor null when even that is unavailable).
// Outside a pool the body runs under the floating-point guard.
template <class Body>
auto dispatch(Body&& body) {
  if (Executor* e = Executor::current()) return body(e);
  fpenv::Restore guard;
  PoolHandle h = pool();
  if (!h) h = quorix_platform::pool::default_pool();
  if (!h) return body(static_cast<Executor*>(nullptr));
  Executor& e = h->executor();
  return e.run([&] { return body(&e); });
}

}  // namespace detail

// The task's result, the task having run inside the program's pool.
template <class Task>
auto install(Task&& task) {
  return detail::dispatch([&](Executor*) { return task(); });
}

// A product of a rows x inner and an inner x cols matrix: task(threads) with
// threads chosen from the extents (1 means serial, on the calling thread).
template <class Task>
auto dense(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner, Task&& task) {
  std::uint64_t w = 0;
  if (__builtin_mul_overflow(rows, cols, &w) || __builtin_mul_overflow(w, inner, &w)) w = ~std::uint64_t{0};
  if (w < 65536 || rows == 1 || cols == 1) return task(std::uint64_t{1});
  const std::uint64_t t = std::min(w / 65536, current_num_threads());
  if (t < 2) return task(std::uint64_t{1});
  return detail::dispatch([&](Executor*) { return task(t); });
}

// The same with a thread count chosen by the caller (LU, solves).
template <class Task>
auto dense(std::uint64_t threads, Task&& task) {
  if (threads < 2) return task(std::uint64_t{1});
  return detail::dispatch([&](Executor*) { return task(threads); });
}

}  // namespace quorix_core::threads
