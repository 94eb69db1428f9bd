// Time per element of the Bessel kernel (no NumPy, one thread) on the inputs
// of bench/special.py: integer orders 0..30, |z| from 0.1 to 50 with an
// imaginary part in [0, 2]; the array rows take all orders 0..L at each
// argument. Times are CPU time of the thread (on a loaded machine less
// disturbed than wall-clock time). Also serves as the workload for
// instruction-count profiles:
//   bessel_kernel_bench [points] [row]   (row: a name below, or all)
#include <complex>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/special/bessel/kernel.hpp"

namespace {

using quorix_core::special::bessel::BesselKind;
using cplx = std::complex<double>;

struct Row {
  const char* name;
  BesselKind kind;
  bool spherical;
  std::uint8_t derivative;
  double shift;  // added to the order
  int top;       // > 0: orders 0..top at each argument
  bool run = false;  // the orders 0..top from one recurrence run
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const char* only = argc > 2 ? argv[2] : "all";
  std::mt19937_64 rng(0);
  std::uniform_int_distribution<int> order(0, 30);
  std::uniform_real_distribution<double> re(0.1, 50.0), im(0.0, 2.0);
  std::vector<double> orders(n);
  std::vector<cplx> zs(n);
  for (std::size_t i = 0; i < n; ++i) {
    orders[i] = order(rng);
    zs[i] = {re(rng), im(rng)};
  }
  const Row rows[] = {
      {"spherical_jn", BesselKind::J, true, 0, 0.0, 0},
      {"spherical_yn", BesselKind::Y, true, 0, 0.0, 0},
      {"jv", BesselKind::J, false, 0, 0.0, 0},
      {"jv_half", BesselKind::J, false, 0, 0.5, 0},
      {"hankel1", BesselKind::H1, false, 0, 0.0, 0},
      {"spherical_hankel1", BesselKind::H1, true, 0, 0.0, 0},
      {"spherical_jn_d", BesselKind::J, true, 1, 0.0, 0},
      {"hankel1_d", BesselKind::H1, false, 1, 0.0, 0},
      {"spherical_jn_0_30", BesselKind::J, true, 0, 0.0, 30},
      {"hankel1_0_30", BesselKind::H1, false, 0, 0.0, 30},
      {"spherical_jn_run_0_30", BesselKind::J, true, 0, 0.0, 30, true},
      {"hankel1_run_0_30", BesselKind::H1, false, 0, 0.0, 30, true},
  };
  double sink = 0.0;
  for (const Row& row : rows) {
    if (std::strcmp(only, "all") != 0 && std::strcmp(only, row.name) != 0) continue;
    const double t0 = cpu_seconds();
    if (row.run) {
      cplx values[31];
      for (std::size_t i = 0; i + 31 <= n; i += 31) {
        if (quorix_core::special::bessel::bessel_run(row.kind, row.spherical, row.derivative, 0.0, zs[i / 31], 31,
                                                     values))
          sink += values[30].real();
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const int l = row.top > 0 ? static_cast<int>(i % (row.top + 1)) : 0;
        const double nu = row.top > 0 ? l : orders[i] + row.shift;
        const cplx z = row.top > 0 ? zs[i / (row.top + 1)] : zs[i];
        const auto v = quorix_core::special::bessel::bessel(row.kind, row.spherical, row.derivative, nu, z);
        if (v) sink += v->real();
      }
    }
    const double t = cpu_seconds() - t0;
    std::printf("%-20s %8.1f ns\n", row.name, 1e9 * t / static_cast<double>(n));
  }
  return sink == 12345.0;
}
