#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace qt = quorix_core::threads;
namespace qp = quorix_platform::pool;

namespace {

// Restores the default budget and lifts any thread limit after each test.
class Pools : public ::testing::Test {
 protected:
  void TearDown() override {
    qp::limit_threads_for_testing(std::nullopt);
    qp::refuse_starts_for_testing(std::nullopt);
    qt::set_num_threads(std::nullopt);
  }
};

}  // namespace

TEST_F(Pools, ReusedWhileTheBudgetStays) {
  qt::set_num_threads(3);
  const qt::PoolHandle a = qt::pool();
  const qt::PoolHandle b = qt::pool();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(qt::info().pool_threads, std::optional<std::uint64_t>(3));
}

TEST_F(Pools, SwitchingBackFindsThePreviousPool) {
  qt::set_num_threads(4);
  const qp::Pool* first = qt::pool().get();
  qt::set_num_threads(2);
  const qp::Pool* second = qt::pool().get();
  qt::set_num_threads(4);
  const qp::Pool* third = qt::pool().get();
  EXPECT_NE(first, second);
  EXPECT_EQ(first, third);
  EXPECT_EQ(qt::info().pool_threads, std::optional<std::uint64_t>(4));
}

TEST_F(Pools, BuildHalvesWhenThreadsCannotBeCreated) {
  qp::limit_threads_for_testing(2);
  EXPECT_EQ(qt::build(8)->size(), 2u);
  EXPECT_EQ(qt::build(5)->size(), 2u);  // 5 -> 2
  qt::set_num_threads(23);              // a size no other test files
  const qt::PoolHandle p = qt::pool();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 2u);
  const qt::Info info = qt::info();
  EXPECT_EQ(info.pool_threads, std::optional<std::uint64_t>(2));  // filed under 23
  EXPECT_EQ(info.budget.threads, 23u);
  EXPECT_EQ(qt::pool(), p);
}

TEST_F(Pools, BuildHalvesWhenWorkersCannotStart) {
  qp::refuse_starts_for_testing(3);  // workers from index 3 on find no room
  EXPECT_EQ(qt::build(8)->size(), 2u);
  EXPECT_EQ(qt::build(3)->size(), 3u);
  qp::refuse_starts_for_testing(0);
  EXPECT_FALSE(qt::build(4));
  // Work then runs on the calling thread, with the same result.
  qt::set_num_threads(29);  // a size no other test files
  EXPECT_EQ(qt::install([] { return 7; }), 7);
}

TEST_F(Pools, CurrentNumThreadsOnAWorkerIsItsPoolSize) {
  qt::set_num_threads(3);
  const std::uint64_t seen = qt::install([] {
    qt::set_num_threads(5);
    return qt::current_num_threads();
  });
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(qt::current_num_threads(), 5u);
}

TEST_F(Pools, DenseChoosesItsThreadsFromTheExtents) {
  qt::set_num_threads(4);
  auto threads = [](std::uint64_t t) { return t; };
  EXPECT_EQ(qt::dense(10, 10, 10, threads), 1u);           // w < 65536
  EXPECT_EQ(qt::dense(1, 1000, 1000, threads), 1u);        // a single row
  EXPECT_EQ(qt::dense(64, 64, 32, threads), 2u);           // w / 65536 = 2
  EXPECT_EQ(qt::dense(1000, 1000, 1000, threads), 4u);     // capped by the budget
  EXPECT_EQ(qt::dense(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 2, threads), 4u);  // saturated
  EXPECT_EQ(qt::dense(3, threads), 3u);
  EXPECT_EQ(qt::dense(1, threads), 1u);
}

TEST_F(Pools, ForkedChildGetsANewGeneration) {
  qt::set_num_threads(2);
  const qt::PoolHandle parent = qt::pool();
  ASSERT_TRUE(parent);
  qt::PoolHandle uncached = qt::build(2);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: the parent's threads do not exist here; never touch them.
    int status = 0;
    if (!qt::info().forked) status |= 1;
    if (qt::info().pool_threads.has_value()) status |= 2;
    const qt::PoolHandle child = qt::pool();
    if (!child || child.get() == parent.get()) status |= 4;
    if (qt::install([] { return qt::current_num_threads(); }) != 2) status |= 8;
    const qt::Info after = qt::info();
    if (!after.forked || after.pool_threads != std::optional<std::uint64_t>(2)) status |= 16;
    if (qt::pool() != child) status |= 32;
    uncached.reset();  // the last handle of a parent's pool: must not wait for its threads
    _exit(status);
  }
  ASSERT_EQ(quorix_test::child_status(pid), 0);
  EXPECT_EQ(qt::pool(), parent);  // the parent's generation is unchanged
}

TEST_F(Pools, AfterForkAndTheEndOfCaching) {
  qt::set_num_threads(2);
  const qt::PoolHandle before = qt::pool();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    qt::after_fork();  // told directly: no pid comparison needed
    const qt::Info fresh = qt::info();
    if (!fresh.forked || fresh.pool_threads) status |= 1;
    const qt::PoolHandle a = qt::pool();
    if (!a || a == before || qt::pool() != a) status |= 2;
    for (int g = 0; g < 70; ++g) qt::after_fork();
    // Beyond 64 generations nothing is cached: every call builds a pool.
    const qt::PoolHandle b = qt::pool(), c = qt::pool();
    if (!b || !c || b == c || b->size() != 2) status |= 4;
    if (!qt::info().forked || qt::info().pool_threads) status |= 8;
    _exit(status);
  }
  EXPECT_EQ(quorix_test::child_status(pid), 0);
}
