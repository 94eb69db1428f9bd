// The interface of every record that can be saved and rebuilt:
//   save_state()      -> the bytes, sized exactly from the record's counts;
//   T::from_state(b)  -> the record, read field by field in the writer's order,
//                        validated with the type's own checks and ending with
//                        Reader::finish (no byte may be left over).
// A state holds no pointers or process-specific values, so a state written by
// one process can be read by another.
#pragma once

#include <concepts>

#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::saved {

template <class T>
concept SavedState = requires(const T& record, ByteView bytes) {
  { record.save_state() } -> std::same_as<Result<Bytes>>;
  { T::from_state(bytes) } -> std::same_as<Result<T>>;
};

}  // namespace quorix_core::saved
