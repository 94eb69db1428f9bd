// Time per element of the angular functions by region, on random inputs,
// serially on one thread. Compare with scipy.special.lpmv on the same real
// inputs: bench/legendre_scipy.py prints its figures for the same regions.
//   legendre_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "core/special/legendre/legendre.hpp"
#include "core/threads/threads.hpp"

namespace ql = quorix_core::special::legendre;
using ql::cplx;

namespace {

using Clock = std::chrono::steady_clock;

// One evaluation point: degree, order and the (possibly complex) argument.
struct Input {
  double degree, order;
  cplx x;
};

// Median over rounds of the mean time per element, in nanoseconds.
double ns_per_element(ql::AngularFunction f, const std::vector<Input>& in) {
  std::vector<double> rounds;
  double sink = 0;
  // Seven rounds, each giving a mean time per element; after sorting, index 3 is the median, which
  // is less sensitive to a disturbed round than the mean.
  for (int r = 0; r < 7; ++r) {
    const auto t0 = Clock::now();
    for (const auto& e : in) {
      auto v = ql::angular_value(f, e.degree, e.order, e.x);
      // A failed evaluation adds zero, so failures are timed but not summed.
      sink += v ? v->real() : 0.0;
    }
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / in.size());
  }
  std::sort(rounds.begin(), rounds.end());
  // Comparing sink with a constant makes the results observable, so the evaluations are not
  // optimised away.
  if (sink == 12345.678) std::puts("");
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int n = 20000;
  // Builds all n inputs from the generator pick before any timing.
  auto make = [&](auto pick) {
    std::vector<Input> v(n);
    for (auto& e : v) e = pick();
    return v;
  };
  // Degree l is an integer 0..lmax, since u < 1; the order is the floor of a value in [-l, l), so
  // l = 3 gives m in -3..2. The argument is real in [-1, 1), or complex with both parts in [-1,
  // 1).
  auto integer_degree = [&](double lmax, bool complex) {
    // lmax and complex are captured by value because the returned lambda outlives this call; u and
    // rng are shared by reference.
    return [&, lmax, complex] {
      const double l = std::floor(u(rng) * (lmax + 1));
      const double m = std::floor((2 * u(rng) - 1) * l);
      const cplx x = complex ? cplx{2 * u(rng) - 1, 2 * u(rng) - 1} : cplx{2 * u(rng) - 1, 0};
      return Input{l, m, x};
    };
  };
  auto real_degree = [&](double vmax, double lo, double hi) {
    return [&, vmax, lo, hi] {
      // The degree is real, in [0.01, vmax).
      const double v = 0.01 + u(rng) * (vmax - 0.01);
      // The order bound is capped at 20; for v = 5.5 the order is the floor of a value in [-5.5,
      // 5.5), i.e. -6..5.
      const double m = std::floor((2 * u(rng) - 1) * std::min(v, 20.0));
      return Input{v, m, cplx{lo + (hi - lo) * u(rng), 0}};
    };
  };
  struct Row {
    const char* name;
    ql::AngularFunction f;
    std::vector<Input> in;
  };
  std::vector<Row> rows;
  rows.push_back({"P_l^m   l<=16 real", ql::AngularFunction::Legendre, make(integer_degree(16, false))});
  rows.push_back({"P_l^m   l<=128 real", ql::AngularFunction::Legendre, make(integer_degree(128, false))});
  rows.push_back({"tau_lm  l<=16 complex", ql::AngularFunction::Tau, make(integer_degree(16, true))});
  // A bound of 15.9 keeps every degree below 16, as the row name says.
  rows.push_back({"P_v^m   v<16 |x|<0.25", ql::AngularFunction::Legendre, make(real_degree(15.9, -0.25, 0.25))});
  rows.push_back({"P_v^m   v<=128 x>0", ql::AngularFunction::Legendre, make(real_degree(128, 0.0, 1.0))});
  rows.push_back({"P_v^m   v<=16 x<-0.5", ql::AngularFunction::Legendre, make(real_degree(16, -1.0, -0.5))});
  rows.push_back({"P_v^m   v<=128 x<-0.5", ql::AngularFunction::Legendre, make(real_degree(128, -1.0, -0.5))});
  std::printf("angular_value, one thread (machine threads: %llu)\n",
              static_cast<unsigned long long>(quorix_core::threads::default_budget().threads));
  for (auto& r : rows) std::printf("%-24s %10.1f ns/element\n", r.name, ns_per_element(r.f, r.in));
}
