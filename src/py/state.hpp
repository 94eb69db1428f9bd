// Saved-state arrays: a residual's saved-state bytes cross into Python as a
// one-dimensional uint8 array, and back.
//
// Residual types offer the saved-state operations of quorix_core::saved
// (save_state, and from_state, which reports a malformed byte string as
// InvalidInput "invalid native derivative state").
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "core/saved/state.hpp"
#include "py/context.hpp"
#include "py/object.hpp"

namespace quorix_py::context {

using quorix_core::saved::Bytes;
using quorix_core::saved::SavedState;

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

// A residual of one of several kinds: the kind byte (the alternative's index)
// followed by the residual's own state, saved with the lock released.
template <class Variant>
Ref tagged_state_array(const Variant& residual) {
  Bytes bytes = detached([&]() -> quorix_core::Result<Bytes> {
    QX_TRY_ASSIGN(Bytes inner, std::visit([](const auto& r) { return r.save_state(); }, residual));
    Bytes out;
    out.reserve(inner.size() + 1);
    out.push_back(static_cast<std::uint8_t>(residual.index()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  });
  return bytes_array(std::move(bytes));
}

// The alternative R of a tagged state rebuilt from the bytes after the kind
// byte, with the lock held.
template <SavedState R, class Variant>
Variant restore_alternative(std::span<const std::uint8_t> bytes) {
  quorix_core::Result<R> r = R::from_state(bytes);
  if (!r.ok()) raise(std::move(r).error());
  return Variant{std::in_place_type<R>, std::move(r).value()};
}

}  // namespace quorix_py::context
