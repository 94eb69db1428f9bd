#include "platform/memory/thread_storage.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>

namespace quorix_platform::memory {

namespace {

// Any access to one variable gives the thread the whole thread-local block of
// this module (the C library allocates a module's block as one piece).
thread_local volatile char t_block = 0;

// The mark of a thread that took its storage. A key of the thread library,
// not a thread_local: reading it allocates nothing on any thread. Created
// while the module loads; without one (keys exhausted) every call probes.
struct Mark {
  pthread_key_t key{};
  bool usable = false;
  Mark() noexcept { usable = pthread_key_create(&key, nullptr) == 0; }
};
const Mark g_mark;

char g_taken = 0;  // the value of the key on a marked thread

}  // namespace

bool take_thread_storage() noexcept {
  if (g_mark.usable && pthread_getspecific(g_mark.key) != nullptr) return true;
  void* room = mmap(nullptr, kThreadStorageRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, kThreadStorageRoom);
  // Declared const, so its result must be used for the call to be made.
  void* globals = abi::__cxa_get_globals();
  __asm__ volatile("" : : "r"(globals) : "memory");
  t_block = 1;
  // A key beyond the thread's first few may need a page of its own; without
  // it the thread stays unmarked and the next call probes again.
  if (g_mark.usable) pthread_setspecific(g_mark.key, &g_taken);
  return true;
}

}  // namespace quorix_platform::memory
