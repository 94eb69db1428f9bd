// Wall-clock seconds of one call, for the benchmarks.
#pragma once

#include <chrono>

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
