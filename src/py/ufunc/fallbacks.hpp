// The ufuncs that the scalar fast paths fall back to, by position: the
// translation phase, the three vector plane waves, the cell volume and the
// reciprocal cell, then each coordinate transform's point and vector ufunc.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "py/object.hpp"

namespace quorix_py::ufunc::fast_paths {

inline constexpr std::size_t kFallbacks = 22;

struct Fallbacks {
  // Strong references, held for the life of the process; null for a member
  // whose loops do not exist in this build.
  std::array<PyObject*, kFallbacks> ufuncs;
};

// Filled at most once per process by the ufunc registration, never emptied
// (release store, acquire loads). Empty: the fast paths raise RuntimeError.
extern std::atomic<const Fallbacks*> FALLBACKS;

}  // namespace quorix_py::ufunc::fast_paths
