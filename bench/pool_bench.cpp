// Fork-join overhead of the worker pool for small ranges and throughput of a
// large ordered map. Prints time per call with the thread count.
//   pool_bench [threads[,threads...]]     e.g. pool_bench 1,8
// The complex map's speed-up is against its serial run at the same count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/threads/threads.hpp"

namespace qc = quorix_core;
namespace qt = quorix_core::threads;

namespace {

using Clock = std::chrono::steady_clock;

// Median over rounds of the mean time per call, in microseconds.
template <class F>
double time_per_call(int calls, F&& f) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    const auto t0 = Clock::now();
    for (int k = 0; k < calls; ++k) f();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

volatile double sink = 0;

void run(std::uint64_t requested) {
  if (requested != 0) qt::set_num_threads(requested);
  const std::uint64_t threads = qt::current_num_threads();
  const qt::PoolHandle pool = qt::pool();
  std::printf("threads: %llu (pool of %zu)\n", static_cast<unsigned long long>(threads), pool ? pool->size() : 0);

  for (std::uint64_t n : {64, 1024}) {
    auto& executor = pool->executor();
    const double raw = time_per_call(20000, [&] {
      executor.for_range(n, 1, [](std::uint64_t lo, std::uint64_t hi) { sink = sink + static_cast<double>(hi - lo); });
    });
    const double map = time_per_call(20000, [&] {
      auto r = qc::numerics::broadcast::map(n, 1, 1, [](std::uint64_t i) -> qc::Result<double> {
        return static_cast<double>(i);
      });
      sink = sink + (*r)[0];
    });
    const double serial = time_per_call(20000, [&] {
      auto r = qc::numerics::broadcast::map(n, n + 1, 1, [](std::uint64_t i) -> qc::Result<double> {
        return static_cast<double>(i);
      });
      sink = sink + (*r)[0];
    });
    std::printf("n = %5llu  fork-join: %7.2f us/call   parallel map: %7.2f us/call   serial map: %7.2f us/call\n",
                static_cast<unsigned long long>(n), raw, map, serial);
  }

  const std::uint64_t big = 1u << 22;
  auto element = [](std::uint64_t i) -> qc::Result<std::complex<double>> {
    const double x = 1e-3 * static_cast<double>(i);
    return std::complex<double>(std::sin(x) * std::exp(-1e-3 * x), std::cos(x) / (1.0 + x));
  };
  const double par = time_per_call(5, [&] {
    auto r = qc::numerics::parallel::try_map(big, true, element);
    sink = sink + (*r)[1].real();
  });
  const double ser = time_per_call(5, [&] {
    auto r = qc::numerics::parallel::try_map(big, false, element);
    sink = sink + (*r)[1].real();
  });
  std::printf("n = %llu complex map: parallel %8.0f us/call (%.2f ns/element), serial %8.0f us/call, speed-up %.2f\n",
              static_cast<unsigned long long>(big), par, 1e3 * par / static_cast<double>(big), ser, ser / par);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    run(0);
    return 0;
  }
  // A comma-separated list of thread counts, each measured in turn.
  for (const char* p = argv[1];;) {
    char* end = nullptr;
    const std::uint64_t t = std::strtoull(p, &end, 10);
    if (end == p || t == 0) return 2;
    run(t);
    if (*end != ',') break;
    p = end + 1;
  }
  return 0;
}
