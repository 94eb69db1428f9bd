#include "core/threads/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "core/threads/budget.hpp"

namespace quorix_core::threads {
namespace {

using quorix_platform::pool::Pool;

constexpr std::uint64_t kSlots = 64;

struct Entry {
  PoolHandle pool;
  std::uint64_t size = 0;  // the size requested, not the size built
  bool holds(std::uint64_t n) const { return pool != nullptr && size == n; }
};

// One slot per fork generation: the process that first used it and the pools
// of the last two budget sizes.
struct Slot {
  std::atomic<std::int32_t> pid{0};  // 0: not recorded yet
  std::shared_mutex lock;
  Entry current, previous;
};

struct State {
  std::atomic<std::uint64_t> requested{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<const Budget*> default_budget{nullptr};
  Slot slots[kSlots];
};

// Never destroyed: a forked child must not join (or even touch) its parent's
// threads, and exit must not wait for workers.
State& state() {
  static State* s = new State;
  return *s;
}

std::uint64_t requested_or_default() {
  const std::uint64_t r = state().requested.load(std::memory_order_relaxed);
  return r != 0 ? r : default_budget().threads;
}

// getpid() is a system call; the identifier is cached and forgotten in a
// forked child (the atfork handler runs there before fork() returns).
std::atomic<std::int32_t> g_pid{0};

std::int32_t process_id() {
  std::int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = [] {
    return pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); }) == 0;
  }();
  pid = static_cast<std::int32_t>(getpid());
  if (registered) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace

const Budget& default_budget() {
  auto& s = state();
  if (const Budget* b = s.default_budget.load(std::memory_order_acquire)) return *b;
  auto* fresh = new Budget(budget_from_environment(environment_snapshot(), available_cpus()));
  const Budget* expected = nullptr;
  if (s.default_budget.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread stored first; its budget (and warnings) win
  return *expected;
}

Budget budget() {
  const Budget& d = default_budget();
  const std::uint64_t r = state().requested.load(std::memory_order_relaxed);
  if (r == 0) return d;
  Budget b;
  b.source = BudgetSource::SetNumThreads;
  b.threads = r;
  b.cpus = d.cpus;
  b.warnings = d.warnings;
  if (r > d.cpus) b.warnings.push_back(oversubscription_warning("set_num_threads", r, d.cpus));
  return b;
}

std::uint64_t current_num_threads() {
  if (const Executor* e = Executor::current()) return e->size();
  return requested_or_default();
}

std::uint64_t num_threads_without_pool() { return requested_or_default(); }

void set_num_threads(std::optional<std::uint64_t> threads) {
  state().requested.store(std::min(threads.value_or(0), kMaxThreads), std::memory_order_relaxed);
}

void after_fork() { state().generation.fetch_add(1); }

Info info() {
  auto& s = state();
  Info out;
  const std::int32_t pid = process_id();
  const std::uint64_t g = s.generation.load();
  if (g >= kSlots) {
    out.forked = true;
  } else {
    Slot& slot = s.slots[g];
    const std::int32_t owner = slot.pid.load();
    if (owner == 0) {
      out.forked = g != 0;
    } else if (owner != pid) {
      out.forked = true;
    } else {
      std::shared_lock lock(slot.lock);
      if (slot.current.pool) out.pool_threads = slot.current.pool->size();
      out.forked = g != 0;
    }
  }
  out.budget = budget();
  return out;
}

PoolHandle build(std::uint64_t n) {
  std::uint64_t t = std::min(std::max<std::uint64_t>(n, 1), kMaxThreads);
  for (;;) {
    PoolHandle p = Pool::create(
        static_cast<std::size_t>(t), [](std::size_t i) { return "quorix-" + std::to_string(i); },
        [] { fpenv::clear_flush_bits(); });
    if (p) return p;
    if (t <= 1) return nullptr;
    t /= 2;
  }
}

PoolHandle pool() {
  auto& s = state();
  const std::uint64_t b = requested_or_default();
  const std::int32_t pid = process_id();
  std::uint64_t g = s.generation.load();
  Slot* slot = nullptr;
  for (;;) {
    if (g >= kSlots) return build(b);  // caching ends after 64 generations
    Slot& candidate = s.slots[g];
    std::int32_t none = 0;
    candidate.pid.compare_exchange_strong(none, pid);
    if (candidate.pid.load() == pid) {
      slot = &candidate;
      break;
    }
    // A forked child of the slot's owner: move on to a fresh generation.
    std::uint64_t expected = g;
    s.generation.compare_exchange_strong(expected, g + 1);
    g = s.generation.load();
  }
  {
    std::shared_lock lock(slot->lock);
    if (slot->current.holds(b)) return slot->current.pool;
  }
  {
    std::unique_lock lock(slot->lock);
    if (slot->previous.holds(b)) std::swap(slot->current, slot->previous);
    if (slot->current.holds(b)) return slot->current.pool;
  }
  PoolHandle p = build(b);  // no lock held while threads start
  if (!p) return nullptr;
  PoolHandle evicted;
  {
    std::unique_lock lock(slot->lock);
    if (slot->previous.holds(b)) std::swap(slot->current, slot->previous);
    if (slot->current.holds(b)) {
      PoolHandle filed = slot->current.pool;
      lock.unlock();
      p.reset();  // another thread filed one meanwhile; ours ends here
      return filed;
    }
    evicted = std::move(slot->previous.pool);
    slot->previous = std::move(slot->current);
    slot->current = Entry{p, b};
  }
  return p;  // the evicted pool ends, outside the lock, once no caller holds it
}

}  // namespace quorix_core::threads
