// Time per element of the Wigner D arrays (1 thread and the full budget), the
// Wigner 3j rows and the solid-harmonic table visit, on random inputs.
//   build/dev/bench/wigner_harmonics_bench
#include <chrono>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "core/special/harmonics.hpp"
#include "core/special/wigner.hpp"
#include "core/threads/threads.hpp"

#include "timing.hpp"

namespace qw = quorix_core::special::wigner;
namespace qh = quorix_core::special::harmonics;
namespace qt = quorix_core::threads;
using cplx = std::complex<double>;


// For each lmax, times the Wigner D array and the pushforward of its residual at one thread and at
// the default budget's count, then times Wigner 3j rows for three j1, then solid-harmonic visits
// for three L.
int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const std::size_t n = 200000;
  for (int lmax : {4, 20, 100}) {
    std::vector<qw::WignerLabel> labels(n);
    std::vector<cplx> phi(n), theta(n), psi(n), t(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each label draws l in 0..lmax and then both orders in -l..l, so every label is in range.
      // The angles are real values held in complex vectors.
      const int l = std::uniform_int_distribution<int>(0, lmax)(rng);
      labels[i] = {l, std::uniform_int_distribution<int>(-l, l)(rng), std::uniform_int_distribution<int>(-l, l)(rng)};
      phi[i] = angle(rng), theta[i] = angle(rng), psi[i] = angle(rng), t[i] = angle(rng);
    }
    for (std::uint64_t threads : {std::uint64_t{1}, qt::default_budget().threads}) {
      qt::set_num_threads(threads);
      double tv = 0, tp = 0;
      // This first call is untimed and supplies the residual that the pushforward timing reuses,
      // with t as the tangent of all three angles.
      const auto r = qw::wigner_d_array(labels, phi, theta, psi);
      tv = seconds([&] { (void)qw::wigner_d_array(labels, phi, theta, psi); });
      tp = seconds([&] { (void)r->residual.pushforward(t, t, t); });
      std::printf("wigner_d_array   l<=%-3d threads=%-3llu value %7.1f ns/elt  pushforward %7.1f ns/elt\n", lmax,
                  static_cast<unsigned long long>(threads), 1e9 * tv / n, 1e9 * tp / n);
    }
    qt::set_num_threads(std::nullopt);
  }

  for (int j : {10, 60, 200}) {
    // Integer division keeps the total work roughly constant across j1: j = 10 gives 1820 rows and
    // j = 200 gives 100.
    const int reps = 20000 / (j + 1) + 1;
    std::size_t count = 0;
    const double s = seconds([&] {
      for (int r = 0; r < reps; ++r) {
        const qw::Wigner3jRow row(j, j / 2 + 1, r % (j + 1) - j / 2, -1);
        // Summing the row lengths makes the printed figure a time per computed symbol, whatever
        // each row's length.
        count += row.values().size();
      }
    });
    std::printf("Wigner3jRow      j1=%-3d %7.1f ns/symbol\n", j, 1e9 * s / static_cast<double>(count));
  }

  for (int L : {4, 16, 40}) {
    const qh::SolidTable table(L);
    const int points = 2000;
    cplx sink = 0;
    const double s = seconds([&] {
      for (int i = 0; i < points; ++i) {
        table.visit<qh::Carry::Gradient>({angle(rng), angle(rng), angle(rng)},
                                          [&](std::size_t, int, const qh::SolidHarmonic& h) { sink += h.gradient[0]; });
      }
    });
    // L = 4 visits (L + 1)^2 = 25 harmonics per point. Printing whether the sink is nonzero keeps
    // the summed gradients in use.
    std::printf("SolidTable.visit L=%-3d %7.1f ns/harmonic (with gradient)  [%g]\n", L,
                1e9 * s / (points * double((L + 1) * (L + 1))), std::abs(sink) > 0 ? 1.0 : 0.0);
  }
  std::printf("machine threads: %llu\n", static_cast<unsigned long long>(qt::default_budget().threads));
}
