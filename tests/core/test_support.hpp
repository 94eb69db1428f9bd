// Small helpers shared by the core tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "core/threads/threads.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorix_test {

// Sets the thread budget for a scope and restores the default after it.
struct ThreadBudget {
  explicit ThreadBudget(std::uint64_t n) { quorix_core::threads::set_num_threads(n); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

// Equal bit for bit up to the payload of NaNs: signed zeros must match.
inline bool same_double(double x, double y) {
  return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
}

inline bool same_bits(std::complex<double> a, std::complex<double> b) {
  return same_double(a.real(), b.real()) && same_double(a.imag(), b.imag());
}

// The display text of a failed Result, or "<ok>".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Exit status of a forked child; -1 when it crashed or did not finish within
// 120 s (a child stuck joining threads fails the test instead of hanging it;
// the margin is for a machine loaded by other builds, where thousands of
// thread starts can take half a minute).
inline int child_status(pid_t pid) {
  int status = -1;
  pid_t done = 0;
  for (int k = 0; k < 12000 && done == 0; ++k) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorix_test
