// The default thread budget as a pure function of an environment snapshot and
// the processor count, so that every rule can be checked without touching the
// process environment.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/threads/threads.hpp"

namespace quorix_core::threads {

// Raw values (bytes as the OS gives them) of the variables that were set.
using Environment = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint64_t kMaxThreads = 65535;

// Variables consulted, in order. The pool has no thread-count variable of its
// own, so only ours and OpenMP's take part.
inline constexpr const char* kThreadsVariable = "QUORIXFAST_NUM_THREADS";
inline constexpr const char* kOmpVariable = "OMP_NUM_THREADS";

Budget budget_from_environment(const Environment& env, std::uint64_t cpus);

// The variables above as currently set in this process.
Environment environment_snapshot();
// Processors this process may run on (affinity mask); 1 when unknown.
std::uint64_t available_cpus();

// "{name} requests {threads} threads but this process may use {cpus} CPUs; ..."
std::string oversubscription_warning(const std::string& name, std::uint64_t threads, std::uint64_t cpus);

}  // namespace quorix_core::threads
