// Broadcast operations: the shape checks of record and context functions,
// tangents expanded to the output shape, cotangents flattened, and gradients
// of the output summed back onto each input's shape in a fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "py/convert.hpp"
#include "py/object.hpp"

namespace quorix_py::broadcast {

using convert::Complex;
using convert::Shape;

// The output shape and the input shapes of one broadcast operation.
struct BroadcastShapes {
  Shape output;
  std::vector<Shape> inputs;
};

// Element count; InvalidInput "broadcast shape is too large" on 64-bit overflow.
quorix_core::Result<std::uint64_t> shape_size(std::span<const std::size_t> shape);

// ValueError "argument shapes must broadcast to output" unless every input
// shape broadcasts to the output (counts are all formed first, so an
// overflow is reported before any mismatch).
void check_broadcast(std::span<const std::size_t> output, std::span<const Shape> inputs);
// ValueError "output shape must match broadcast inputs" unless the output's
// element count is the broadcast flat length (0 if any length is 0, else
// the largest).
void check_flat_shape(std::span<const std::size_t> output, std::span<const std::size_t> lengths);

// A new C-ordered array of `shape` that owns `values` (no copy).
template <class T>
Ref shaped(std::vector<T>&& values, std::span<const std::size_t> shape);

// The tangent of one input, expanded to `target` in row-major order.
template <class T>
std::vector<T> tangent(Ref& array, std::span<const std::size_t> expected, std::span<const std::size_t> target);
// One flat tangent per input; inputs of one element keep one value.
std::vector<std::vector<Complex>> tangents(PyObject* tuple, std::span<const Shape> inputs,
                                           std::span<const std::size_t> output);
// The output cotangent, finite and of the output shape, in row-major order.
std::vector<Complex> cotangent(Ref& array, std::span<const std::size_t> output);

// Sums a gradient over the output shape back onto the input shape.
template <class T>
std::vector<T> reduce_broadcast(std::vector<T>&& gradient, std::span<const std::size_t> output,
                                std::span<const std::size_t> input);

// One gradient per input, reduced and returned as a tuple of arrays.
struct Gradients {
  std::vector<std::vector<Complex>> values;
  Ref reduce(const BroadcastShapes& shapes) &&;
};

}  // namespace quorix_py::broadcast
