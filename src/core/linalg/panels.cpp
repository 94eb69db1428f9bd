#include "core/linalg/panels.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorix_core::linalg::panels {
namespace {

constexpr std::uint64_t kProductGrain = 65536;

std::uint64_t cap_rule(std::uint64_t n, std::uint64_t by) {
  return std::min(by, std::max(n / 2048, std::min<std::uint64_t>(n / 512, 4)));
}

}  // namespace

std::uint64_t product_threads(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t threads) {
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(m, n, &work) || __builtin_mul_overflow(work, k, &work)) work = ~std::uint64_t{0};
  if (work < kProductGrain || m == 1 || n == 1) return 1;
  const std::uint64_t t = std::min(work / kProductGrain, threads);
  return t < 2 ? 1 : t;
}

std::uint64_t product_panel_width(std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  if (product_threads(m, n, k, ~std::uint64_t{0}) < 2) return std::max<std::uint64_t>(n, 1);
  std::uint64_t left = 0;
  const bool small = !__builtin_mul_overflow(m, k, &left) && left <= (std::uint64_t{1} << 18);
  return std::min(n, small ? std::uint64_t{64} : std::uint64_t{256});
}

std::uint64_t lu_threads(std::uint64_t n, std::uint64_t threads) {
  if (n < 64) return 1;
  std::uint64_t t = threads;
  if (t >= 5) {
    const std::uint64_t cap = cap_rule(n, n / 16);
    if (cap == 0) return 1;
    t = std::min(t, cap);
  }
  return t < 2 ? 1 : t;
}

std::uint64_t solve_threads(std::uint64_t n, std::uint64_t m, std::uint64_t threads) {
  if (n < 64 && m <= 64) return 1;
  if (m < 32) return 1;
  if (threads < 5) return std::max<std::uint64_t>(threads, 1);
  const std::uint64_t cap = cap_rule(n, m / 16);
  return cap == 0 ? 1 : std::min(threads, cap);
}

std::uint64_t solve_panel_width(std::uint64_t m) {
  if (m < 32) return std::max<std::uint64_t>(m, 1);
  // About 24 panels (an even share for 1, 2, 3, 4, 6 or 8 workers), never
  // narrower than 32 columns, in multiples of 16: the triangular kernels
  // repack the factor for every panel and run at full speed from about 96
  // columns on.
  const std::uint64_t w = ((m + 23) / 24 + 15) / 16 * 16;
  return std::max<std::uint64_t>(w, 32);
}

std::uint64_t lu_block(std::uint64_t n) { return n < 3072 ? 64 : 128; }

namespace {

// Progress of the factorization steps, guarded by `lock`.
struct StepBoard {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::uint64_t> next;  // the next step k of each column; j + 1 once done
  std::vector<bool> busy;
  std::uint64_t factored = 0;  // columns [0, factored) are factored
  std::uint64_t first = 0;     // the lowest column with steps left
  bool stopped = false;

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // The lowest column whose next step can start now, or kNone.
  std::uint64_t ready() const {
    for (std::uint64_t j = first; j < next.size(); ++j) {
      const std::uint64_t k = next[j];
      if (!busy[j] && k <= j && (k == j || k < factored)) return j;
    }
    return kNone;
  }

  void finish(std::uint64_t k, std::uint64_t j) {
    busy[j] = false;
    next[j] = k + 1;
    if (k == j) factored = j + 1;
    while (first < next.size() && next[first] > first) ++first;
  }
};

// Stops every participant when a step leaves by an exception or by the
// forced unwind of its thread.
struct StopOnUnwind {
  StepBoard& board;
  bool done = false;
  ~StopOnUnwind() {
    if (done) return;
    std::lock_guard hold(board.lock);
    board.stopped = true;
    board.changed.notify_all();
  }
};

}  // namespace

void run_factor_steps(std::uint64_t columns, std::uint64_t workers,
                      const std::function<void(std::uint64_t k, std::uint64_t j)>& step) {
  StepBoard board;
  board.next.assign(columns, 0);
  board.busy.assign(columns, false);
  // One participant per worker; each leaves once every column is factored.
  // With one participant some step is always ready, so it never waits.
  const std::uint64_t participants = std::max<std::uint64_t>(1, std::min(workers, columns));
  run(participants, participants, [&](std::uint64_t) {
    std::unique_lock hold(board.lock);
    while (!board.stopped && board.factored < columns) {
      const std::uint64_t j = board.ready();
      if (j == StepBoard::kNone) {
        board.changed.wait(hold);
        continue;
      }
      const std::uint64_t k = board.next[j];
      board.busy[j] = true;
      hold.unlock();
      StopOnUnwind guard{board};
      step(k, j);
      guard.done = true;
      hold.lock();
      board.finish(k, j);
      board.changed.notify_all();
    }
  });
}

}  // namespace quorix_core::linalg::panels
