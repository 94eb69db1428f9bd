// Layer stacks over a grid of 100 vacuum wavelengths x 100 angles: 10
// achiral media (8 interior layers, one absorbing), one layer_stack of 100
// channels per wavelength, under the thread budget of QUORIXFAST_NUM_THREADS.
// Prints "forward <seconds>" and "pullback <seconds>" (whole grid, best of
// `repeats`) for bench/layers.py; with "forward", the forward pass only (for
// profilers and instruction counts).
//   layers_bench repeats [forward]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/smatrix/layers.hpp"
#include "timing.hpp"

namespace ql = quorix_core::smatrix::layers;
using cplx = std::complex<double>;

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool forward_only = argc > 2 && std::strcmp(argv[2], "forward") == 0;
  const std::vector<cplx> n{1.0, 1.46, 2.1, 1.46, 2.1, {2.5, 0.4}, 1.46, 2.1, 1.38, 1.52};
  const std::vector<double> d{0.12, 0.08, 0.12, 0.08, 0.02, 0.12, 0.08, 0.1};
  std::vector<double> wavelengths, angles;
  for (int i = 0; i < 100; ++i) wavelengths.push_back(0.4 + 0.004 * i);
  for (int i = 0; i < 100; ++i) angles.push_back(1.5 * i / 100.0);
  auto grid = [&](bool pullback) {
    for (double lam : wavelengths) {
      const double k0 = 2.0 * M_PI / lam;
      std::vector<ql::KPair> ks;
      std::vector<cplx> zs;
      for (const cplx& m : n) {
        ks.push_back({k0 * m, k0 * m});
        zs.push_back(1.0 / m);
      }
      std::vector<ql::QPair> q;
      for (double th : angles) q.push_back({k0 * n[0].real() * std::sin(th), 0.0});
      auto s = ql::layer_stack(std::move(ks), zs, std::move(q), d, 2, false);
      if (!s) std::abort();
      if (pullback) {
        std::vector<quorix_core::smatrix::SMatrix> cot(s->first.size());
        for (auto& c : cot)
          for (auto& b : c) b = quorix_core::smatrix::Matrix::Constant(2, 2, cplx(0.5, -0.25));
        if (!s->second.pullback(std::move(cot))) std::abort();
      }
    }
  };
  double forward = 1e300, both = 1e300;
  for (int r = 0; r < repeats; ++r) {
    forward = std::min(forward, seconds([&] { grid(false); }));
    if (forward_only) continue;
    both = std::min(both, seconds([&] { grid(true); }));
  }
  if (forward_only) {
    std::printf("forward %.6f\n", forward);
    return 0;
  }
  std::printf("forward %.6f\npullback %.6f\n", forward, both - forward);
  return 0;
}
