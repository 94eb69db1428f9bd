// A small fork-join worker pool.
//
// A Pool owns n named threads. Work is handed to it as a fork-join over an
// index range [0, n): the range is cut into pieces of consecutive indices
// (two per thread, each of at least min_piece indices), pieces are
// claimed in ascending order through one atomic counter, and the caller takes
// part until every piece is claimed, then waits. A fork-join has n seats, the
// caller's among them: with the caller working, one worker stays out, so that
// a pool sized to the processors never has more threads running one job than
// there are processors (an extra runnable thread would share a core with
// another participant and delay the slowest piece). A waiting caller helps with fork-joins
// that were started after its own (the nested ones), so a piece that starts a
// fork-join of its own on the same pool never deadlocks. The job record lives
// on the caller's stack: a dispatch allocates nothing.
//
// The first exception thrown by a piece (lowest piece index among those that
// ran) is carried back and rethrown on the caller; pieces not yet started are
// skipped once one has thrown. A thread ended inside a piece (the forced
// unwind of pthread_exit) is let go: its piece fails the job with an internal
// failure, and an ending caller first waits until no one uses its job.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix_platform::pool {

class Executor;

namespace detail {

// The start of a pool's workers: each reports once whether it took its thread
// storage and runs; the creator waits for all of them.
struct Startup {
  std::atomic<std::uint32_t> reported{0};
  std::atomic<bool> refused{false};
  void report(bool started) noexcept;
  // Blocks until `workers` have reported; true when none refused.
  bool wait(std::uint32_t workers) noexcept;
};

struct Job {
  Job* prev = nullptr;  // intrusive list of the executor's open jobs
  Job* next = nullptr;
  std::uint64_t seq = 0;  // publication order, for helping nested jobs only
  std::uint64_t n = 0;
  std::uint32_t pieces = 0;
  std::uint32_t seats = 0;  // participants allowed, the owner included
  void (*invoke)(void* body, std::uint64_t lo, std::uint64_t hi) = nullptr;
  void* body = nullptr;

  alignas(64) std::atomic<std::uint32_t> claimed{0};
  std::atomic<std::uint32_t> joined{1};  // seats taken; the owner holds one
  alignas(64) std::atomic<std::uint32_t> finished{0};
  std::atomic<std::uint32_t> visitors{0};  // helpers holding a pointer to this job
  std::atomic<bool> waiting{false};        // the owner sleeps on `finished`
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::uint32_t error_piece = ~0u;

  std::uint64_t lo(std::uint32_t p) const noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * p) / pieces);
  }
};

}  // namespace detail

// The shared state of one pool: its workers, its open jobs. Workers hold it by
// shared ownership, so a pool released on one of its own workers stays valid
// until that worker has left.
class Executor {
 public:
  explicit Executor(std::size_t threads) : threads_(threads) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  std::size_t size() const noexcept { return threads_; }

  // The executor the calling thread works for: its own pool on a worker, the
  // pool whose `run` it is inside on any other thread; null otherwise.
  static Executor* current() noexcept;
  // True on a worker thread of some pool.
  static bool on_worker() noexcept;

  // Runs f on the calling thread as a participant of this executor: nested
  // calls to `current()` inside f find it.
  template <class F>
  decltype(auto) run(F&& f);

  // Calls body(lo, hi) for consecutive pieces covering [0, n), each of at
  // least min_piece indices (when n allows), in parallel; returns when all
  // have finished. Rethrows the first exception of a piece.
  template <class Body>
  void for_range(std::uint64_t n, std::uint64_t min_piece, Body&& body);

  // Calls body(i) for every i in [0, count), each index a piece of its own
  // (claimed one at a time), in parallel; for a count of pieces chosen by the
  // caller. Otherwise as for_range.
  template <class Body>
  void for_each(std::uint64_t count, Body&& body);

  // Piece count for a range: two per thread, at most n / min_piece.
  std::uint32_t piece_count(std::uint64_t n, std::uint64_t min_piece) const noexcept;

 private:
  template <class Body>
  void fork_join(std::uint64_t n, std::uint32_t pieces, Body& body);
  friend class Pool;
  void worker_main(std::size_t index, const std::function<std::string(std::size_t)>& name,
                   const std::function<void()>& start, detail::Startup& startup);
  void submit_and_join(detail::Job& job);
  void run_pieces(detail::Job& job);
  void retire(detail::Job& job) noexcept;
  bool help(std::uint64_t min_seq);
  void stop() noexcept;

  const std::size_t threads_;
  std::mutex mutex_;
  detail::Job* jobs_ = nullptr;  // newest first
  std::uint64_t next_seq_ = 1;
  std::atomic<std::uint32_t> open_jobs_{0};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};  // bumped on every publication
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// Owning handle target: the threads. The last shared_ptr<Pool> stops and
// joins them (a worker releasing it detaches itself instead). Released in a
// forked child, where those threads do not exist, the pool is left alone.
class Pool {
 public:
  using NameFn = std::function<std::string(std::size_t)>;
  using StartFn = std::function<void()>;

  // A pool of `threads` (at least 1) workers; worker i runs start() and is
  // named name(i) (truncated to the 15 bytes the OS keeps). Returned once
  // every worker has started. Each worker first takes its thread storage
  // (memory::take_thread_storage), so that no later failure to allocate it
  // ends the process. Null when the threads cannot be created or a worker
  // cannot take its storage; the threads created so far are then joined.
  static std::shared_ptr<Pool> create(std::size_t threads, NameFn name = {}, StartFn start = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const noexcept { return executor_->size(); }
  Executor& executor() noexcept { return *executor_; }

 private:
  explicit Pool(std::shared_ptr<Executor> e);
  std::shared_ptr<Executor> executor_;
  int owner_pid_;
  std::vector<std::thread> threads_;
};

// The process-wide default pool (one worker per processor, unnamed), built on
// first use and rebuilt in a forked child; null if it cannot be built.
std::shared_ptr<Pool> default_pool();

// Builds the default pool with `threads` workers (at least 1) unless this
// process has one already; true when this call built it, once its workers
// have started. A failure to build it gives false.
bool build_default_pool(std::size_t threads);

// Makes Pool::create fail for more than `threads` workers (0: fail always;
// nullopt lifts the limit). Simulates a process short of threads.
void limit_threads_for_testing(std::optional<std::size_t> threads);

// Makes the workers from index `workers` on refuse to start, as if their
// thread storage could not be had (nullopt lifts it). Simulates a process
// short of address space.
void refuse_starts_for_testing(std::optional<std::size_t> workers);

// Fork-join over an optional executor: serial (one piece) without one.
template <class Body>
void for_range(Executor* executor, std::uint64_t n, std::uint64_t min_piece, Body&& body) {
  if (executor == nullptr) {
    if (n > 0) body(std::uint64_t{0}, n);
    return;
  }
  executor->for_range(n, min_piece, std::forward<Body>(body));
}

// ---------------------------------------------------------------------------

namespace detail {
// constinit: statically initialised, so accesses from other translation units
// need no call through the TLS init wrapper.
extern thread_local constinit Executor* tls_executor;

class ParticipantScope {
 public:
  explicit ParticipantScope(Executor* e) noexcept : saved_(tls_executor) { tls_executor = e; }
  ~ParticipantScope() { tls_executor = saved_; }
  ParticipantScope(const ParticipantScope&) = delete;
  ParticipantScope& operator=(const ParticipantScope&) = delete;

 private:
  Executor* saved_;
};
}  // namespace detail

template <class F>
decltype(auto) Executor::run(F&& f) {
  detail::ParticipantScope scope(this);
  return std::forward<F>(f)();
}

template <class Body>
void Executor::fork_join(std::uint64_t n, std::uint32_t pieces, Body& body) {
  detail::ParticipantScope scope(this);
  if (pieces == 1) {
    body(std::uint64_t{0}, n);
    return;
  }
  detail::Job job;
  job.n = n;
  job.pieces = pieces;
  job.seats = static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(threads_, 1), ~0u));
  job.body = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  job.invoke = [](void* b, std::uint64_t lo, std::uint64_t hi) { (*static_cast<Body*>(b))(lo, hi); };
  submit_and_join(job);
  if (job.error) std::rethrow_exception(job.error);
}

template <class Body>
void Executor::for_range(std::uint64_t n, std::uint64_t min_piece, Body&& body) {
  if (n == 0) return;
  fork_join(n, piece_count(n, min_piece), body);
}

template <class Body>
void Executor::for_each(std::uint64_t count, Body&& body) {
  if (count == 0) return;
  auto pieces = [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t i = lo; i < hi; ++i) body(i);
  };
  constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
  if (count > kMost) {
    for_range(count, 1, pieces);
    return;
  }
  fork_join(count, static_cast<std::uint32_t>(count), pieces);
}

}  // namespace quorix_platform::pool
