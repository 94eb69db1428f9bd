/*
 * Tests log_factorial against lgamma, and the square-root factorial ratio on valid, negative and
 * overflowing arguments. A last test has threads call log_factorial for the first time at once and
 * checks that all of them get the full values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/special/factorial.hpp"

namespace qs = quorix_core::special;

// Reentrant lgamma; the sign output is ignored because every argument here is positive.
static double lg(double x) {
  int s;
  return lgamma_r(x, &s);
}

TEST(Factorial, LogFactorialTableAndBeyond) {
  EXPECT_EQ(qs::log_factorial(0), 0.0);
  EXPECT_EQ(qs::log_factorial(1), 0.0);
  EXPECT_EQ(qs::log_factorial(2), lg(3.0));
  EXPECT_NEAR(qs::log_factorial(2), std::log(2.0), 1e-15);
  // Compared bit for bit with lgamma(n + 1), not within a tolerance, on both sides of 256.
  EXPECT_EQ(qs::log_factorial(256), lg(257.0));
  EXPECT_EQ(qs::log_factorial(257), lg(258.0));
  // Any negative n, down to INT_MIN, gives +infinity.
  for (int n : {-1, -2, -1000, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(qs::log_factorial(n), std::numeric_limits<double>::infinity()) << n;
  }
}

TEST(Factorial, RatioSqrt) {
  const double inf = std::numeric_limits<double>::infinity();
  for (int l : {0, 1, 5, 128, 300}) EXPECT_EQ(qs::factorial_ratio_sqrt(l, 0), 1.0);
  // With l = 1 and m = 1 the ratio is sqrt(0!/2!) = sqrt(0.5), computed as exp(-0.5 * lgamma(3)).
  EXPECT_EQ(qs::factorial_ratio_sqrt(1, 1), std::exp(-0.5 * lg(3.0)));
  EXPECT_NEAR(qs::factorial_ratio_sqrt(1, 1), std::sqrt(0.5), 1e-16);
  EXPECT_EQ(qs::factorial_ratio_sqrt(1, 2), inf);   // a - b < 0 <= a + b
  EXPECT_EQ(qs::factorial_ratio_sqrt(1, -2), 0.0);  // a + b < 0 <= a - b
  // With l = -3 and m = 1, both l - m and l + m are negative, so two infinite log factorials
  // cancel to NaN.
  EXPECT_TRUE(std::isnan(qs::factorial_ratio_sqrt(-3, 1)));
  // INT_MAX - (-1) overflows int, and that is reported by throwing InternalError.
  EXPECT_THROW(qs::factorial_ratio_sqrt(std::numeric_limits<int>::max(), -1), quorix_core::InternalError);
}

TEST(Factorial, ConcurrentFirstUseSeesFullTable) {
  std::vector<std::thread> threads;
  std::vector<double> seen(8);
  // Eight threads call log_factorial at once for n = 200 to 207, so first use happens
  // concurrently.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = qs::log_factorial(200 + t); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[t], lg(201.0 + t));
}
