// Time per element of the upper incomplete gamma function by region, of the
// Kambe integrals by order range and split, of the prepared small-split pairs,
// and of the arrays with 1 thread and the full budget, on random inputs.
//   build/dev/bench/integrals_bench
#include <chrono>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "core/special/integrals/arrays.hpp"
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_tables.hpp"
#include "core/threads/threads.hpp"

#include "timing.hpp"

namespace qi = quorix_core::special::integrals;
namespace qt = quorix_core::threads;
using cplx = std::complex<double>;


// Random z with |z| log-uniform in [r_lo, r_hi] and any angle.
std::vector<cplx> arguments(std::mt19937& rng, std::size_t n, double r_lo, double r_hi) {
  // Drawing the log of the modulus uniformly makes |z| log-uniform; the angle covers nearly the
  // full circle.
  std::uniform_real_distribution<double> lr(std::log(r_lo), std::log(r_hi)), th(-3.14159, 3.14159);
  std::vector<cplx> z(n);
  for (auto& v : z) v = std::polar(std::exp(lr(rng)), th(rng));
  return z;
}

int main() {
  std::mt19937 rng(1);
  const std::size_t n = 100000;
  struct Region {
    const char* name;
    double s_lo, s_hi, r_lo, r_hi;
  };
  // Four regions of z modulus and order range; the last mixes all moduli with orders up to 128.
  for (const Region& g : {Region{"|z| < 1, |s| <= 10", -10, 10, 1e-3, 1}, Region{"1 <= |z| <= 30, |s| <= 10", -10, 10, 1, 30},
                          Region{"|z| > 30, |s| <= 10", -10, 10, 30, 1e3}, Region{"any z, |s| <= 128", -128, 128, 1e-3, 1e3}}) {
    const auto z = arguments(rng, n, g.r_lo, g.r_hi);
    // Orders are half-integers: an integer in [2 s_lo, 2 s_hi] halved, so the first region draws
    // from -10, -9.5, ..., 10.
    std::uniform_int_distribution<int> twice(static_cast<int>(2 * g.s_lo), static_cast<int>(2 * g.s_hi));
    std::vector<double> s(n);
    for (auto& v : s) v = twice(rng) / 2.0;
    cplx sink = 0;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) sink += qi::gamma::upper_gamma(s[i], z[i]);
    });
    // The bracket shows 1 if the summed results are finite in their real part; a single non-finite
    // value turns it to 0.
    std::printf("upper_gamma  %-28s %8.1f ns/elt  [%d]\n", g.name, 1e9 * t / n, std::isfinite(sink.real()) ? 1 : 0);
  }

  const std::size_t m = 20000;
  // Two moduli of eta, each at angle 0.2, crossed with three order ranges; each combination draws
  // fresh z in [0.1, 5] and uniform orders in [-nmax, nmax].
  for (double eta_mod : {1.0, 0.3}) {
    for (int nmax : {4, 40, 260}) {
      const auto z = arguments(rng, m, 0.1, 5.0);
      std::uniform_int_distribution<int> order(-nmax, nmax);
      std::vector<std::int32_t> orders(m);
      for (auto& o : orders) o = order(rng);
      const cplx eta = std::polar(eta_mod, 0.2);
      cplx sink = 0;
      const double t = seconds([&] {
        for (std::size_t i = 0; i < m; ++i) sink += qi::kambe::kambe(orders[i], z[i], eta);
      });
      std::printf("kambe        |eta|=%-4.1f |n|<=%-4d         %8.1f ns/elt  [%d]\n", eta_mod, nmax, 1e9 * t / m,
                  std::isfinite(sink.real()) ? 1 : 0);
    }
  }

  for (double eta : {0.2, 0.05}) {
    // The table is built before the timer starts, so only the lookups are timed.
    const qi::kambe::SmallSplitKambe table({eta, 0.0});
    const auto z = arguments(rng, m, 0.1, 5.0);
    cplx sink = 0;
    const double t = seconds([&] {
      // Order pairs are (i mod 12, i mod 12 + 2), so the first orders run 0..11, each with a
      // partner two higher.
      for (std::size_t i = 0; i < m; ++i) sink += table.get({static_cast<std::int32_t>(i % 12), static_cast<std::int32_t>(i % 12 + 2)}, z[i], 0.0).low.value;
    });
    std::printf("SmallSplitKambe::get eta=%-5.2f (n, n+2)  %8.1f ns/pair  [%d]\n", eta, 1e9 * t / m,
                std::isfinite(sink.real()) ? 1 : 0);
  }

  const auto z = arguments(rng, n, 0.1, 10.0);
  std::vector<double> s(n);
  std::vector<std::int32_t> orders(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Deterministic array inputs: s steps from -10 to 10 in halves over each cycle of 41 elements,
    // and the orders run from -10 to 10.
    s[i] = static_cast<double>(static_cast<int>(i % 41) - 20) / 2.0;
    orders[i] = static_cast<std::int32_t>(i % 21) - 10;
  }
  for (std::uint64_t threads : {std::uint64_t{1}, qt::default_budget().threads}) {
    qt::set_num_threads(threads);
    double tg = 0, tk = 0, tp = 0;
    tg = seconds([&] { (void)qi::incgamma_array(s, z); });
    // All z share the single eta 0.8+0.1i.
    tk = seconds([&] { (void)qi::intkambe_array(orders, {z, std::vector<cplx>{{0.8, 0.1}}}); });
    // Computed again outside the timer only to get a result whose residual pullback is timed next;
    // the dereference assumes it succeeded.
    const auto r = qi::intkambe_array(orders, {z, std::vector<cplx>{{0.8, 0.1}}});
    tp = seconds([&] { (void)r->residual.pullback(z); });
    std::printf("arrays threads=%-3llu incgamma %7.1f ns/elt  intkambe %7.1f ns/elt  kambe pullback %7.1f ns/elt\n",
                static_cast<unsigned long long>(threads), 1e9 * tg / n, 1e9 * tk / n, 1e9 * tp / n);
  }
  qt::set_num_threads(std::nullopt);
  std::printf("machine threads: %llu\n", static_cast<unsigned long long>(qt::default_budget().threads));
}
