/*
 * Checks NumPy-style broadcasting between argument shapes and an output shape. It wraps result
 * vectors as NumPy arrays that own their data and expands tangents to the output shape. It also
 * reduces output-shaped gradients back to each input's shape by summing over the broadcast axes.
 * Shape products are checked for overflow first, and a value count that does not fill its shape
 * exactly raises a layout error. Gradients::reduce chains reduce_broadcast and shaped for each
 * input, then packs the arrays into a tuple.
 */
#include "py/broadcast.hpp"

#include <algorithm>
#include <memory>

#include "py/context.hpp"

namespace quorix_py::broadcast {

namespace {

// The largest product of non-zero lengths that nonzero_product_fits accepts.
constexpr std::uint64_t kMaxCount = (std::uint64_t{1} << 63) - 1;

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// Raises through context::raise when the product of the lengths overflows 64 bits.
std::uint64_t checked_size(std::span<const std::size_t> shape) {
  auto size = shape_size(shape);
  if (!size) context::raise(std::move(size).error());
  return *size;
}

// Product of the non-zero lengths, saturated above 2^63 - 1.
bool nonzero_product_fits(std::span<const std::size_t> shape) {
  // Zero-length axes are skipped, so (0, 2^40, 2^40) is refused even though it holds no values.
  std::uint64_t p = 1;
  for (std::size_t e : shape) {
    if (e == 0) continue;
    if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(e), &p) || p > kMaxCount) return false;
  }
  return true;
}

// Axes are aligned from the right, and an input length of 1 matches anything. For example, (3, 1)
// against (2, 3, 4) compares 1 with 4 and 3 with 3, so it broadcasts. An input with more axes than
// the output never broadcasts.
bool broadcasts_to(std::span<const std::size_t> input, std::span<const std::size_t> output) {
  if (input.size() > output.size()) return false;
  for (std::size_t k = 1; k <= input.size(); ++k) {
    const std::size_t a = input[input.size() - k], b = output[output.size() - k];
    if (a != 1 && a != b) return false;
  }
  return true;
}

// The length check of an array view of `shape` over `n` values.
void check_fits(std::size_t n, std::span<const std::size_t> shape) {
  // Once the non-zero product fits, the plain product below cannot wrap: it is either that product
  // or 0.
  if (!nonzero_product_fits(shape)) convert::raise_layout_error(convert::LayoutError::Overflow);
  std::uint64_t count = 1;
  for (std::size_t e : shape) count *= e;
  // Six values for shape (2, 4) gives OutOfBounds; nine values gives IncompatibleShape.
  if (n < count) convert::raise_layout_error(convert::LayoutError::OutOfBounds);
  if (n > count) convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
}

// Sum of one lane x[0], x[stride], ... (n values): eight running partial sums
// over the complete blocks of eight, combined pairwise (p0 + p4, p1 + p5, ...),
// then the tail in order.
template <class T>
T lane_sum(const T* x, std::size_t n) {
  // The summation order depends only on n, so equal inputs always give equal sums. For n = 19, two
  // blocks cover indices 0 to 15, and the tail adds 16 to 18 in order.
  T p[8] = {};
  const std::size_t blocks = n / 8;
  for (std::size_t q = 0; q < blocks; ++q) {
    for (std::size_t r = 0; r < 8; ++r) p[r] = p[r] + x[8 * q + r];
  }
  T s{};
  s = s + (p[0] + p[4]);
  s = s + (p[1] + p[5]);
  s = s + (p[2] + p[6]);
  s = s + (p[3] + p[7]);
  for (std::size_t i = 8 * blocks; i < n; ++i) s = s + x[i];
  return s;
}

// Removes axis j of the row-major array `a` of shape `shape` by summation.
template <class T>
std::vector<T> sum_axis(const std::vector<T>& a, std::vector<std::size_t>& shape, std::size_t j) {
  // For shape (2, 3, 4) and j = 1, outer = 2, inner = 4 and n = 3, so b has 8 zero-initialised
  // values.
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < j; ++k) outer *= shape[k];
  for (std::size_t k = j + 1; k < shape.size(); ++k) inner *= shape[k];
  const std::size_t n = shape[j];
  std::vector<T> b(outer * inner, T{});
  // A last axis is contiguous, so each lane goes through lane_sum. Any other axis adds its n
  // slices in order into each output block.
  if (j + 1 == shape.size()) {
    for (std::size_t o = 0; o < outer; ++o) b[o] = lane_sum(a.data() + o * n, n);
  } else {
    // Slice by slice along the axis: each element adds its next value.
    for (std::size_t o = 0; o < outer; ++o) {
      T* out = b.data() + o * inner;
      for (std::size_t k = 0; k < n; ++k) {
        const T* slice = a.data() + (o * n + k) * inner;
        for (std::size_t i = 0; i < inner; ++i) out[i] = out[i] + slice[i];
      }
    }
  }
  // The shape is updated in place, so a later call with a smaller j sees the reduced shape.
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(j));
  return b;
}

template <class T>
struct Owned {
  std::vector<T> values;
};

}  // namespace

// A zero-length axis gives a count of 0. Only a product that overflows 64 bits is an error.
quorix_core::Result<std::uint64_t> shape_size(std::span<const std::size_t> shape) {
  std::uint64_t count = 1;
  for (std::size_t e : shape) {
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(e), &count)) {
      return quorix_core::Error::invalid_input("broadcast shape is too large");
    }
  }
  return count;
}

void check_broadcast(std::span<const std::size_t> output, std::span<const Shape> inputs) {
  // Every size is checked before any broadcast test, so an oversized shape reports its own error
  // rather than the broadcast error.
  checked_size(output);
  for (const Shape& input : inputs) checked_size(input);
  for (const Shape& input : inputs) {
    if (!broadcasts_to(input, output)) value_error("argument shapes must broadcast to output");
  }
}

void check_flat_shape(std::span<const std::size_t> output, std::span<const std::size_t> lengths) {
  // flat is the longest length, or 0 if any length is 0. Lengths (1, 5, 5) need an output of size
  // 5, and (3, 0) needs size 0.
  std::size_t flat = 0;
  for (std::size_t n : lengths) flat = std::max(flat, n);
  if (std::find(lengths.begin(), lengths.end(), std::size_t{0}) != lengths.end()) flat = 0;
  if (checked_size(output) != flat) value_error("output shape must match broadcast inputs");
}

template <class T>
Ref shaped(std::vector<T>&& values, std::span<const std::size_t> shape) {
  // The values must fill the shape exactly before any array is made.
  check_fits(values.size(), shape);
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  // With no values, NumPy allocates the array itself and no capsule is needed.
  if (values.empty()) {
    return check(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), convert::Dtype<T>::typenum));
  }
  // The vector's buffer survives the move into Owned, so `data` stays valid. The unique_ptr frees
  // it if PyCapsule_New fails, and ownership passes to the capsule's destructor only after that
  // call succeeds.
  auto owner = std::make_unique<Owned<T>>(Owned<T>{std::move(values)});
  void* data = owner->values.data();
  Ref capsule = check(PyCapsule_New(owner.get(), nullptr, [](PyObject* c) {
    delete static_cast<Owned<T>*>(PyCapsule_GetPointer(c, nullptr));
  }));
  owner.release();
  Ref array = check(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(),
                                convert::Dtype<T>::typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  // The capsule becomes the array's base, so the vector lives as long as the array.
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()));
  return array;
}

template Ref shaped<double>(std::vector<double>&&, std::span<const std::size_t>);
template Ref shaped<Complex>(std::vector<Complex>&&, std::span<const std::size_t>);
template Ref shaped<std::int64_t>(std::vector<std::int64_t>&&, std::span<const std::size_t>);

template <class T>
std::vector<T> tangent(Ref& array, std::span<const std::size_t> expected, std::span<const std::size_t> target) {
  // finite_tangent checks the tangent against `expected`; the broadcast to `target` is checked
  // separately below.
  const convert::View<T> v = convert::finite_tangent<T>(array, expected);
  if (!broadcasts_to(expected, target) || !nonzero_product_fits(target)) {
    value_error("tangent shape must broadcast to output");
  }
  std::uint64_t count = 1;
  for (std::size_t e : target) count *= e;
  std::vector<T> out;
  out.reserve(count);
  // A target with a zero-length axis gives an empty result.
  if (count == 0) return out;
  // Source strides per target axis: 0 on the leading axes the tangent lacks
  // and on its length-1 axes.
  const std::size_t m = target.size(), k = expected.size();
  std::vector<std::ptrdiff_t> stride(m, 0);
  // Tangent axes are aligned to the right of the target. Expected (3, 1) with target (2, 3, 4)
  // gives strides [0, s0, 0], so values repeat along the broadcast axes.
  for (std::size_t i = 0; i < k; ++i) stride[m - k + i] = expected[i] == 1 ? 0 : v.strides[i];
  std::vector<std::size_t> index(m, 0);
  const T* p = v.data;
  // An odometer walk with the last axis fastest: when an axis wraps, the pointer steps back
  // target[axis] strides and the next axis advances.
  for (std::uint64_t n = 0; n < count; ++n) {
    out.push_back(*p);
    for (std::size_t axis = m; axis-- > 0;) {
      p += stride[axis];
      if (++index[axis] < target[axis]) break;
      p -= static_cast<std::ptrdiff_t>(target[axis]) * stride[axis];
      index[axis] = 0;
    }
  }
  return out;
}

template std::vector<double> tangent<double>(Ref&, std::span<const std::size_t>, std::span<const std::size_t>);
template std::vector<Complex> tangent<Complex>(Ref&, std::span<const std::size_t>, std::span<const std::size_t>);

std::vector<std::vector<Complex>> tangents(PyObject* tuple, std::span<const Shape> inputs,
                                           std::span<const std::size_t> output) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  // One tangent is required per input shape.
  if (static_cast<std::size_t>(n) != inputs.size()) {
    const std::string text = "expected " + std::to_string(inputs.size()) + " argument tangents";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw PythonError{};
  }
  std::vector<std::vector<Complex>> out;
  out.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Ref array = convert::cotangent_array(PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i)));
    const auto size = shape_size(inputs[i]);
    // An input of size 1 keeps its own shape rather than being expanded to the output shape. A
    // shape whose size overflows does not count as single.
    const bool single = size && *size == 1;
    out.push_back(tangent<Complex>(array, inputs[i], single ? std::span<const std::size_t>(inputs[i]) : output));
  }
  return out;
}

std::vector<Complex> cotangent(Ref& array, std::span<const std::size_t> output) {
  return convert::finite_cotangent(array, output).to_vector();
}

template <class T>
std::vector<T> reduce_broadcast(std::vector<T>&& gradient, std::span<const std::size_t> output,
                                std::span<const std::size_t> input) {
  // When the gradient already has as many values as the input shape, as when the input equals the
  // output shape, it is returned unchanged.
  std::uint64_t p = 1;
  for (std::size_t e : input) p *= e;
  if (gradient.size() == p) return std::move(gradient);
  check_fits(gradient.size(), output);
  if (input.size() > output.size()) quorix_core::internal_error("input shape has more axes than the output");
  std::vector<T> current = std::move(gradient);
  std::vector<std::size_t> shape(output.begin(), output.end());
  const std::size_t d = output.size() - input.size();
  // Axes are walked from the last, so erasing one leaves the earlier indices valid. Output (2, 3,
  // 4) and input (3, 1) give d = 1. Axis 2 is summed because input[1] = 1, leaving (2, 3). Axis 1
  // stays, and axis 0 is summed as a leading axis, leaving (3), which matches p = 3.
  for (std::size_t j = output.size(); j-- > 0;) {
    if (j < d || input[j - d] == 1) current = sum_axis(current, shape, j);
  }
  // The reduced count must equal the input's size exactly.
  if (current.size() != p) convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
  return current;
}

template std::vector<double> reduce_broadcast<double>(std::vector<double>&&, std::span<const std::size_t>,
                                                      std::span<const std::size_t>);
template std::vector<Complex> reduce_broadcast<Complex>(std::vector<Complex>&&, std::span<const std::size_t>,
                                                        std::span<const std::size_t>);

Ref Gradients::reduce(const BroadcastShapes& shapes) && {
  // Each input needs exactly one gradient; a mismatch is an internal error.
  if (values.size() != shapes.inputs.size()) quorix_core::internal_error("one gradient per input expected");
  std::vector<Ref> arrays;
  arrays.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<Complex> reduced = reduce_broadcast(std::move(values[i]), shapes.output, shapes.inputs[i]);
    arrays.push_back(shaped(std::move(reduced), shapes.inputs[i]));
  }
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(arrays.size())));
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // PyTuple_SET_ITEM takes the reference, so each Ref gives up its own.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), arrays[i].release());
  }
  return tuple;
}

}  // namespace quorix_py::broadcast
