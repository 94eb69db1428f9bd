// Mie blocks of homogeneous spheres, all degrees 1 ... floor(x + 4 x^(1/3) + 2)
// of each sphere, one sphere per task of the worker pool. Prints the time per
// sphere for each thread count.
//   mie_bench SPHERES [threads ...]
// SPHERES holds (x, n, k) triples of little-endian float64 (m = n + ik in
// vacuum), as written by bench/mie.py.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/coeffs/mie/mie.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/threads/threads.hpp"
#include "timing.hpp"

namespace qc = quorix_core;
using qc::coeffs::material::Material;

namespace {

struct Sphere {
  double x, n, k;
};

std::vector<Sphere> load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Sphere> out;
  Sphere s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
  return out;
}

// Sum of the blocks' first entries, so that nothing is optimised away.
qc::Result<double> all_degrees(const Sphere& s) {
  const std::complex<double> m(s.n, s.k);
  const Material layers[2] = {{m * m, 1.0, 0.0}, {1.0, 1.0, 0.0}};
  const double sizes[1] = {s.x};
  const auto lmax = static_cast<std::uint32_t>(std::floor(s.x + 4.0 * std::cbrt(s.x) + 2.0));
  double sum = 0.0;
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    QX_TRY_ASSIGN(const auto r, qc::coeffs::mie::mie(l, sizes, layers));
    sum += r.block.v[0].real();
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mie_bench SPHERES [threads ...]\n");
    return 2;
  }
  const std::vector<Sphere> spheres = load(argv[1]);
  std::vector<std::uint64_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1, 8};
  for (std::uint64_t threads : counts) {
    qc::threads::set_num_threads(threads);
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
      bool ok = true;
      rounds.push_back(seconds([&] {
        auto r = qc::numerics::parallel::try_map(spheres.size(), true,
                                                 [&](std::uint64_t i) { return all_degrees(spheres[i]); });
        ok = r.ok();
      }));
      if (!ok) {
        std::fprintf(stderr, "a sphere failed\n");
        return 1;
      }
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("threads %llu: %.3f us per sphere\n", static_cast<unsigned long long>(threads),
                1e6 * rounds[1] / static_cast<double>(spheres.size()));
  }
  return 0;
}
