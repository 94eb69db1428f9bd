// A thread's storage in the runtimes, taken while a refusal can still be told.
//
// The C library gives a thread its block of a library's thread-local data on
// the thread's first access, for every library loaded after the program
// started: the C++ runtime's exception storage, and this module's own
// thread_locals. When that allocation fails it ends the process ("cannot
// allocate memory for thread-local data", status 127). Under an address-space
// limit the first access comes just when the space has run out: the first C++
// exception thrown on a thread (a refused allocation) asks for the exception
// storage, and the first refusal noted on a thread for this module's block.
// A thread that takes both up front, once a probe has shown room for them,
// never meets that end later.
#pragma once

#include <cstddef>

namespace quorix_platform::memory {

// Address space (bytes) that must be free for the storage to be taken: a
// probe of this size is mapped and released first. Far more than the blocks
// need, so that the room is still there a moment later.
inline constexpr std::size_t kThreadStorageRoom = std::size_t{1} << 20;

// Takes the calling thread's storage unless it was taken before: the C++
// runtime's exception storage and the thread-local block of the module that
// holds this code. False, with nothing touched, when the probe is refused.
// Once taken, a call costs one lookup of a thread-specific key.
//
// The other libraries the system calls keep no thread-local data that they
// reach (the dense linear-algebra library and the complex error function have
// none; the Fortran runtime under the former keeps some for its I/O only).
bool take_thread_storage() noexcept;

}  // namespace quorix_platform::memory
