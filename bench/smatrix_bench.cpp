// The star product of two random S-matrices of order n (blocks of norm about
// 0.6), complex128, under the thread budget of QUORIXFAST_NUM_THREADS.
// Prints "add <n> <seconds>" lines (best of `repeats`) for bench/smatrix.py.
//   smatrix_bench repeats n1 [n2 ...]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/smatrix/compose.hpp"
#include "timing.hpp"

namespace qs = quorix_core::smatrix;

namespace {

qs::Matrix random_block(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  const double s = 0.3 / std::sqrt(static_cast<double>(n));
  std::uniform_real_distribution<double> u(-s, s);
  qs::Matrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = {u(gen), u(gen)};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: smatrix_bench repeats n1 [n2 ...]\n");
    return 2;
  }
  const int repeats = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::uint64_t n = std::strtoull(argv[i], nullptr, 10);
    qs::SMatrix l, u;
    for (int k = 0; k < 4; ++k) {
      l[k] = random_block(n, 10 + k);
      u[k] = random_block(n, 20 + k);
    }
    double t = 1e300;
    for (int r = 0; r < repeats; ++r) {
      qs::SMatrix a = l, b = u;  // consumed by add; copied outside the timing
      t = std::min(t, seconds([&] {
                     if (!qs::compose::add(std::move(a), std::move(b))) std::abort();
                   }));
    }
    std::printf("add %llu %.6f\n", static_cast<unsigned long long>(n), t);
  }
  return 0;
}
