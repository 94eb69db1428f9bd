#include "core/linalg/panels.hpp"

#include <algorithm>

namespace quorix_core::linalg::panels {
namespace {

constexpr std::uint64_t kProductGrain = 65536;

std::uint64_t cap_rule(std::uint64_t n, std::uint64_t by) {
  return std::min(by, std::max(n / 2048, std::min<std::uint64_t>(n / 512, 4)));
}

}  // namespace

std::uint64_t product_threads(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t threads) {
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(m, n, &work) || __builtin_mul_overflow(work, k, &work)) work = ~std::uint64_t{0};
  if (work < kProductGrain || m == 1 || n == 1) return 1;
  const std::uint64_t t = std::min(work / kProductGrain, threads);
  return t < 2 ? 1 : t;
}

std::uint64_t product_panel_width(std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  if (product_threads(m, n, k, ~std::uint64_t{0}) < 2) return std::max<std::uint64_t>(n, 1);
  std::uint64_t left = 0;
  const bool small = !__builtin_mul_overflow(m, k, &left) && left <= (std::uint64_t{1} << 18);
  return std::min(n, small ? std::uint64_t{64} : std::uint64_t{256});
}

std::uint64_t lu_threads(std::uint64_t n, std::uint64_t threads) {
  if (n < 64) return 1;
  std::uint64_t t = threads;
  if (t >= 5) {
    const std::uint64_t cap = cap_rule(n, n / 16);
    if (cap == 0) return 1;
    t = std::min(t, cap);
  }
  return t < 2 ? 1 : t;
}

std::uint64_t solve_threads(std::uint64_t n, std::uint64_t m, std::uint64_t threads) {
  if (n < 64 && m <= 64) return 1;
  if (m < 32) return 1;
  if (threads < 5) return std::max<std::uint64_t>(threads, 1);
  const std::uint64_t cap = cap_rule(n, m / 16);
  return cap == 0 ? 1 : std::min(threads, cap);
}

std::uint64_t solve_panel_width(std::uint64_t m) {
  if (m < 32) return std::max<std::uint64_t>(m, 1);
  // About 32 panels, never narrower than 32 columns, in multiples of 16.
  const std::uint64_t w = ((m + 31) / 32 + 15) / 16 * 16;
  return std::max<std::uint64_t>(w, 32);
}

}  // namespace quorix_core::linalg::panels
