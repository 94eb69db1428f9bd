// The full set of 2D lattice sums of degrees l <= 20 (441 sums) for one
// (k, kpar), in-plane shift, automatic split: one SphericalCache per degree,
// as the periodic translations evaluate them, on the calling thread; then the
// same without caches, and each part alone, to show where the time goes.
#include <cstdio>
#include <string_view>

#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"
#include "timing.hpp"

using namespace quorix_core::lattice;
using cplx = std::complex<double>;

namespace {

double run_all(const cell::BlochLattice& lattice, Part part, bool cached, cplx& checksum, int repeats = 5) {
  const cplx k{4.0, 0.0};
  const Vector3 shift{0.21, 0.13, 0.0};
  double best = 1e30;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    checksum = {};
    best = std::min(best, seconds([&] {
      for (std::int32_t l = 0; l <= 20; ++l) {
        ewald::SphericalCache<0> cache;
        for (std::int32_t m = -l; m <= l; ++m) {
          const auto v = evaluate_shared<0>({WaveKind::Spherical, l, m}, lattice, shift, part, 0, k, {},
                                            cached ? &cache : nullptr);
          if (v) checksum += v->value;
        }
      }
    }));
  }
  return best;
}

}  // namespace

// With the argument "cached" only the cached sets run, once each (for
// instruction counts under valgrind or perf).
int main(int argc, char** argv) {
  const bool cached_only = argc > 1 && std::string_view(argv[1]) == "cached";
  const double s3 = std::sqrt(3.0) / 2.0;
  const std::pair<const char*, Matrix3> lattices[] = {
      {"square", Matrix3{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}}},
      {"hexagonal", Matrix3{{{1.0, 0.0, 0.0}, {0.5, s3, 0.0}, {0.0, 0.0, 1.0}}}},
  };
  for (const auto& [name, a] : lattices) {
    const cell::BlochLattice lattice = *cell::BlochLattice::from_array(a, {0.9, 0.4, 0.0}, 2);
    cplx c;
    if (cached_only) {
      std::printf("%-9s 441 sums: cached %.3f ms\n", name, run_all(lattice, Part::Whole, true, c, 1) * 1e3);
      continue;
    }
    const double cached = run_all(lattice, Part::Whole, true, c);
    const double plain = run_all(lattice, Part::Whole, false, c);
    const double real = run_all(lattice, Part::Real, false, c);
    const double recip = run_all(lattice, Part::Reciprocal, false, c);
    std::printf("%-9s 441 sums: cached %.3f ms, uncached %.3f ms (real part %.3f ms, reciprocal part %.3f ms)\n", name,
                cached * 1e3, plain * 1e3, real * 1e3, recip * 1e3);
    // One sum with its 10-partial gradient against its value.
    const Mode mode{WaveKind::Spherical, 3, 1};
    const Vector3 shift{0.21, 0.13, 0.0};
    double value_time = 1e30, gradient_time = 1e30;
    for (int repeat = 0; repeat < 20; ++repeat) {
      value_time = std::min(value_time, seconds([&] {
        (void)evaluate_shared<0>(mode, lattice, shift, Part::Whole, 0, {4.0, 0.0}, {}, nullptr);
      }));
      gradient_time = std::min(gradient_time, seconds([&] {
        (void)derivatives_part(mode, lattice, shift, Part::Whole, 0, {4.0, 0.0}, {});
      }));
    }
    std::printf("%-9s l = 3, m = 1: value %.1f us, 10-partial gradient %.1f us (ratio %.2f)\n", name, value_time * 1e6,
                gradient_time * 1e6, gradient_time / value_time);
  }
}
