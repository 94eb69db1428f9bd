#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/pool/pool.hpp"
#include "test_support.hpp"

namespace qp = quorix_platform::pool;

namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Threads of this process whose name starts with prefix.
int threads_named(const std::string& prefix) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::shared_ptr<qp::Pool> make(std::size_t n, const std::string& prefix = "tp-") {
  return qp::Pool::create(n, [prefix](std::size_t i) { return prefix + std::to_string(i); });
}

}  // namespace

TEST(WorkerPool, WorkersAreNamedAndRunTheStartAction) {
  std::atomic<int> started{0};
  auto pool = qp::Pool::create(
      3, [](std::size_t i) { return "tp-start-" + std::to_string(i); }, [&] { started.fetch_add(1); });
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 3u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((started.load() < 3 || threads_named("tp-start-") < 3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(threads_named("tp-start-"), 3);

  std::mutex m;
  std::set<std::string> names;
  pool->executor().for_range(4096, 1, [&](std::uint64_t, std::uint64_t) {
    std::lock_guard lock(m);
    if (qp::Executor::on_worker()) names.insert(thread_name());
  });
  for (const auto& n : names) EXPECT_TRUE(n.rfind("tp-start-", 0) == 0) << n;
}

TEST(WorkerPool, LastHandleJoinsTheThreads) {
  auto pool = make(4, "tp-rel-");
  ASSERT_TRUE(pool);
  pool->executor().for_range(100, 1, [](std::uint64_t, std::uint64_t) {});
  pool.reset();
  // The kernel may list a joined thread for a moment after it has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("tp-rel-") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threads_named("tp-rel-"), 0);
}

TEST(WorkerPool, PiecesCoverTheRangeInConsecutiveRuns) {
  auto pool = make(4);
  struct Case { std::uint64_t n, min_piece; };
  for (const Case c : {Case{1, 1}, Case{7, 1}, Case{64, 1}, Case{1000, 1}, Case{1000, 300}, Case{1000, 1000},
                       Case{10, 50}, Case{100003, 7}}) {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    pool->executor().for_range(c.n, c.min_piece, [&](std::uint64_t lo, std::uint64_t hi) {
      std::lock_guard lock(m);
      pieces.emplace_back(lo, hi);
    });
    std::sort(pieces.begin(), pieces.end());
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().first, 0u);
    EXPECT_EQ(pieces.back().second, c.n);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) {
        EXPECT_EQ(pieces[k].first, pieces[k - 1].second);
      }
      if (c.n >= c.min_piece) {
        EXPECT_GE(pieces[k].second - pieces[k].first, c.min_piece);
      }
    }
    if (c.n >= 64 * c.min_piece) {
      EXPECT_GT(pieces.size(), 4u) << c.n;  // really split
    }
  }
}

TEST(WorkerPool, ForEachRunsEveryIndexOnceAsItsOwnPiece) {
  auto pool = make(3);
  for (std::uint64_t count : {1, 2, 7, 12, 100}) {
    std::vector<std::atomic<int>> seen(count);
    pool->executor().for_each(count, [&](std::uint64_t i) { seen[i].fetch_add(1); });
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << " " << i;
  }
}

TEST(WorkerPool, OneJobRunsOnAtMostSizeThreadsCallerIncluded) {
  // A pool of n workers and its caller are n + 1 threads; a job takes n of
  // them, so that a pool sized to the processors does not oversubscribe them.
  for (std::size_t threads : {2, 4}) {
    auto pool = make(threads);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> inside{0}, most{0};
    pool->executor().for_each(64, [&](std::uint64_t) {
      const int now = inside.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside.fetch_sub(1);
    });
    EXPECT_LE(ids.size(), threads);
    EXPECT_LE(most.load(), static_cast<int>(threads));
    EXPECT_TRUE(ids.count(std::this_thread::get_id()));
  }
}

TEST(WorkerPool, CallerTakesPartAndSeesThePool) {
  auto pool = make(2);
  EXPECT_EQ(qp::Executor::current(), nullptr);
  EXPECT_FALSE(qp::Executor::on_worker());
  qp::Executor* seen = nullptr;
  pool->executor().run([&] { seen = qp::Executor::current(); });
  EXPECT_EQ(seen, &pool->executor());
  EXPECT_EQ(qp::Executor::current(), nullptr);
}

TEST(WorkerPool, ReleasedRightAfterCreationNeverHangs) {
  // A pool released while its workers are still starting: a worker that has
  // checked the stop flag but not yet read the wake-up counter must still see
  // the stop. The window is a few instructions wide, so the loop runs many
  // times, in a child that is killed if a join hangs.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 10000; ++i) {
      auto pool = make(2);
      if (!pool) _exit(2);
      pool->executor().run([] {});
    }
    _exit(0);
  }
  EXPECT_EQ(quorix_test::child_status(pid), 0) << "releasing a freshly created pool hung in the join";
}

TEST(WorkerPool, NestedForkJoinsComplete) {
  // Every piece starts a fork-join of its own on the same pool, three levels
  // deep; a waiting thread helps the nested ones instead of blocking them.
  for (std::size_t threads : {1, 2, 5}) {
    auto pool = make(threads);
    std::atomic<std::uint64_t> sum{0};
    pool->executor().for_range(16, 1, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t i = lo; i < hi; ++i) {
        qp::Executor::current()->for_range(16, 1, [&](std::uint64_t lo2, std::uint64_t hi2) {
          for (std::uint64_t j = lo2; j < hi2; ++j) {
            qp::for_range(qp::Executor::current(), 16, 1, [&](std::uint64_t lo3, std::uint64_t hi3) {
              sum.fetch_add(hi3 - lo3);
            });
          }
        });
      }
    });
    EXPECT_EQ(sum.load(), 16u * 16u * 16u) << threads;
  }
}

TEST(WorkerPool, ExceptionsReachTheCaller) {
  auto pool = make(3);
  EXPECT_THROW(pool->executor().for_range(1000, 1,
                                          [](std::uint64_t lo, std::uint64_t hi) {
                                            if (lo <= 500 && 500 < hi) throw std::runtime_error("piece 500");
                                          }),
               std::runtime_error);
  // Thrown from a nested fork-join on a worker, carried through both levels.
  EXPECT_THROW(pool->executor().for_range(64, 1,
                                          [](std::uint64_t, std::uint64_t) {
                                            qp::Executor::current()->for_range(64, 1, [](std::uint64_t lo, std::uint64_t) {
                                              if (lo == 0) throw std::logic_error("nested");
                                            });
                                          }),
               std::logic_error);
  std::atomic<std::uint64_t> count{0};
  pool->executor().for_range(1000, 1, [&](std::uint64_t lo, std::uint64_t hi) { count.fetch_add(hi - lo); });
  EXPECT_EQ(count.load(), 1000u);  // still usable
}

TEST(WorkerPool, CreationFailsCleanly) {
  qp::limit_threads_for_testing(2);
  EXPECT_FALSE(make(4, "tp-fail-"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("tp-fail-") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threads_named("tp-fail-"), 0);  // the two started are joined
  auto two = make(2);
  qp::limit_threads_for_testing(0);
  EXPECT_FALSE(make(1));
  qp::limit_threads_for_testing(std::nullopt);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(WorkerPool, WorkersThatCannotStartFailTheCreation) {
  qp::refuse_starts_for_testing(2);
  EXPECT_FALSE(make(4, "tp-refused-"));
  // The two that started are stopped and joined before the failure returns.
  EXPECT_EQ(threads_named("tp-refused-"), 0);
  auto two = make(2, "tp-started-");
  qp::refuse_starts_for_testing(std::nullopt);
  ASSERT_TRUE(two);
  // Returned once every worker runs: all are named already.
  EXPECT_EQ(threads_named("tp-started-"), 2);
  std::atomic<std::uint64_t> count{0};
  two->executor().for_range(100, 1, [&](std::uint64_t lo, std::uint64_t hi) { count.fetch_add(hi - lo); });
  EXPECT_EQ(count.load(), 100u);
}

TEST(WorkerPool, SerialWithoutAnExecutor) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  qp::for_range(nullptr, 10, 1, [&](std::uint64_t lo, std::uint64_t hi) { pieces.emplace_back(lo, hi); });
  EXPECT_EQ(pieces, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 10}}));
}

TEST(WorkerPool, ThreadsEndedInsidePiecesLetTheUnwindPass) {
  // pthread_exit inside a piece unwinds the thread (a forced unwind, as when
  // the interpreter ends a thread at exit). On a worker the job fails and the
  // caller is told; on the caller the other pieces finish before its job
  // record goes. Run in a child: a swallowed unwind aborts the process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto pool = make(3, "tp-exit-");
    if (!pool) _exit(2);
    std::atomic<bool> ended{false};
    bool failed = false;
    try {
      pool->executor().for_range(1000, 1, [&](std::uint64_t, std::uint64_t) {
        if (!qp::Executor::on_worker()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (qp::Executor::on_worker() && !ended.exchange(true)) pthread_exit(nullptr);
      });
    } catch (const std::runtime_error&) {
      failed = true;
    }
    if (!failed || !ended.load()) _exit(3);

    std::atomic<int> running{0}, finished{0};
    bool caller_ended = false;
    for (int attempt = 0; attempt < 50 && !caller_ended; ++attempt) {
      std::thread caller([&] {
        pool->executor().for_range(1000, 1, [&](std::uint64_t, std::uint64_t) {
          running.fetch_add(1);
          if (qp::Executor::on_worker()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          else { caller_ended = true; pthread_exit(nullptr); }
          running.fetch_sub(1);
          finished.fetch_add(1);
        });
      });
      caller.join();
      // Ended only once no worker was still inside one of its pieces.
      if (caller_ended && running.load() != 1) _exit(4);
    }
    if (!caller_ended) _exit(5);
    std::atomic<std::uint64_t> count{0};
    pool->executor().for_range(1000, 1, [&](std::uint64_t lo, std::uint64_t hi) { count.fetch_add(hi - lo); });
    pool.reset();  // joins the workers, the ended one included
    _exit(count.load() == 1000 ? 0 : 6);
  }
  EXPECT_EQ(quorix_test::child_status(pid), 0);
}

TEST(WorkerPool, DefaultPoolIsBuiltOncePerProcess) {
  // In a fresh child (the default pool is per process): the first call builds
  // it with the asked size and reports so, later calls and default_pool()
  // find the same pool.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!qp::build_default_pool(1)) _exit(2);
    if (qp::build_default_pool(1) || qp::build_default_pool(4)) _exit(3);
    auto pool = qp::default_pool();
    _exit(pool && pool->size() == 1 ? 0 : 4);
  }
  EXPECT_EQ(quorix_test::child_status(pid), 0);
}
