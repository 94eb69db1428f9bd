// Saved-state arrays: a residual's saved-state bytes cross into Python as a
// one-dimensional uint8 array, and back.
//
// A residual type R offers
//   quorix_core::Result<std::vector<std::uint8_t>> R::save_state() const;
//   static quorix_core::Result<R> R::from_state(std::span<const std::uint8_t>);
// where a malformed byte string gives InvalidInput "invalid native derivative state".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "py/context.hpp"
#include "py/object.hpp"

namespace quorix_py::context {

using Bytes = std::vector<std::uint8_t>;

template <class R>
concept SavedState = requires(const R& residual, std::span<const std::uint8_t> bytes) {
  { residual.save_state() } -> std::same_as<quorix_core::Result<Bytes>>;
  { R::from_state(bytes) } -> std::same_as<quorix_core::Result<R>>;
};

// A new 1-D uint8 array that owns the bytes (no copy).
Ref bytes_array(Bytes&& bytes);
// The `state` argument of _from_state: an ndarray (or subclass) with one
// dimension and a dtype equivalent to uint8; TypeError otherwise.
Ref state_argument(PyObject* obj);
// The bytes of a state array, read in place: TypeError "The given array is
// not contiguous or is misaligned." unless empty or one aligned contiguous block.
std::span<const std::uint8_t> state_bytes(const Ref& state);

// Saves with the interpreter lock released (save_state only reads).
template <SavedState R>
Ref state_array(const R& residual) {
  Bytes bytes = detached([&] { return residual.save_state(); });
  return bytes_array(std::move(bytes));
}

// Rebuilds a residual with the lock held.
template <SavedState R>
R restore_state(const Ref& state) {
  quorix_core::Result<R> restored = R::from_state(state_bytes(state));
  if (!restored.ok()) raise(std::move(restored).error());
  return std::move(restored).value();
}

// Rebuilds a residual with the lock released, for the costly ones. The bytes
// are copied first: the array's memory may change once other threads run.
template <SavedState R>
R restore_state_detached(const Ref& state) {
  const std::span<const std::uint8_t> in_place = state_bytes(state);
  const Bytes copy(in_place.begin(), in_place.end());
  return detached([&] { return R::from_state(copy); });
}

}  // namespace quorix_py::context
