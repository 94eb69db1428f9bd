/*
 * Checks the thread-count and panel-width rules of the panels module against fixed tables, then
 * drives run_factor_steps with a recording callback. Thread counts depend on the shapes and a
 * budget, while widths depend on the shapes alone. The last test sets the global thread count to 8
 * for its run and restores the default with set_num_threads(std::nullopt) at the end.
 */
#include "core/linalg/panels.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/threads/threads.hpp"

namespace {

using namespace quorix_core::linalg::panels;

// The cases pin the rule to the work m*n*k: 40^3 = 64000 stays at one thread, 64*64*32 = 131072
// gives two, 100^3 gives min(15, budget), and a single output row or column stays at one thread
// however large the work.
TEST(LinalgPanels, ProductThreads) {
  struct Case {
    std::uint64_t m, n, k, budget, expected;
  };
  const Case cases[] = {
      {1, 1000, 1000, 8, 1},      // one output row
      {1000, 1, 1000, 8, 1},      // one output column
      {100, 100, 100, 8, 8},      // work 10^6: min(15, 8)
      {100, 100, 100, 32, 15},    // min(15, 32)
      {40, 40, 40, 8, 1},         // 64000 < 2^16
      {64, 64, 32, 8, 2},         // work 2^17
      {1ull << 40, 1ull << 40, 1ull << 40, 8, 8},  // saturated work
  };
  for (const Case& c : cases) {
    EXPECT_EQ(product_threads(c.m, c.n, c.k, c.budget), c.expected) << c.m << "x" << c.n << "x" << c.k;
  }
}

TEST(LinalgPanels, FactorAndSolveThreads) {
  struct Case {
    std::uint64_t n, budget, expected;
  };
  // With budget 8, sizes up to 512 get one thread, 1024 gets two, and 2048 or more get four; 16384
  // with budget 16 reaches eight.
  const Case lu[] = {{63, 8, 1},   {100, 8, 1},  {511, 8, 1}, {512, 8, 1}, {1024, 8, 2},
                     {2048, 8, 4}, {8192, 8, 4}, {64, 4, 4},  {64, 2, 2},  {100, 1, 1}, {16384, 16, 8}};
  for (const Case& c : lu) EXPECT_EQ(lu_threads(c.n, c.budget), c.expected) << c.n << " " << c.budget;

  struct SolveCase {
    std::uint64_t n, m, budget, expected;
  };
  const SolveCase solve[] = {{100, 100, 8, 1},  {1024, 64, 8, 2}, {1024, 16, 8, 1}, {63, 64, 8, 1},
                             {63, 65, 3, 3},    {2000, 2000, 8, 3}, {4096, 4096, 8, 4}, {4096, 31, 8, 1}};
  for (const SolveCase& c : solve) {
    EXPECT_EQ(solve_threads(c.n, c.m, c.budget), c.expected) << c.n << " " << c.m << " " << c.budget;
  }
}

TEST(LinalgPanels, WidthsDependOnShapesOnly) {
  EXPECT_EQ(product_panel_width(1, 1000, 1000), 1000u);
  EXPECT_EQ(product_panel_width(100, 100, 100), 64u);
  EXPECT_EQ(product_panel_width(2000, 2000, 2000), 256u);
  EXPECT_EQ(product_panel_width(2000, 100, 64), 64u);
  EXPECT_EQ(solve_panel_width(1), 1u);
  EXPECT_EQ(solve_panel_width(31), 31u);
  EXPECT_EQ(solve_panel_width(64), 32u);
  EXPECT_EQ(solve_panel_width(2000), 96u);
  EXPECT_EQ(solve_panel_width(4000), 176u);
  EXPECT_EQ(solve_panel_width(7000), 304u);
  EXPECT_EQ(lu_block(3071), 64u);
  EXPECT_EQ(lu_block(3072), 128u);
}

// Every column takes its steps in order, each after the factor it applies;
// a throwing step stops the rest and its exception reaches the caller.
TEST(LinalgPanels, FactorStepsOrderAndFailure) {
  quorix_core::threads::set_num_threads(8);
  for (std::uint64_t workers : {1, 3, 8}) {
    const std::uint64_t columns = 23;
    std::mutex lock;
    std::vector<std::uint64_t> done(columns, 0);  // steps finished per column
    std::uint64_t steps = 0;
    // Each call (k, j) applies factor k to column j. done[j] == k checks that column j sees its
    // steps in order. For k < j, column k must already have done k + 1 steps, so its own step k
    // finished first.
    run_factor_steps(columns, workers, [&](std::uint64_t k, std::uint64_t j) {
      std::lock_guard hold(lock);
      EXPECT_EQ(done[j], k) << j;
      if (k < j) { EXPECT_EQ(done[k], k + 1) << k << " " << j; }
      ++done[j];
      ++steps;
    });
    // Column j takes steps k = 0..j, so 23 columns give 23 * 24 / 2 = 276 calls.
    EXPECT_EQ(steps, columns * (columns + 1) / 2);
    EXPECT_THROW(run_factor_steps(columns, workers,
                                  [&](std::uint64_t k, std::uint64_t j) {
                                    if (k == 2 && j == 5) throw std::runtime_error("step");
                                  }),
                 std::runtime_error);
  }
  quorix_core::threads::set_num_threads(std::nullopt);
}

}  // namespace
