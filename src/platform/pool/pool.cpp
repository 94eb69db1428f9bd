#include "platform/pool/pool.hpp"

#include "platform/memory/refusal.hpp"
#include "platform/memory/thread_storage.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quorix_platform::pool {
namespace detail {
constinit thread_local Executor* tls_executor = nullptr;
}  // namespace detail

namespace {

thread_local bool tls_worker = false;
constexpr std::size_t kUnlimited = ~std::size_t{0};
std::atomic<std::size_t> g_thread_limit{kUnlimited};
std::atomic<std::size_t> g_start_limit{kUnlimited};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ volatile("yield");
#endif
}

// An idle worker polls for new work for about this long before it sleeps,
// and so does a caller waiting for the last pieces: long enough that back to
// back dispatches find the workers awake, short enough not to take much time
// from other processes.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Polls `done` with pauses until it returns true or the spin time is over.
template <class Done>
bool spin_until(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Pieces per fork-join: two per seat. A multiple of the seats, so that equal
// pieces end together when every seat is taken (a power of two on 9 threads,
// say, leaves the last round half empty); more than one, so that idle threads
// even out uneven pieces; few, since every claim is one contended atomic and
// small fork-joins are dominated by them.
constexpr std::uint64_t kPiecesPerThread = 2;
constexpr std::uint64_t kMaxPieces = 1u << 20;

}  // namespace

Executor* Executor::current() noexcept { return detail::tls_executor; }
bool Executor::on_worker() noexcept { return tls_worker; }

std::uint32_t Executor::piece_count(std::uint64_t n, std::uint64_t min_piece) const noexcept {
  const std::uint64_t by_length = n / std::max<std::uint64_t>(min_piece, 1);
  const std::uint64_t target = std::min<std::uint64_t>(threads_, kMaxPieces) * kPiecesPerThread;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min(target, by_length), 1, kMaxPieces));
}

namespace {

void record_error(detail::Job& job, std::uint32_t piece, std::exception_ptr error) {
  std::lock_guard lock(job.error_mutex);
  if (piece < job.error_piece) {
    job.error = std::move(error);
    job.error_piece = piece;
  }
  job.failed.store(true, std::memory_order_relaxed);
}

void finish_piece(detail::Job& job) noexcept {
  if (job.finished.fetch_add(1) + 1 == job.pieces && job.waiting.load()) job.finished.notify_all();
}

// Blocks until every piece of the job has finished, without helping.
void wait_finished(detail::Job& job) noexcept {
  job.waiting.store(true);
  for (std::uint32_t f = job.finished.load(); f != job.pieces; f = job.finished.load()) job.finished.wait(f);
}

}  // namespace

void Executor::run_pieces(detail::Job& job) {
  for (;;) {
    const std::uint32_t p = job.claimed.fetch_add(1, std::memory_order_acq_rel);
    if (p >= job.pieces) return;
    if (!job.failed.load(std::memory_order_relaxed)) {
      try {
        job.invoke(job.body, job.lo(p), job.lo(p + 1));
      } catch (abi::__forced_unwind&) {
        // The thread is being ended (pthread_exit, cancellation) inside the
        // piece: the job fails, the piece counts as finished so that its owner
        // is not left waiting, and the unwind goes on to the thread's start.
        record_error(job, p, std::make_exception_ptr(std::runtime_error("a pool thread ended inside a parallel piece")));
        finish_piece(job);
        throw;
      } catch (...) {
        record_error(job, p, memory::current_exception());
      }
    }
    finish_piece(job);
  }
}

bool Executor::help(std::uint64_t min_seq) {
  detail::Job* job = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A job whose seats are all taken is left to its participants.
    for (detail::Job* j = jobs_; j != nullptr && j->seq >= min_seq; j = j->next) {
      if (j->claimed.load(std::memory_order_relaxed) < j->pieces &&
          j->joined.load(std::memory_order_relaxed) < j->seats) {
        job = j;
        break;
      }
    }
    if (job == nullptr) return false;
    job->joined.fetch_add(1, std::memory_order_relaxed);
    job->visitors.fetch_add(1, std::memory_order_relaxed);
  }
  // Released also when this thread is ended inside a piece.
  struct Visit {
    detail::Job* job;
    ~Visit() { job->visitors.fetch_sub(1, std::memory_order_release); }
  } visit{job};
  run_pieces(*job);
  return true;
}

void Executor::submit_and_join(detail::Job& job) {
  {
    std::lock_guard lock(mutex_);
    job.seq = next_seq_++;
    job.next = jobs_;
    if (jobs_ != nullptr) jobs_->prev = &job;
    jobs_ = &job;
    open_jobs_.fetch_add(1, std::memory_order_relaxed);
  }
  epoch_.fetch_add(1);
  if (sleepers_.load() != 0) epoch_.notify_all();

  try {
    run_pieces(job);
    // Wait for pieces taken by others, helping with jobs published after this
    // one (fork-joins nested inside those pieces).
    for (;;) {
      const bool done = spin_until([&] {
        if (job.finished.load(std::memory_order_acquire) == job.pieces) return true;
        return open_jobs_.load(std::memory_order_relaxed) > 1 && help(job.seq + 1) &&
               job.finished.load(std::memory_order_acquire) == job.pieces;
      });
      if (done) break;
      job.waiting.store(true);
      const std::uint32_t f = job.finished.load();
      if (f == job.pieces) break;
      job.finished.wait(f);
    }
  } catch (abi::__forced_unwind&) {
    // This thread is being ended and the job lives on its stack: it must stay
    // valid until no other thread uses it.
    wait_finished(job);
    retire(job);
    throw;
  }
  retire(job);
}

void Executor::retire(detail::Job& job) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (job.prev != nullptr) job.prev->next = job.next; else jobs_ = job.next;
    if (job.next != nullptr) job.next->prev = job.prev;
    open_jobs_.fetch_sub(1, std::memory_order_relaxed);
  }
  // A helper may still be between its last failed claim and its release.
  while (job.visitors.load(std::memory_order_acquire) != 0) cpu_relax();
}

void Executor::worker_main(std::size_t index, const std::function<std::string(std::size_t)>& name,
                           const std::function<void()>& start, detail::Startup& startup) {
  detail::tls_executor = this;
  tls_worker = true;
  if (start) start();
  if (name) {
    try {
      std::string s = name(index);
      if (s.size() > 15) s.resize(15);
      pthread_setname_np(pthread_self(), s.c_str());
    } catch (const std::bad_alloc&) {
      // Unnamed, as good a worker.
    }
  }
  startup.report(true);
  for (;;) {
    // The counter is read before the stop flag: a stop() that comes later
    // bumps the counter, so the wait below returns; one that came earlier is
    // seen in the flag. (Read the other way round, a stop between the two
    // reads would leave this worker asleep and its join hanging.)
    const std::uint32_t seen = epoch_.load();
    if (stopping_.load(std::memory_order_acquire)) break;
    if (open_jobs_.load(std::memory_order_relaxed) != 0 && help(0)) continue;
    if (spin_until([&] { return epoch_.load(std::memory_order_relaxed) != seen; })) continue;
    sleepers_.fetch_add(1);
    epoch_.wait(seen);
    sleepers_.fetch_sub(1);
  }
}

void Executor::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  epoch_.fetch_add(1);
  epoch_.notify_all();
}

void detail::Startup::report(bool started) noexcept {
  if (!started) refused.store(true);
  reported.fetch_add(1);
  reported.notify_all();
}

bool detail::Startup::wait(std::uint32_t workers) noexcept {
  for (std::uint32_t r = reported.load(); r < workers; r = reported.load()) reported.wait(r);
  return !refused.load();
}

std::shared_ptr<Pool> Pool::create(std::size_t threads, NameFn name, StartFn start) {
  threads = std::max<std::size_t>(threads, 1);
  std::shared_ptr<Pool> pool;
  try {
    auto executor = std::make_shared<Executor>(threads);
    auto startup = std::make_shared<detail::Startup>();
    pool.reset(new Pool(executor));
    pool->threads_.reserve(threads);
    const std::size_t limit = g_thread_limit.load();
    const std::size_t start_limit = g_start_limit.load();
    for (std::size_t i = 0; i < threads; ++i) {
      if (i >= limit) throw std::system_error(EAGAIN, std::generic_category());
      pool->threads_.emplace_back([executor, startup, i, name, start, start_limit] {
        // Nothing before this touches thread-local data. A worker that cannot
        // take its storage leaves at once, and the pool is not built.
        if (i >= start_limit || !memory::take_thread_storage()) {
          startup->report(false);
          return;
        }
        executor->worker_main(i, name, start, *startup);
      });
    }
    if (!startup->wait(static_cast<std::uint32_t>(threads))) return nullptr;
  } catch (const std::system_error&) {
    return nullptr;  // ~Pool stops and joins what was started
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return pool;
}

Pool::Pool(std::shared_ptr<Executor> e) : executor_(std::move(e)), owner_pid_(getpid()) {}

Pool::~Pool() {
  if (getpid() != owner_pid_) {
    // A forked child: the workers exist only in the parent. Joining would
    // wait forever and their state may be mid-update, so leak both.
    new std::vector<std::thread>(std::move(threads_));
    new std::shared_ptr<Executor>(std::move(executor_));
    return;
  }
  executor_->stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) t.detach(); else t.join();
  }
}

namespace {

// The default pool of this process, built with `threads` workers (0: one per
// processor) when there is none; `built` tells whether this call built it.
// Leaked on purpose: a forked child must never join its parent's threads, and
// process exit must not wait for workers.
std::shared_ptr<Pool> default_pool_of(std::size_t threads, bool& built) {
  static std::mutex mutex;
  static std::shared_ptr<Pool>* held = nullptr;
  static pid_t owner = 0;
  built = false;
  std::lock_guard lock(mutex);
  const pid_t pid = getpid();
  if (held != nullptr && owner == pid) return *held;
  held = nullptr;
  if (threads == 0) {
    const unsigned n = std::thread::hardware_concurrency();
    threads = n == 0 ? 1 : n;
  }
  auto p = Pool::create(threads);  // returned once every worker runs
  if (!p) return nullptr;
  held = new std::shared_ptr<Pool>(p);
  owner = pid;
  built = true;
  return p;
}

}  // namespace

std::shared_ptr<Pool> default_pool() {
  bool built = false;
  return default_pool_of(0, built);
}

bool build_default_pool(std::size_t threads) {
  bool built = false;
  default_pool_of(std::max<std::size_t>(threads, 1), built);
  return built;
}

void limit_threads_for_testing(std::optional<std::size_t> threads) {
  g_thread_limit.store(threads.value_or(kUnlimited));
}

void refuse_starts_for_testing(std::optional<std::size_t> workers) {
  g_start_limit.store(workers.value_or(kUnlimited));
}

}  // namespace quorix_platform::pool
