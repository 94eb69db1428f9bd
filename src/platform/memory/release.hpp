// Returning freed heap memory to the system. The C allocator keeps the pages
// of freed small blocks in its arenas, so a build that makes and drops
// millions of small vectors (the coupling series of a large translation plan)
// would keep its resident size at that peak for the life of the process, and
// the next large buffer would add to it. Only a request: nothing changes but
// the resident size, and where the allocator has no such call it does nothing.
#pragma once

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorix_platform::memory {

inline void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorix_platform::memory
