/*
 * Tests parallel map, ordered fold, chunked fill and broadcast map on the shared thread pool.
 * Results must be bitwise identical for every thread count, and the error reported must be that of
 * the lowest failing index. Serial paths stop at the first error, and empty inputs call nothing.
 * The tests also cover nested calls, exceptions, the floating-point control state, running with no
 * pool, and concurrent callers. The fixture resets the global thread settings after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace qc = quorix_core;
namespace qn = quorix_core::numerics;
namespace qt = quorix_core::threads;
namespace qpar = quorix_core::numerics::parallel;

using cplx = std::complex<double>;

namespace {

class Parallel : public ::testing::Test {
 protected:
  // Both the platform thread limit and the requested count are process-wide. Without this reset, a
  // later test would run with whatever the previous test set.
  void TearDown() override {
    quorix_platform::pool::limit_threads_for_testing(std::nullopt);
    qt::set_num_threads(std::nullopt);
  }
};

// A value whose rounding depends on the order of operations.
cplx value_at(std::uint64_t i) {
  // The 1e-3 offset keeps x nonzero at i = 0, so sin(x)/x is defined.
  const double x = 0.1 * static_cast<double>(i) + 1e-3;
  return {std::sin(x) / x, std::log1p(x) * std::cos(3 * x)};
}

qc::Error failure(std::uint64_t i) { return qc::Error::invalid_input("failed at " + std::to_string(i)); }

// Fails at every index of `failing`; the lowest of them fails last (after a
// pause) so that on several threads higher indices fail first.
struct FailingAt {
  // std::set is ordered, so begin() is always the lowest failing index.
  std::set<std::uint64_t> failing;
  qc::Result<cplx> operator()(std::uint64_t i) const {
    if (failing.count(i) == 0) return value_at(i);
    // Delaying only the lowest index means higher indices tend to fail first. The reported error
    // must still be the lowest one.
    if (i == *failing.begin()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return failure(i);
  }
};

// 1 gives the serial path, and 3 does not divide the range evenly.
const std::uint64_t kThreadCounts[] = {1, 2, 3, 8};

}  // namespace

TEST_F(Parallel, ResultsIdenticalForOneAndEightThreads) {
  const std::uint64_t n = 20000;
  std::vector<cplx> map_ref, bmap_ref, fill_ref;
  double fold_ref = 0;
  // The single-thread pass records the references, and the eight-thread pass must reproduce them
  // exactly.
  for (std::uint64_t t : {1, 8}) {
    qt::set_num_threads(t);
    auto m = qpar::try_map(n, true, [](std::uint64_t i) -> qc::Result<cplx> { return value_at(i); });
    auto b = qn::broadcast::map(n, 64, 1, [](std::uint64_t i) -> qc::Result<cplx> { return value_at(i); });
    std::vector<std::uint64_t> items(n);
    for (std::uint64_t i = 0; i < n; ++i) items[i] = i;
    // Floating-point sums: any change of association would show in the bits.
    auto f = qpar::try_fold_ordered(
        items, true, [] { return 0.0; },
        [](double acc, std::uint64_t i) -> qc::Result<double> { return acc + value_at(i).real(); },
        [](double l, double r) -> qc::Result<double> { return l + r; });
    std::vector<cplx> buffer(n);
    // Chunk k covers indices k*37 onwards, so the buffer must equal the map result. 20000 items
    // give 541 chunks, the last one holding 20 elements.
    auto s = qpar::try_fill_chunks(std::span<cplx>(buffer), 37, true, [](std::uint64_t k, std::span<cplx> c) -> qc::Status {
      for (std::size_t j = 0; j < c.size(); ++j) c[j] = value_at(k * 37 + j);
      return {};
    });
    ASSERT_TRUE(m && b && f && s);
    if (t == 1) {
      map_ref = *m, bmap_ref = *b, fold_ref = *f, fill_ref = buffer;
      continue;
    }
    EXPECT_EQ(*m, map_ref);
    EXPECT_EQ(*b, bmap_ref);
    EXPECT_EQ(*b, map_ref);
    // memcmp compares the raw bits, so any difference in association between the two thread counts
    // fails, even one that flips only the last bit.
    EXPECT_EQ(std::memcmp(&*f, &fold_ref, sizeof(double)), 0);
    EXPECT_EQ(buffer, fill_ref);
    EXPECT_EQ(buffer, map_ref);
  }
}

TEST_F(Parallel, ErrorOfTheLowestFailingIndexForEveryThreadCount) {
  const std::uint64_t n = 4096;
  // The cases place the lowest failure at the first index, the last index, and on both sides of n
  // / 2 = 2048.
  const std::set<std::uint64_t> cases[] = {{3, 7}, {0}, {n - 1}, {1000, 1001, 3000, 4000}, {2047, 2048}};
  for (std::uint64_t t : kThreadCounts) {
    qt::set_num_threads(t);
    for (const auto& failing : cases) {
      SCOPED_TRACE(testing::Message() << "threads " << t << ", lowest " << *failing.begin());
      const std::string expected = "failed at " + std::to_string(*failing.begin());
      const FailingAt element{failing};
      auto m = qpar::try_map(n, true, element);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), expected);
      // A threshold of 1 lets any thread count above one split the work.
      auto b = qn::broadcast::map(n, 1, 1, element);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().display(), expected);

      std::vector<cplx> buffer(n);
      // With chunk length 1, chunk k is exactly element k, so the failures fall at the same
      // indices.
      auto s = qpar::try_fill_chunks(std::span<cplx>(buffer), 1, true, [&](std::uint64_t k, std::span<cplx> c) -> qc::Status {
        auto r = element(k);
        if (!r) return std::move(r).error();
        c[0] = *r;
        return {};
      });
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), expected);

      std::vector<std::uint64_t> items(n);
      for (std::uint64_t i = 0; i < n; ++i) items[i] = i;
      std::atomic<std::uint64_t> folds{0};
      auto f = qpar::try_fold_ordered(
          items, true, [] { return cplx{}; },
          [&](cplx acc, std::uint64_t i) -> qc::Result<cplx> {
            folds.fetch_add(1);
            auto r = element(i);
            if (!r) return std::move(r).error();
            return acc + *r;
          },
          [](cplx l, cplx r) -> qc::Result<cplx> { return l + r; });
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().display(), expected);
      // The parallel fold folds every item; the serial one stops at the error.
      EXPECT_EQ(folds.load(), t >= 2 ? n : *failing.begin() + 1);
    }
  }
}

TEST_F(Parallel, SerialPathsStopAtTheFirstError) {
  for (bool flag : {false, true}) {
    // With the flag false the call is serial even though 8 threads are set.
    qt::set_num_threads(flag ? 1 : 8);  // serial either by flag or by budget
    std::vector<std::uint64_t> evaluated;
    auto element = [&](std::uint64_t i) -> qc::Result<int> {
      evaluated.push_back(i);
      if (i == 3 || i == 7) return failure(i);
      return static_cast<int>(i);
    };
    auto m = qpar::try_map(10, flag, element);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "failed at 3");
    // Evaluation ends at index 3, so 7 is never reached and its error cannot win.
    EXPECT_EQ(evaluated, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    evaluated.clear();
    auto b = qn::broadcast::map(10, flag ? 1 : 11, 1, element);  // t = 1, or n below the threshold
    ASSERT_FALSE(b);
    EXPECT_EQ(evaluated, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  }
}

TEST_F(Parallel, EmptyRangesCallNothing) {
  qt::set_num_threads(4);
  auto never = [](std::uint64_t) -> qc::Result<int> {
    ADD_FAILURE();
    return 0;
  };
  for (bool flag : {false, true}) {
    EXPECT_TRUE(qpar::try_map(0, flag, never)->empty());
    // Zero items with a threshold of 0 still return an empty result.
    EXPECT_TRUE(qn::broadcast::map(0, 0, 1, never)->empty());
    std::vector<int> none;
    EXPECT_TRUE(qpar::try_fill_chunks(std::span<int>(none), 4, flag, [](std::uint64_t, std::span<int>) -> qc::Status {
      ADD_FAILURE();
      return {};
    }));
    auto f = qpar::try_fold_ordered(
        std::vector<int>{}, flag, [] { return 42; }, [](int, int) -> qc::Result<int> { return 0; },
        [](int, int) -> qc::Result<int> { return 0; });
    // An empty fold returns init() untouched, without calling fold or reduce.
    EXPECT_EQ(*f, 42);
  }
}

TEST_F(Parallel, FoldCombinesInItemOrder) {
  qt::set_num_threads(8);
  std::vector<std::string> items;
  // Concatenation is not commutative, so any reordering would change the string.
  for (int i = 0; i < 40; ++i) items.push_back(std::to_string(i) + ",");
  std::string expected;
  for (const auto& s : items) expected += s;
  for (bool flag : {false, true}) {
    std::atomic<int> reduces{0};
    auto f = qpar::try_fold_ordered(
        items, flag, [] { return std::string(); },
        [](std::string acc, std::string item) -> qc::Result<std::string> { return acc + item; },
        [&](std::string l, std::string r) -> qc::Result<std::string> {
          reduces.fetch_add(1);
          return l + r;
        });
    EXPECT_EQ(*f, expected);
    // 40 items are combined with exactly 39 reduces, whether or not the flag is set.
    EXPECT_EQ(reduces.load(), 39);
  }
  // One item: fold(init(), item) alone, no reduce, even with the flag set.
  auto one = qpar::try_fold_ordered(
      std::vector<int>{5}, true, [] { return 1; }, [](int acc, int x) -> qc::Result<int> { return acc + x; },
      [](int, int) -> qc::Result<int> {
        ADD_FAILURE();
        return 0;
      });
  // 1 + 5 = 6.
  EXPECT_EQ(*one, 6);
  // A reduce error at item j comes after item j's fold error only.
  auto reduce_fails = qpar::try_fold_ordered(
      std::vector<int>{0, 1, 2, 3}, true, [] { return 0; },
      [](int, int x) -> qc::Result<int> {
        if (x == 3) return failure(3);
        return x;
      },
      [](int, int r) -> qc::Result<int> {
        if (r == 2) return qc::Error::invalid_input("reduce at 2");
        return r;
      });
  // Items 0 to 2 fold to themselves and item 3 fails. The reduce that receives item 2's value
  // fails first in item order, so its error is the one reported.
  EXPECT_EQ(reduce_fails.error().display(), "reduce at 2");
}

TEST_F(Parallel, FillChunkLengths) {
  for (std::uint64_t t : {1, 8}) {
    qt::set_num_threads(t);
    for (bool flag : {false, true}) {
      std::vector<int> buffer(10, -1);
      std::mutex m;
      std::vector<std::pair<std::uint64_t, std::size_t>> calls;
      auto s = qpar::try_fill_chunks(std::span<int>(buffer), 4, flag, [&](std::uint64_t k, std::span<int> c) -> qc::Status {
        for (auto& x : c) x = static_cast<int>(k);
        std::lock_guard lock(m);
        calls.emplace_back(k, c.size());
        return {};
      });
      ASSERT_TRUE(s);
      // The calls arrive in any order across threads, so they are sorted before the comparison.
      std::sort(calls.begin(), calls.end());
      // 10 elements in chunks of 4 give lengths 4, 4 and 2.
      EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 4}, {1, 4}, {2, 2}}));
      EXPECT_EQ(buffer, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2}));
    }
  }
  std::vector<int> buffer(3);
  // A chunk length of 0 throws InternalError instead of returning a failed status.
  EXPECT_THROW((void)qpar::try_fill_chunks(std::span<int>(buffer), 0, false,
                                           [](std::uint64_t, std::span<int>) -> qc::Status { return {}; }),
               qc::InternalError);
}

TEST_F(Parallel, NestedMapOnAWorkerStaysInItsPool) {
  qt::set_num_threads(4);
  auto outer = qpar::try_map(64, true, [](std::uint64_t i) -> qc::Result<double> {
    // Inside a worker the visible thread count must stay 4. A nested call must not fall back to
    // some other setting.
    if (qt::current_num_threads() != 4) return qc::Error::invalid_input("left the pool");
    auto inner = qn::broadcast::map(256, 1, 1, [i](std::uint64_t j) -> qc::Result<double> {
      auto innermost = qpar::try_map(8, true, [&](std::uint64_t k) -> qc::Result<double> {
        return static_cast<double>(i + j + k);
      });
      if (!innermost) return std::move(innermost).error();
      double s = 0;
      for (double v : *innermost) s += v;
      return s;
    });
    if (!inner) return std::move(inner).error();
    double s = 0;
    for (double v : *inner) s += v;
    return s;
  });
  ASSERT_TRUE(outer) << outer.error().display();
  for (std::uint64_t i = 0; i < 64; ++i) {
    // sum over j < 256, k < 8 of (i + j + k)
    EXPECT_EQ((*outer)[i], 2048.0 * i + 8 * 32640.0 + 256 * 28.0);
  }
}

TEST_F(Parallel, ExceptionsPropagateToTheCaller) {
  for (std::uint64_t t : {1, 8}) {
    qt::set_num_threads(t);
    auto throwing = [](std::uint64_t i) -> qc::Result<int> {
      // An exception thrown on a worker thread must reach the calling thread.
      if (i == 500) throw std::runtime_error("element 500");
      return 0;
    };
    EXPECT_THROW((void)qpar::try_map(1000, true, throwing), std::runtime_error);
    EXPECT_THROW((void)qn::broadcast::map(1000, 1, 1, throwing), std::runtime_error);
  }
}

#if defined(__x86_64__)
TEST_F(Parallel, EveryElementRunsWithGradualUnderflow) {
  const std::uint32_t saved = qc::fpenv::read_control();
  for (std::uint64_t t : {1, 8}) {
    qt::set_num_threads(t);
    for (bool flag : {false, true}) {
      // The caller sets the flush bits. Each element must still see them cleared, and they must be
      // set again once the call returns.
      qc::fpenv::write_control(saved | qc::fpenv::kFlushBits);
      auto bits = qpar::try_map(5000, flag, [](std::uint64_t) -> qc::Result<std::uint32_t> {
        return qc::fpenv::read_control() & qc::fpenv::kFlushBits;
      });
      const std::uint32_t after = qc::fpenv::read_control();
      qc::fpenv::write_control(saved);
      ASSERT_TRUE(bits);
      for (std::uint32_t b : *bits) ASSERT_EQ(b, 0u);
      EXPECT_EQ(after & qc::fpenv::kFlushBits, qc::fpenv::kFlushBits);  // the caller's bits are back
    }
  }
}
#endif

TEST_F(Parallel, WithoutAnyPoolWorkRunsOnTheCaller) {
  // With the limit at 0 no pool can be built, whatever count is requested. Work then runs on the
  // caller, and install simply calls its function and returns the value.
  quorix_platform::pool::limit_threads_for_testing(0);
  qt::set_num_threads(31);
  EXPECT_FALSE(qt::pool());
  EXPECT_FALSE(qt::build(4));
  auto m = qpar::try_map(3000, true, [](std::uint64_t i) -> qc::Result<cplx> { return value_at(i); });
  ASSERT_TRUE(m);
  for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_EQ((*m)[i], value_at(i));
  EXPECT_EQ(qt::install([] { return 7; }), 7);
}

TEST_F(Parallel, ValuesWithoutADefaultConstructor) {
  struct Labelled {
    explicit Labelled(std::uint64_t v) : value(v) {}
    std::uint64_t value;
  };
  qt::set_num_threads(4);
  // Labelled has no default constructor, so the results cannot come from default-filling the
  // output first.
  auto m = qpar::try_map(1000, true, [](std::uint64_t i) -> qc::Result<Labelled> { return Labelled(i * i); });
  ASSERT_TRUE(m);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ((*m)[i].value, i * i);
}

TEST_F(Parallel, UnrepresentableResultIsOutOfMemory) {
  qt::set_num_threads(4);
  auto never = [](std::uint64_t) -> qc::Result<cplx> { return cplx{}; };
  for (bool flag : {false, true}) {
    // 2^62 elements of 16 bytes make 2^66 bytes, beyond any 64-bit count.
    auto huge = qpar::try_map(std::uint64_t{1} << 62, flag, never);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().tag(), qc::ErrorTag::OutOfMemory);
    EXPECT_EQ(huge.error().display(), "cannot allocate more than 18446744073709551615 bytes");
    auto refused = qpar::try_map(std::uint64_t{1} << 55, flag, never);  // 2^59 bytes: representable, refused
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "cannot allocate 576460752303423488 bytes");
  }
}

TEST_F(Parallel, ConcurrentCallersShareThePool) {
  // Four callers share a pool of 3 threads, each with nested maps. Caller 0 fails at index 150
  // every round, and that failure must not touch the other callers' results.
  qt::set_num_threads(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        auto r = qpar::try_map(200, true, [&](std::uint64_t i) -> qc::Result<std::uint64_t> {
          auto inner = qn::broadcast::map(16, 1, 1, [&](std::uint64_t j) -> qc::Result<std::uint64_t> { return i * j; });
          if (!inner) return std::move(inner).error();
          std::uint64_t s = 0;
          for (auto v : *inner) s += v;
          if (i == 150 && c == 0) return failure(i);
          return s;
        });
        if (c == 0) {
          if (r || r.error().display() != "failed at 150") wrong.fetch_add(1);
          continue;
        }
        if (!r) {
          wrong.fetch_add(1);
          continue;
        }
        for (std::uint64_t i = 0; i < 200; ++i) {
          // Over j < 16, i*j sums to 120i.
          if ((*r)[i] != 120 * i) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
