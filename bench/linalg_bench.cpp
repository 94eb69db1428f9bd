// LU factorization alone, factorization plus solve (1 and n right-hand
// sides) and a square product, complex128, under the thread budget of
// QUORIXFAST_NUM_THREADS. Prints "<case> <n> <seconds>" lines (best of
// `repeats`) for bench/linalg.py. With --workers w, "factor_w" times the bare
// factorization with w workers taking its steps, whatever the thread rule.
//   linalg_bench repeats n1 [n2 ...] [--product n] [--workers w]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/linalg/lu.hpp"
#include "core/linalg/product.hpp"
#include "timing.hpp"

namespace ql = quorix_core::linalg;

namespace {

// Filled column by column from a generator seeded with seed, so equal seeds give equal matrices;
// real and imaginary parts are uniform in [-1, 1).
ql::Matrix random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ql::Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = {u(gen), u(gen)};
  return m;
}

// The minimum over repeats; with repeats <= 0 the result stays 1e300.
template <class F>
double best(int repeats, F&& f) {
  double t = 1e300;
  for (int r = 0; r < repeats; ++r) t = std::min(t, seconds(f));
  return t;
}

void factor_case(int repeats, std::uint64_t n) {
  // Seeded with n, so each size always gets the same matrix.
  const ql::Matrix a = random_matrix(n, n, n);
  const double t = best(repeats, [&] {
    if (!ql::Lu::create(a)) std::abort();
  });
  std::printf("factor %llu %.6f\n", static_cast<unsigned long long>(n), t);
}

void factor_workers_case(int repeats, std::uint64_t n, std::uint64_t workers) {
  const ql::Matrix a = random_matrix(n, n, n);
  std::vector<std::uint64_t> ipiv(n);
  ql::Matrix f = a;
  const double t = best(repeats, [&] {
    // The factorization overwrites f, so each repeat restores it from a first; this copy is inside
    // the timed region.
    f = a;
    ql::factor_in_place(f.data(), n, n, ipiv.data(), workers);
  });
  std::printf("factor_w %llu %.6f\n", static_cast<unsigned long long>(n), t);
}

void solve_case(int repeats, std::uint64_t n, std::uint64_t m) {
  // b is seeded with n + m, e.g. 501 for n = 500 and one right-hand side.
  const ql::Matrix a = random_matrix(n, n, n), b = random_matrix(n, m, n + m);
  const double t = best(repeats, [&] {
    // The factorization is inside the timed lambda, so solve figures include factoring.
    auto lu = ql::Lu::create(a);
    if (!lu) std::abort();
    ql::Matrix x = b;
    if (!lu->solve_with(ql::mut_view(x), false)) std::abort();
  });
  std::printf("solve_%s %llu %.6f\n", m == 1 ? "1" : "n", static_cast<unsigned long long>(n), t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: linalg_bench repeats n1 [n2 ...] [--product n]\n");
    return 2;
  }
  const int repeats = std::atoi(argv[1]);
  std::uint64_t workers = 0;
  // A first pass finds --workers anywhere in the list, so it applies to sizes given before it; a
  // trailing flag with no value is ignored.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--workers") == 0) workers = std::strtoull(argv[i + 1], nullptr, 10);
  }
  for (int i = 2; i < argc; ++i) {
    // The second pass skips the flag and its value so that they are not read as sizes.
    if (std::strcmp(argv[i], "--workers") == 0) {
      ++i;
      continue;
    }
    if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
      const std::uint64_t n = std::strtoull(argv[++i], nullptr, 10);
      // Product operands use fixed seeds 1 and 2, whatever the size.
      const ql::Matrix a = random_matrix(n, n, 1), b = random_matrix(n, n, 2);
      const double t = best(repeats, [&] { (void)ql::product_views(ql::view(a), ql::view(b)); });
      std::printf("product %llu %.6f\n", static_cast<unsigned long long>(n), t);
      continue;
    }
    const std::uint64_t n = std::strtoull(argv[i], nullptr, 10);
    // With workers set, each size runs only the factor_w case.
    if (workers > 0) {
      factor_workers_case(repeats, n, workers);
      continue;
    }
    // Otherwise each size gives three lines: the bare factorization, then solves with 1 and with n
    // right-hand sides.
    factor_case(repeats, n);
    solve_case(repeats, n, 1);
    solve_case(repeats, n, n);
  }
  return 0;
}
