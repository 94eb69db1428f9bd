// The ufunc inner-loop driver over synthetic NumPy argument buffers: which path
// a call takes, what it writes, and which error it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "py/ufunc/drive.hpp"

namespace qc = quorix_core;
namespace ffi = quorix_py::ufunc::ffi;
using cdouble = std::complex<double>;

namespace {

// A fork-join over piece indices on t plain threads (the calling one included),
// carrying a failure back to the caller like the worker pool does.
struct ThreadExec {
  // Thread count, the calling thread included, reported through threads().
  unsigned t;
  std::uint64_t threads() const { return t; }
  template <class F>
  void for_each(std::uint64_t count, F&& f) {
    // Pieces are claimed through an atomic counter, so each index runs exactly once on whichever
    // thread takes it. A thread stops once the counter passes count.
    std::atomic<std::uint64_t> next{0};
    std::exception_ptr failure;
    std::mutex m;
    auto work = [&] {
      for (;;) {
        const std::uint64_t p = next.fetch_add(1);
        if (p >= count) return;
        try {
          f(p);
        } catch (...) {
          // Only the first exception is kept and later ones are dropped; the loop goes on, so the
          // remaining pieces still run.
          std::lock_guard<std::mutex> lock(m);
          if (!failure) failure = std::current_exception();
        }
      }
    };
    std::vector<std::thread> workers;
    // Starts t - 1 threads and runs the same loop on the caller, so t = 1 runs everything inline.
    for (unsigned k = 1; k < t; ++k) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    // Rethrows only after every worker has joined, so no thread still touches the caller's
    // buffers.
    if (failure) std::rethrow_exception(failure);
  }
};

// install hands the job a fresh ThreadExec. installs, when set, counts each install, and the tests
// read a count above zero as the parallel path.
struct ThreadRunner {
  unsigned t;
  int* installs = nullptr;
  std::uint64_t threads() const { return t; }
  template <class Job>
  auto install(Job&& job) {
    if (installs) ++*installs;
    ThreadExec exec{t};
    return job(exec);
  }
};

// The same, recording the largest piece count of a fork-join.
struct CountingExec : ThreadExec {
  // Caller-owned maximum of every count passed to for_each.
  std::uint64_t* pieces;
  template <class F>
  void for_each(std::uint64_t count, F&& f) {
    *pieces = std::max(*pieces, count);
    ThreadExec::for_each(count, f);
  }
};

struct CountingRunner {
  unsigned t;
  std::uint64_t* pieces;
  std::uint64_t threads() const { return t; }
  template <class Job>
  auto install(Job&& job) {
    CountingExec exec{{t}, pieces};
    return job(exec);
  }
};

// One float64 input x; element i is x_i * (1 + 1i) + i, and fails for x_i < 0
// with a message naming the index.
struct Call {
  // Input x_i = 0.5 * i, all nonnegative until a test writes -1 into it.
  std::vector<double> x;
  // Output prefilled with -7 - 7i, so elements that are never written still show that value.
  std::vector<cdouble> out;
  std::intptr_t dims[1];
  // Byte steps, input then output; setting steps[0] to 0 broadcasts the input.
  std::intptr_t steps[2] = {sizeof(double), sizeof(cdouble)};
  char* args[2];
  // Atomic because elements may be evaluated on several threads.
  std::atomic<int> evaluations{0};

  explicit Call(std::size_t n, cdouble fill = cdouble(-7, -7)) : x(n), out(n, fill) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5 * static_cast<double>(i);
    dims[0] = static_cast<std::intptr_t>(n);
    args[0] = reinterpret_cast<char*>(x.data());
    args[1] = reinterpret_cast<char*>(out.data());
  }

  qc::Status run(unsigned threads, std::uint64_t threshold, int* installs = nullptr) {
    // Reads x through args and steps as the driver passes them, so a zero input step makes every
    // index read x[0].
    auto element = [this](std::uint64_t i) -> qc::Result<cdouble> {
      ++evaluations;
      double v;
      std::memcpy(&v, args[0] + static_cast<std::intptr_t>(i) * steps[0], sizeof v);
      if (v < 0) return qc::Error::invalid_input("element " + std::to_string(i));
      return cdouble(v, v) + static_cast<double>(i);
    };
    // The arguments are buffers, dimensions and steps, one input, the parallel threshold, the
    // element function and the runner.
    return ffi::drive<cdouble>(args, dims, steps, 1, threshold, element, ThreadRunner{threads, installs});
  }
};

// For example, x = 1 at i = 2 gives 3 + 1i.
cdouble expected(double x, std::size_t i) { return cdouble(x, x) + static_cast<double>(i); }

}  // namespace

TEST(Drive, ZeroElementsEvaluateNothing) {
  Call call(0);
  EXPECT_TRUE(call.run(8, 1).ok());
  // With n = 0 the driver succeeds without a single evaluation, even at threshold 1.
  EXPECT_EQ(call.evaluations, 0);
}

TEST(Drive, BroadcastInputsEvaluateOnce) {
  // n = 1 takes the serial loop, n = 5 the shortcut: one evaluation either way.
  for (std::size_t n : {1u, 5u}) {
    Call call(n);
    call.x[0] = 3;
    // The zero input step broadcasts x[0] = 3 to every element.
    call.steps[0] = 0;
    int installs = 0;
    ASSERT_TRUE(call.run(8, 1, &installs).ok());
    EXPECT_EQ(call.evaluations, 1);
    EXPECT_EQ(installs, 0);
    // Every output is element 0's value 3 + 3i, not its own index's value. The single evaluation
    // is copied to all n outputs without installing a runner.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(call.out[i], cdouble(3, 3));
  }
  // A failing broadcast evaluation writes nothing.
  Call call(5);
  call.x[0] = -1;
  call.steps[0] = 0;
  const qc::Status status = call.run(8, 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "element 0");
  // The failure names index 0 and leaves every sentinel in place.
  for (const cdouble& o : call.out) EXPECT_EQ(o, cdouble(-7, -7));
}

TEST(Drive, ThresholdAndThreadCountChooseThePath) {
  struct Case { std::size_t n; std::uint64_t threshold; unsigned threads; bool parallel; };
  // In these cases the runner is installed only when n reaches the threshold and more than one
  // thread is available. n = 1 stays serial even at threshold 1, and a single thread stays serial
  // for 5000 elements.
  const Case cases[] = {
      {7, 8, 8, false}, {8, 8, 8, true},     {63, 64, 8, false}, {64, 64, 8, true},
      {1023, 1024, 4, false}, {1024, 1024, 4, true}, {5000, 8, 1, false}, {1, 1, 8, false},
  };
  for (const Case& c : cases) {
    Call call(c.n);
    int installs = 0;
    ASSERT_TRUE(call.run(c.threads, c.threshold, &installs).ok());
    EXPECT_EQ(installs, c.parallel ? 1 : 0) << c.n << " " << c.threshold << " " << c.threads;
    // Both paths evaluate each element exactly once and write its own value.
    EXPECT_EQ(call.evaluations, static_cast<int>(c.n));
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(call.out[i], expected(call.x[i], i));
  }
}

// A schedule for elements of very uneven cost: parallel from its own
// threshold, in as many pieces as it asks for, with the values of the serial
// loop and its lowest failing index.
TEST(Drive, ScheduleOfManySmallPieces) {
  for (const std::size_t n : {2u, 3u, 300u, 5000u}) {
    Call call(n);
    // n / 2 and n - 7 both fail, and the report must name n / 2, the lower index.
    if (n > 100) call.x[n / 2] = call.x[n - 7] = -1.0;
    std::uint64_t pieces = 0;
    auto element = [&call](std::uint64_t i) -> qc::Result<cdouble> {
      const double v = call.x[i];
      if (v < 0) return qc::Error::invalid_input("element " + std::to_string(i));
      return cdouble(v, v) + static_cast<double>(i);
    };
    // Schedule{2, 256} sets threshold 2 and 256 pieces per thread, so 8 threads ask for up to 2048
    // pieces, capped at n.
    const qc::Status status = ffi::drive<cdouble>(call.args, call.dims, call.steps, 1, ffi::Schedule{2, 256}, element,
                                                  CountingRunner{8, &pieces});
    // n = 2 and 3 run in parallel too, one element per piece, because the schedule's threshold is
    // 2.
    EXPECT_EQ(pieces, std::min<std::uint64_t>(n, 2048)) << n;
    if (n > 100) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().display(), "element " + std::to_string(n / 2));
      continue;
    }
    ASSERT_TRUE(status.ok());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(call.out[i], expected(call.x[i], i));
  }
}

TEST(Drive, OverlapRule) {
  // Output span starting exactly at the input's last element: serial.
  {
    std::vector<double> buf(40, 1.0);
    std::intptr_t dims[1] = {10};
    std::intptr_t steps[2] = {8, 8};
    // The input spans buf[0..9] and the output buf[9..18]; they share buf[9].
    char* args[2] = {reinterpret_cast<char*>(buf.data()), reinterpret_cast<char*>(buf.data() + 9)};
    int installs = 0;
    auto element = [&](std::uint64_t i) -> qc::Result<double> {
      double v;
      std::memcpy(&v, args[0] + static_cast<std::intptr_t>(i) * steps[0], sizeof v);
      return v + 1.0;
    };
    ASSERT_TRUE(ffi::drive<double>(args, dims, steps, 1, 1, element, ThreadRunner{8, &installs}).ok());
    EXPECT_EQ(installs, 0);
    // Serial in index order, element 0 wrote 1 + 1 into buf[9].
    EXPECT_EQ(buf[9], 2.0);
    EXPECT_EQ(buf[18], 3.0);  // element 9 read buf[9] after element 0 wrote it
    // One element further apart: no overlap, parallel.
    args[1] = reinterpret_cast<char*>(buf.data() + 10);
    ASSERT_TRUE(ffi::drive<double>(args, dims, steps, 1, 1, element, ThreadRunner{8, &installs}).ok());
    EXPECT_EQ(installs, 1);
    // A negative output step whose span ends below the input's start: no overlap.
    args[0] = reinterpret_cast<char*>(buf.data() + 20);
    // The output descends from buf[19] to buf[10], below the input's buf[20..29].
    args[1] = reinterpret_cast<char*>(buf.data() + 19);
    steps[1] = -8;
    ASSERT_TRUE(ffi::drive<double>(args, dims, steps, 1, 1, element, ThreadRunner{8, &installs}).ok());
    EXPECT_EQ(installs, 2);
    args[1] = reinterpret_cast<char*>(buf.data() + 20);  // now touching at one address
    ASSERT_TRUE(ffi::drive<double>(args, dims, steps, 1, 1, element, ThreadRunner{8, &installs}).ok());
    // Sharing only buf[20] is enough to keep the call serial.
    EXPECT_EQ(installs, 2);
  }
  // In place (same pointer, same nonzero step): parallel, every element reads its
  // value from before the call.
  {
    std::vector<cdouble> io(4000);
    for (std::size_t i = 0; i < io.size(); ++i) io[i] = cdouble(static_cast<double>(i), 0);
    std::intptr_t dims[1] = {4000};
    std::intptr_t steps[2] = {16, 16};
    char* args[2] = {reinterpret_cast<char*>(io.data()), reinterpret_cast<char*>(io.data())};
    auto element = [&](std::uint64_t i) -> qc::Result<cdouble> {
      cdouble v;
      std::memcpy(&v, args[0] + static_cast<std::intptr_t>((i + 1) % 4000) * steps[0], sizeof v);
      return v * 2.0;  // reads a neighbour: wrong if any write happened during evaluation
    };
    int installs = 0;
    ASSERT_TRUE(ffi::drive<cdouble>(args, dims, steps, 1, 1, element, ThreadRunner{8, &installs}).ok());
    EXPECT_EQ(installs, 1);
    // Each io[i] is twice the old io[i + 1], wrapping at 4000, so no output reached memory before
    // every input was read.
    for (std::size_t i = 0; i < io.size(); ++i) ASSERT_EQ(io[i], cdouble(2.0 * ((i + 1) % 4000), 0));
  }
  // Same address with step 0 on both, another input moving: serial.
  {
    std::vector<double> a(1, 2.0), b(16, 1.0), out(1);
    std::intptr_t dims[1] = {16};
    // Input 0 and the output both sit at out.data() with step 0, while input 1 advances by 8
    // bytes.
    std::intptr_t steps[3] = {0, 8, 0};
    char* args[3] = {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(b.data()),
                     reinterpret_cast<char*>(out.data())};
    auto element = [](std::uint64_t) -> qc::Result<double> { return 1.0; };
    int installs = 0;
    // Two inputs; with this aliasing the call stays serial although 16 elements, threshold 1 and 8
    // threads would otherwise run in parallel.
    ASSERT_TRUE(ffi::drive<double>(args, dims, steps, 2, 1, element, ThreadRunner{8, &installs}).ok());
    EXPECT_EQ(installs, 0);
  }
}

// Pieces cover the range in order, about four per thread, each boundary a
// multiple of the alignment, sizes within one unit of it (a remainder piece
// twice the others would set the end of the whole call).
TEST(Drive, PiecesAreBalancedAndAligned) {
  struct Case {
    // count is the expected piece count; per_thread defaults to kPiecesPerThread.
    std::uint64_t n, threads, align, count, per_thread = ffi::kPiecesPerThread;
  };
  // Example {20, 8, 16, 2}: in units of 16 the pieces are [0, 16) and [16, 20), whose sizes differ
  // by 12, within the alignment. With 256 per thread, 100000 elements on 8 threads give 2048
  // pieces, 300 elements cap at 300, and one thread gives 256.
  for (const Case c : {Case{10000, 8, 1, 32}, Case{2000000, 2, 64, 8}, Case{2000000, 8, 64, 32},
                       Case{10000, 8, 16, 32}, Case{20, 8, 1, 20}, Case{20, 8, 16, 2}, Case{10, 8, 16, 1},
                       Case{1000001, 3, 64, 12}, Case{300, 8, 1, 300, 256}, Case{100000, 8, 1, 2048, 256},
                       Case{300, 1, 1, 256, 256}, Case{5, 8, 1, 5, 0}}) {
    const ffi::Pieces pieces = ffi::Pieces::of(c.n, c.threads, c.align, c.per_thread);
    EXPECT_EQ(pieces.count, c.count) << c.n << " " << c.threads << " " << c.align;
    std::uint64_t covered = 0, shortest = c.n, longest = 0;
    for (std::uint64_t p = 0; p < pieces.count; ++p) {
      // Each piece starts where the previous one ended, on a multiple of align.
      EXPECT_EQ(pieces.begin(p), covered);
      EXPECT_EQ(pieces.begin(p) % c.align, 0u);
      const std::uint64_t size = pieces.end(p) - pieces.begin(p);
      shortest = std::min(shortest, size);
      longest = std::max(longest, size);
      covered = pieces.end(p);
    }
    EXPECT_EQ(covered, c.n);
    // Piece sizes may differ by at most one alignment unit.
    EXPECT_LE(longest - shortest, c.align) << c.n << " " << c.threads << " " << c.align;
  }
}

// Blocks of 16: a block's value carries its first index, so any cut of a block
// (by a piece boundary, or differently for another thread count) shows; a
// block holding a negative input declines and its elements run one by one.
struct Sixteens {
  // Width the driver cuts blocks by; the checks below show blocks starting at multiples of 16.
  static constexpr std::uint64_t size = 16;
  const std::vector<double>* x;
  std::atomic<int>* calls;
  // Fills values for [begin, end) and returns true, or returns false without writing if any input
  // in the range is negative.
  bool operator()(std::uint64_t begin, std::uint64_t end, cdouble* values) const {
    ++*calls;
    for (std::uint64_t i = begin; i < end; ++i)
      if ((*x)[i] < 0) return false;
    // The imaginary part holds begin, so each output shows which block produced it.
    for (std::uint64_t i = begin; i < end; ++i) values[i - begin] = cdouble((*x)[i], static_cast<double>(begin));
    return true;
  }
};

TEST(Drive, BlocksAreCutAlikeForEveryThreadCount) {
  for (unsigned threads : {1u, 2u, 3u, 8u, 13u}) {
    for (std::size_t n : {1000u, 1001u, 37u}) {
      Call call(n);
      std::atomic<int> calls{0};
      auto element = [&call](std::uint64_t i) -> qc::Result<cdouble> {
        ++call.evaluations;
        if (call.x[i] < 0) return qc::Error::invalid_input("element " + std::to_string(i));
        return expected(call.x[i], i);
      };
      const Sixteens block{&call.x, &calls};
      // Threshold 64 with the block evaluator; n = 37 is below it and still goes through blocks.
      ASSERT_TRUE(ffi::drive<cdouble>(call.args, call.dims, call.steps, 1, 64, element, ThreadRunner{threads}, block)
                      .ok());
      // One call per 16 elements, the last one short: 63 calls for n = 1000, 64 for 1001 and 3 for
      // 37. The element function never runs.
      EXPECT_EQ(calls, static_cast<int>((n + 15) / 16));
      EXPECT_EQ(call.evaluations, 0);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(call.out[i], cdouble(call.x[i], 16.0 * (i / 16))) << threads;
      if (n < 1000) continue;
      // A declining block falls back to its elements, which report the lowest failure.
      call.x[500] = -1;
      call.x[900] = -1;
      const qc::Status status =
          ffi::drive<cdouble>(call.args, call.dims, call.steps, 1, 64, element, ThreadRunner{threads}, block);
      ASSERT_FALSE(status.ok());
      // Blocks [496, 512) and [896, 912) decline and their elements run one by one; 500 is the
      // lowest failure.
      EXPECT_EQ(status.error().display(), "element 500") << threads;
    }
  }
}

TEST(Drive, SerialWritesUpToTheFailureParallelWritesNothing) {
  for (unsigned threads : {1u, 2u, 3u, 5u, 8u, 13u, 16u}) {
    Call call(10000);
    // Two failures; 300 is the lower one and must be reported even if a parallel piece reaches
    // 7000 first.
    call.x[7000] = -1;
    call.x[300] = -1;
    const qc::Status status = call.run(threads, 1024);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "element 300") << threads;
    // One thread runs the serial loop, which writes values as it goes and stops at the first
    // failure: outputs 0 to 299 are written after 301 evaluations.
    if (threads == 1) {
      for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(call.out[i], expected(call.x[i], i));
      for (std::size_t i = 300; i < call.out.size(); ++i) ASSERT_EQ(call.out[i], cdouble(-7, -7));
      EXPECT_EQ(call.evaluations, 301);
    } else {
      // Parallel runs write nothing when any element fails.
      for (const cdouble& o : call.out) ASSERT_EQ(o, cdouble(-7, -7));
      EXPECT_LE(call.evaluations, 10000);  // no element is evaluated twice
    }
  }
}

TEST(Drive, LowestFailingIndexForEveryThreadCount) {
  // Failure sets that put the lowest failure at the start, end, on piece
  // boundaries and inside late pieces.
  const std::vector<std::vector<std::size_t>> failing = {
      {0}, {2999}, {312, 313}, {2990, 5, 1500}, {1125, 1124}, {93, 94, 95, 2000, 2500},
  };
  // Each set runs on 1 to 16 threads, three times each, because the piece that fails first can
  // differ between runs.
  for (const auto& set : failing) {
    const std::size_t lowest = *std::min_element(set.begin(), set.end());
    for (unsigned threads = 1; threads <= 16; ++threads) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        Call call(3000);
        for (std::size_t i : set) call.x[i] = -1;
        // With 3000 elements and threshold 8, every thread count above one takes the parallel
        // path.
        const qc::Status status = call.run(threads, 8);
        ASSERT_FALSE(status.ok());
        ASSERT_EQ(status.error().display(), "element " + std::to_string(lowest)) << threads;
      }
    }
  }
}

TEST(Drive, ThreeComponentResultsAreIdenticalForAnyThreadCountAndLayout) {
  const std::size_t n = 3000;
  std::vector<double> theta(n);
  std::vector<cdouble> k(n);
  for (std::size_t i = 0; i < n; ++i) {
    theta[i] = 0.001 * static_cast<double>(i);
    k[i] = cdouble(1.0 + 1e-3 * i, -2e-4 * i);
  }
  // Fills an n x 3 output from two inputs; fortran chooses whether the element step or the
  // component step is the large one.
  auto run = [&](unsigned threads, bool fortran) {
    std::vector<cdouble> out(3 * n);
    std::intptr_t dims[2] = {static_cast<std::intptr_t>(n), 3};
    // C order puts elements 48 bytes apart (three cdoubles) and components 16 apart. Fortran order
    // puts elements 16 apart and components 16 * n apart.
    const std::intptr_t outer = fortran ? 16 : 48;
    const std::intptr_t core = fortran ? static_cast<std::intptr_t>(16 * n) : 16;
    // Steps for theta, for k, then the output's outer and core steps.
    std::intptr_t steps[4] = {8, 16, outer, core};
    char* args[3] = {reinterpret_cast<char*>(theta.data()), reinterpret_cast<char*>(k.data()),
                     reinterpret_cast<char*>(out.data())};
    auto element = [&](std::uint64_t i) -> qc::Result<ffi::Vector3> {
      double t;
      cdouble kk;
      std::memcpy(&t, args[0] + static_cast<std::intptr_t>(i) * steps[0], sizeof t);
      std::memcpy(&kk, args[1] + static_cast<std::intptr_t>(i) * steps[1], sizeof kk);
      return ffi::Vector3{std::exp(kk * t), kk * std::sin(t), std::sqrt(kk) / (1.0 + t)};
    };
    // Two inputs and a three-component Vector3 result per element.
    EXPECT_TRUE(ffi::drive<ffi::Vector3>(args, dims, steps, 2, 1024, element, ThreadRunner{threads}).ok());
    // Back to (element, component) order.
    std::vector<cdouble> c_order(3 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 3; ++c) c_order[3 * i + c] = fortran ? out[c * n + i] : out[3 * i + c];
    return c_order;
  };
  const auto one = run(1, false);
  // Component 0 of element 7 is exp(k t), which checks the unpacking order.
  EXPECT_EQ(one[3 * 7], std::exp(k[7] * theta[7]));
  for (unsigned threads : {2u, 8u}) {
    for (bool fortran : {false, true}) {
      const auto many = run(threads, fortran);
      // Bytes must match the one-thread C-order run for every thread count and layout.
      ASSERT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(cdouble)), 0) << threads << fortran;
    }
  }
}

TEST(Drive, FailureInsideAWorkerReachesTheCaller) {
  const std::size_t n = 2000;
  std::vector<double> x(n, 1.0), out(n, 0.0);
  std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
  std::intptr_t steps[2] = {8, 8};
  char* args[2] = {reinterpret_cast<char*>(x.data()), reinterpret_cast<char*>(out.data())};
  auto element = [](std::uint64_t i) -> qc::Result<double> {
    // internal_error raises an InternalError exception instead of returning an error Result.
    if (i == 1500) qc::internal_error("broken invariant");
    return 1.0;
  };
  // The exception crosses from whichever thread ran element 1500 back to the caller.
  EXPECT_THROW((void)ffi::drive<double>(args, dims, steps, 1, 8, element, ThreadRunner{4}), qc::InternalError);
  // No output was written before the exception.
  for (double o : out) ASSERT_EQ(o, 0.0);
}

// The same through the program's worker pool, sized by set_num_threads.
class DriveOnPool : public ::testing::Test {
 protected:
  // Restores the default pool size, so a thread count set in one test does not carry into later
  // ones.
  void TearDown() override { qc::threads::set_num_threads(std::nullopt); }

  // Calls drive without a runner, so it runs on the program's worker pool.
  static qc::Status run(std::vector<double>& x, std::vector<cdouble>& out, std::uint64_t threshold) {
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(x.size())};
    std::intptr_t steps[2] = {sizeof(double), sizeof(cdouble)};
    char* args[2] = {reinterpret_cast<char*>(x.data()), reinterpret_cast<char*>(out.data())};
    auto element = [&](std::uint64_t i) -> qc::Result<cdouble> {
      double v;
      std::memcpy(&v, args[0] + static_cast<std::intptr_t>(i) * steps[0], sizeof v);
      if (v < 0) return qc::Error::invalid_input("element " + std::to_string(i));
      // A NaN fails v < 0, so it reaches this check and raises an internal error rather than an
      // input error.
      if (std::isnan(v)) qc::internal_error("broken invariant");
      return std::exp(cdouble(std::sin(v), v)) / (1.0 + v);
    };
    return ffi::drive<cdouble>(args, dims, steps, 1, threshold, element);
  }
};

TEST_F(DriveOnPool, IdenticalResultsWithOneAndEightThreads) {
  std::vector<double> x(20000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1e-3 * static_cast<double>(i * i % 9973);
  std::vector<cdouble> one(x.size()), eight(x.size());
  // The same inputs on 1 and then 8 pool threads must give identical bytes.
  qc::threads::set_num_threads(1);
  ASSERT_TRUE(run(x, one, 8).ok());
  qc::threads::set_num_threads(8);
  ASSERT_TRUE(run(x, eight, 8).ok());
  EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(cdouble)), 0);
  // Spot-checks one value against the element formula.
  EXPECT_EQ(one[123], std::exp(cdouble(std::sin(x[123]), x[123])) / (1.0 + x[123]));
}

TEST_F(DriveOnPool, LowestFailingIndexForEveryThreadCount) {
  for (unsigned threads = 1; threads <= 8; ++threads) {
    qc::threads::set_num_threads(threads);
    std::vector<double> x(10000, 1.0);
    x[7000] = -1;
    x[300] = -1;
    std::vector<cdouble> out(x.size(), cdouble(-7, -7));
    const qc::Status status = run(x, out, 1024);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "element 300") << threads;
    // Only the one-thread serial run writes the 300 values before the failure; every larger pool
    // leaves all sentinels.
    const std::size_t written = threads == 1 ? 300 : 0;
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i] == cdouble(-7, -7), i >= written) << threads;
  }
}

TEST_F(DriveOnPool, InternalFailureOnAWorkerReachesTheCaller) {
  qc::threads::set_num_threads(4);
  std::vector<double> x(5000, 1.0);
  x[4321] = std::nan("");
  std::vector<cdouble> out(x.size());
  // x[4321] is NaN, so an element on the pool raises the internal error, and it must reach the
  // caller as InternalError.
  EXPECT_THROW((void)run(x, out, 8), qc::InternalError);
}
