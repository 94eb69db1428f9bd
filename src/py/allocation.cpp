// Every allocation made by the extension's own code reports the size it was
// refused, so that an out-of-memory error can say "cannot allocate N bytes":
//   - the global operator new (plain and aligned) throws AllocationFailure
//     with the requested byte count;
//   - malloc, calloc, realloc and aligned_alloc, as called from the
//     extension's objects (Eigen's storage among them), are linked through
//     the wrappers below (--wrap), which note a refused request on the
//     calling thread before returning null as usual.
// Both failure forms are read by the handlers that turn std::bad_alloc into
// MemoryError (entry.hpp, the ufunc loop guard, the worker pool).
#include <cstdint>
#include <new>

#include "platform/memory/refusal.hpp"

using quorix_platform::memory::AllocationFailure;
using quorix_platform::memory::note_refusal;

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);

void* __wrap_malloc(std::size_t size) {
  void* p = __real_malloc(size);
  if (p == nullptr) note_refusal(size);
  return p;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  void* p = __real_calloc(count, size);
  if (p == nullptr) {
    std::uint64_t bytes = 0;
    note_refusal(__builtin_mul_overflow(count, size, &bytes) ? ~std::uint64_t{0} : bytes);
  }
  return p;
}

void* __wrap_realloc(void* old, std::size_t size) {
  void* p = __real_realloc(old, size);
  if (p == nullptr && size != 0) note_refusal(size);
  return p;
}

void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  void* p = __real_aligned_alloc(alignment, size);
  if (p == nullptr) note_refusal(size);
  return p;
}
}

namespace {

// The real allocator directly: the size goes into the exception, not a note.
void* allocate(std::size_t size) {
  void* p = __real_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw AllocationFailure(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  std::size_t rounded = 0;
  // aligned_alloc wants a multiple of the alignment; a size that cannot be
  // rounded up cannot be had either.
  if (__builtin_add_overflow(size == 0 ? 1 : size, align - 1, &rounded)) throw AllocationFailure(size);
  rounded &= ~(align - 1);
  void* p = __real_aligned_alloc(align, rounded);
  if (p == nullptr) throw AllocationFailure(size);
  return p;
}

}  // namespace

// The matching deletes are the standard library's: both forms end in free().
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
