/*
 * Checks that take_thread_storage refuses a thread while the address-space limit leaves less than
 * kThreadStorageRoom free, and grants it once the limit is lifted. This runs in a forked child, so
 * the tightened limit does not touch the test process. Steps are passed between threads through a
 * spinning atomic.
 */
#include "platform/memory/thread_storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace quorix_platform::memory {
namespace {

// VmSize is given in kB, hence the factor of 1024. Returns 0 if the line is missing.
rlim_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A thread whose address space has less room than the storage needs is
// refused, and takes it once the room is there.
TEST(ThreadStorage, TakenOnlyWithRoomToSpare) {
  EXPECT_TRUE(take_thread_storage());
  EXPECT_TRUE(take_thread_storage());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> step{0};
    int outcome = 0;
    std::thread worker([&] {
      while (step.load() != 1) {
      }
      outcome = take_thread_storage() ? 1 : 2;
      step.store(2);
      while (step.load() != 3) {
      }
      outcome += take_thread_storage() ? 10 : 20;
    });
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    // This leaves only a quarter of the needed room above what is mapped now.
    const rlimit tight{address_space() + kThreadStorageRoom / 4, old.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
    step.store(1);
    while (step.load() != 2) {
    }
    setrlimit(RLIMIT_AS, &old);
    step.store(3);
    worker.join();
    // An outcome of 12 means refused under the tight limit (2), then granted after it was lifted
    // (10).
    _exit(outcome == 12 ? 0 : 100 + outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorix_platform::memory
