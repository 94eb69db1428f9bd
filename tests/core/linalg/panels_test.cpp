#include "core/linalg/panels.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quorix_core::linalg::panels;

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
  EXPECT_EQ(solve_panel_width(2000), 64u);
  EXPECT_EQ(solve_panel_width(4000), 128u);
}

}  // namespace
