/*
 * Tests how the thread budget is chosen: from the quorix-fast variable, then OMP_NUM_THREADS, then
 * the CPU count passed in, and which warnings each choice records. The table test calls
 * budget_from_environment with an explicit environment and CPU count, so its results do not depend
 * on the host. The second test uses the process-wide override through set_num_threads and checks
 * that it caps, falls back and clears as the environment path does. The helpers rebuild each
 * expected warning text from its parts, so a change in wording only has to be made once.
 */
#include <gtest/gtest.h>

#include "core/threads/budget.hpp"

namespace qt = quorix_core::threads;

namespace {

// Short aliases keep the table rows on one line; Q is the library's own variable and wins over O
// when both parse.
constexpr const char* Q = "QUORIXFAST_NUM_THREADS";
constexpr const char* O = "OMP_NUM_THREADS";
// Pieces of the oversubscription warning, which is issued whenever the chosen count exceeds the
// CPU count.
const std::string kOver = " threads but this process may use ";
const std::string kOverTail = " CPUs; oversubscription slows dense linear algebra";

// quoted is the value as the code is expected to print it, already escaped and in double quotes,
// untrimmed.
std::string ignored(const std::string& name, const std::string& quoted) {
  return "ignored " + name + "=" + quoted + ": expected a positive integer";
}
std::string over(const std::string& name, int threads, int cpus) {
  return name + " requests " + std::to_string(threads) + kOver + std::to_string(cpus) + kOverTail;
}
// Only OMP_NUM_THREADS below the CPU count gives this warning; equal gives none and above gives
// the oversubscription one instead.
std::string omp_limits(int threads, int cpus) {
  return "OMP_NUM_THREADS limits quorix-fast to " + std::to_string(threads) + " of " + std::to_string(cpus) +
         " CPUs; set QUORIXFAST_NUM_THREADS or call set_num_threads to override";
}

}  // namespace

// Each row gives an environment and a CPU count and expects the thread count, the source name and
// the warnings in order.
TEST(Budget, FromEnvironmentTable) {
  struct Case {
    const char* what;
    qt::Environment env;
    std::uint64_t cpus;
    std::uint64_t threads;
    std::string source;  // source_name()
    std::vector<std::string> warnings;
  };
  // Zero, blanks only, invalid UTF-8 and a leading comma are skipped without a warning, while
  // other bad text warns; a value above 65535 is capped and warns with 65535, but 2^64 does not
  // fit 64 bits and is ignored instead.
  const Case cases[] = {
      {"nothing set", {}, 8, 8, "available_parallelism", {}},
      {"processor count is not capped", {}, 100000, 100000, "available_parallelism", {}},
      {"blanks around", {{Q, "  4\t"}}, 8, 4, Q, {}},
      {"unicode blanks around", {{Q, "\u00a04\u3000"}}, 8, 4, Q, {}},
      {"leading plus", {{Q, "+8"}}, 8, 8, Q, {}},
      {"zero skipped silently", {{Q, "0"}, {O, "8"}}, 8, 8, O, {}},
      {"blanks only skipped", {{Q, "   "}}, 8, 8, "available_parallelism", {}},
      {"invalid utf-8 skipped", {{Q, "\xff" "4"}}, 8, 8, "available_parallelism", {}},
      {"negative", {{Q, "-3"}}, 8, 8, "available_parallelism", {ignored(Q, "\"-3\"")}},
      {"lone plus", {{Q, "+"}}, 8, 8, "available_parallelism", {ignored(Q, "\"+\"")}},
      {"lone minus", {{Q, "-"}}, 8, 8, "available_parallelism", {ignored(Q, "\"-\"")}},
      {"double plus", {{Q, "++4"}}, 8, 8, "available_parallelism", {ignored(Q, "\"++4\"")}},
      {"trailing letter, quoted untrimmed", {{Q, " 4x "}, {O, "8"}}, 8, 8, O, {ignored(Q, "\" 4x \"")}},
      {"2^64", {{Q, "18446744073709551616"}}, 8, 8, "available_parallelism",
       {ignored(Q, "\"18446744073709551616\"")}},
      {"2^64-1 capped", {{Q, "18446744073709551615"}}, 8, 65535, Q, {over(Q, 65535, 8)}},
      {"100000 capped", {{Q, "100000"}}, 8, 65535, Q, {over(Q, 65535, 8)}},
      {"oversubscription", {{Q, "16"}}, 8, 16, Q, {over(Q, 16, 8)}},
      {"escapes", {{Q, "\\\"\t\r\n\x01" "a\xc2\xa0"}}, 8, 8, "available_parallelism",
       {ignored(Q, "\"\\\\\\\"\\t\\r\\n\\u{1}a\\u{a0}\"")}},
      {"escaped NUL", {{Q, std::string("4\0", 2)}}, 8, 8, "available_parallelism", {ignored(Q, "\"4\\0\"")}},
      {"omp first of a list", {{O, "4,2"}}, 8, 4, O, {omp_limits(4, 8)}},
      {"omp blanks around the first item", {{O, " 3 , 5"}}, 8, 3, O, {omp_limits(3, 8)}},
      {"omp leading comma skipped", {{O, ",4"}}, 8, 8, "available_parallelism", {}},
      {"omp invalid quotes whole value", {{O, "4x,2"}}, 8, 8, "available_parallelism", {ignored(O, "\"4x,2\"")}},
      {"omp below cpus", {{O, "2"}}, 8, 2, O, {omp_limits(2, 8)}},
      {"omp equal to cpus", {{O, "8"}}, 8, 8, O, {}},
      {"omp oversubscription", {{O, "16"}}, 8, 16, O, {over(O, 16, 8)}},
      {"ours wins over omp", {{Q, "3"}, {O, "2"}}, 8, 3, Q, {}},
      {"warnings accumulate", {{Q, "x"}, {O, "2"}}, 8, 2, O, {ignored(Q, "\"x\""), omp_limits(2, 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The CPU count is an argument, so the table does not depend on the machine running it.
    const qt::Budget b = qt::budget_from_environment(c.env, c.cpus);
    EXPECT_EQ(b.threads, c.threads);
    EXPECT_EQ(b.cpus, c.cpus);
    EXPECT_EQ(b.source_name(), c.source);
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

TEST(Budget, OverrideAndCap) {
  // A reference to the budget read from the real environment; the override keeps its CPU count and
  // its warnings.
  const qt::Budget& d = qt::default_budget();
  qt::set_num_threads(12);
  const qt::Budget b = qt::budget();
  EXPECT_EQ(b.source, qt::BudgetSource::SetNumThreads);
  EXPECT_EQ(b.source_name(), "set_num_threads");
  EXPECT_EQ(b.threads, 12u);
  EXPECT_EQ(b.cpus, d.cpus);
  std::vector<std::string> expected = d.warnings;
  // The oversubscription warning is appended only on hosts with fewer than 12 CPUs, so the
  // expectation follows the machine.
  if (d.cpus < 12) expected.push_back(over("set_num_threads", 12, static_cast<int>(d.cpus)));
  EXPECT_EQ(b.warnings, expected);
  EXPECT_EQ(qt::num_threads_without_pool(), 12u);

  // The override is capped at 65535 just as an environment value is.
  qt::set_num_threads(100000);
  EXPECT_EQ(qt::num_threads_without_pool(), 65535u);
  // Zero does not fail; it falls back to the default thread count.
  qt::set_num_threads(0);
  EXPECT_EQ(qt::num_threads_without_pool(), d.threads);
  qt::set_num_threads(7);
  // nullopt clears the override, so both the source and the current count return to the defaults.
  qt::set_num_threads(std::nullopt);
  EXPECT_EQ(qt::budget().source, d.source);
  EXPECT_EQ(qt::current_num_threads(), d.threads);
}
