// Thread scaling of one element-wise workload (spherical y_n at one argument,
// so every element costs the same) through three paths:
//   raw     a plain loop on t raw std::threads, one contiguous block each (the
//           machine's ceiling),
//   record  the broadcast map that the array records use,
//   ufunc   the ufunc driver (ffi::drive) over NumPy-like columns.
// Every path writes a freshly allocated output per call, as NumPy and the
// records do. Per path it prints wall time per element and, from getrusage,
// CPU time per element, context switches and minor page faults per call:
// counters that say more than wall time on a loaded machine.
//   scaling_bench [threads] [n] [calls]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/threads/threads.hpp"
#include "py/ufunc/drive.hpp"

namespace {

namespace qc = quorix_core;
namespace qt = quorix_core::threads;
namespace bessel = quorix_core::special::bessel;
using cplx = std::complex<double>;
using Clock = std::chrono::steady_clock;

constexpr double kOrder = 7.0;
const cplx kZ{3.7, 0.2};

inline qc::Result<cplx> element(double order, cplx z) {
  return bessel::bessel(bessel::BesselKind::Y, true, 0, order, z);
}

struct Usage {
  double cpu = 0;  // user + system seconds
  long voluntary = 0, involuntary = 0, faults = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage r;
    r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    r.voluntary = u.ru_nvcsw;
    r.involuntary = u.ru_nivcsw;
    r.faults = u.ru_minflt;
    return r;
  }
};

volatile double sink = 0;

// Where the time of one call goes: before the first element starts (the
// caller's serial prologue), between the first start and the last end, and
// after the last element (the serial epilogue). Elements are stamped every 64
// indices, so the phases are exact to about 64 elements.
//
// The calling thread's own processor time outside the elements (before its
// first element and after its last) does not depend on how loaded the machine
// is: it is the serial work that no thread count removes.
std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Phases {
  std::atomic<std::int64_t> first{INT64_MAX}, last{0};
  std::thread::id caller = std::this_thread::get_id();
  std::int64_t caller_first = -1, caller_last = -1;  // the caller's cpu time at its first start, last end
  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
  void start(std::uint64_t i) {
    if (i % 64 != 0) return;
    if (caller_first < 0 && std::this_thread::get_id() == caller) caller_first = thread_cpu_ns();
    const std::int64_t t = now();
    for (std::int64_t s = first.load(); t < s && !first.compare_exchange_weak(s, t);) {
    }
  }
  void end(std::uint64_t i, std::uint64_t n) {
    if ((i + 1) % 64 != 0 && i + 1 != n) return;
    if (std::this_thread::get_id() == caller) caller_last = thread_cpu_ns();
    const std::int64_t t = now();
    for (std::int64_t s = last.load(); t > s && !last.compare_exchange_weak(s, t);) {
    }
  }
};

template <class Call>
void phases(const char* name, std::uint64_t threads, int calls, Call&& call) {
  std::vector<double> pro, par, epi, cpu_pro, cpu_epi;
  for (int k = 0; k < calls; ++k) {
    Phases ph;
    const std::int64_t c0 = thread_cpu_ns();
    const std::int64_t t0 = Phases::now();
    call(ph);
    const std::int64_t t1 = Phases::now();
    const std::int64_t c1 = thread_cpu_ns();
    pro.push_back(1e-6 * static_cast<double>(ph.first.load() - t0));
    par.push_back(1e-6 * static_cast<double>(ph.last.load() - ph.first.load()));
    epi.push_back(1e-6 * static_cast<double>(t1 - ph.last.load()));
    cpu_pro.push_back(ph.caller_first < 0 ? 0.0 : 1e-6 * static_cast<double>(ph.caller_first - c0));
    cpu_epi.push_back(ph.caller_last < 0 ? 0.0 : 1e-6 * static_cast<double>(c1 - ph.caller_last));
  }
  for (auto* v : {&pro, &par, &epi, &cpu_pro, &cpu_epi}) std::sort(v->begin(), v->end());
  const auto mid = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("%-6s threads %3llu  wall: before the elements %7.2f ms, elements %8.2f ms, after %7.2f ms;"
              "  caller cpu outside its elements: before %6.2f ms, after %6.2f ms (medians)\n",
              name, static_cast<unsigned long long>(threads), mid(pro), mid(par), mid(epi), mid(cpu_pro), mid(cpu_epi));
}

// Runs f `calls` times; prints the median and best wall time and the mean counters.
template <class F>
void measure(const char* name, std::uint64_t threads, std::uint64_t n, int calls, F&& f) {
  f();  // warm-up: pools built, code paged in
  std::vector<double> walls;
  const Usage u0 = Usage::now();
  for (int k = 0; k < calls; ++k) {
    const auto t0 = Clock::now();
    f();
    walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const Usage u1 = Usage::now();
  std::sort(walls.begin(), walls.end());
  const double per = 1e9 / static_cast<double>(n);
  std::printf("%-6s threads %3llu  wall %8.2f ns/el (best %8.2f)  cpu %8.2f ns/el  ctxsw vol %7.1f invol %7.1f"
              "  faults %8.1f /call\n",
              name, static_cast<unsigned long long>(threads), walls[walls.size() / 2] * per, walls.front() * per,
              (u1.cpu - u0.cpu) / calls * per, static_cast<double>(u1.voluntary - u0.voluntary) / calls,
              static_cast<double>(u1.involuntary - u0.involuntary) / calls,
              static_cast<double>(u1.faults - u0.faults) / calls);
}

// A fresh output of n values, not yet touched (as malloc hands NumPy one).
struct Output {
  cplx* data;
  explicit Output(std::uint64_t n) : data(static_cast<cplx*>(std::malloc(n * sizeof(cplx)))) {
    if (!data) std::abort();
  }
  ~Output() {
    sink = sink + data[0].real();
    std::free(data);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t threads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::thread::hardware_concurrency();
  const std::uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 5;
  qt::set_num_threads(threads);

  const std::vector<double> orders(n, kOrder);
  const std::vector<cplx> zs(n, kZ);

  measure("raw", threads, n, calls, [&] {
    Output out(n);
    std::vector<std::thread> team;
    for (std::uint64_t t = 0; t < threads; ++t) {
      team.emplace_back([&, t] {
        const std::uint64_t lo = n * t / threads, hi = n * (t + 1) / threads;
        for (std::uint64_t i = lo; i < hi; ++i) out.data[i] = *element(orders[i], zs[i]);
      });
    }
    for (auto& th : team) th.join();
  });

  const auto record = [&](Phases* ph) {
    namespace bc = qc::numerics::broadcast;
    auto r = bc::map(n, 1024, bc::quarter_pieces(n, qt::current_num_threads()), [&](std::uint64_t i) {
      if (ph) ph->start(i);
      auto v = element(orders[i], zs[i]);
      if (ph) ph->end(i, n);
      return v;
    });
    sink = sink + (*r)[n - 1].real();
  };
  const auto ufunc = [&](Phases* ph) {
    Output out(n);
    char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(orders.data())),
                     reinterpret_cast<char*>(const_cast<cplx*>(zs.data())), reinterpret_cast<char*>(out.data)};
    const std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    const std::intptr_t steps[3] = {sizeof(double), sizeof(cplx), sizeof(cplx)};
    const auto el = [&](std::uint64_t i) {
      if (ph) ph->start(i);
      double o;
      cplx z;
      std::memcpy(&o, args[0] + static_cast<std::intptr_t>(i) * steps[0], sizeof o);
      std::memcpy(&z, args[1] + static_cast<std::intptr_t>(i) * steps[1], sizeof z);
      auto v = element(o, z);
      if (ph) ph->end(i, n);
      return v;
    };
    const qc::Status s = quorix_py::ufunc::ffi::drive<cplx>(args, dims, steps, 2, 64, el);
    if (!s) std::abort();
  };
  measure("record", threads, n, calls, [&] { record(nullptr); });
  measure("ufunc", threads, n, calls, [&] { ufunc(nullptr); });
  phases("record", threads, calls, [&](Phases& ph) { record(&ph); });
  phases("ufunc", threads, calls, [&](Phases& ph) { ufunc(&ph); });
  return 0;
}
