// The process-wide thread budget and the worker pools built from it, cached
// per fork generation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix_core::threads {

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

}  // namespace quorix_core::threads
