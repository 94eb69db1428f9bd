// NumPy arrays in and out: typed array arguments, element views, owned and
// lent dense matrices, row lists, results handed to NumPy, and the tangent
// and cotangent arguments with their shape and finiteness checks.
//
// Views count strides in elements. An array whose byte strides are not a
// multiple of its item size, or whose data is misaligned, is first copied by
// NumPy into aligned contiguous memory: native code never reads elements
// across item boundaries or from misaligned addresses.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Dense>

#include "core/numerics/memory.hpp"
#include "core/numerics/parallel/ordered.hpp"
#include "core/threads/threads.hpp"
#include "platform/memory/huge_pages.hpp"
#include "platform/pool/pool.hpp"
#include "py/numpy.hpp"
#include "py/object.hpp"

namespace quorix_py::convert {

using Complex = std::complex<double>;
using Shape = std::vector<std::size_t>;
using Matrix = Eigen::MatrixXcd;     // dense, column-major: (i, j) at i + j * rows
using RealMatrix = Eigen::MatrixXd;  // dense, column-major

template <class T>
struct Dtype;
template <>
struct Dtype<double> {
  static constexpr int typenum = NPY_FLOAT64;
  static constexpr const char* name = "float64";
};
template <>
struct Dtype<Complex> {
  static constexpr int typenum = NPY_COMPLEX128;
  static constexpr const char* name = "complex128";
};
template <>
struct Dtype<std::int64_t> {
  static constexpr int typenum = NPY_INT64;
  static constexpr const char* name = "int64";
};
template <>
struct Dtype<std::uint8_t> {
  static constexpr int typenum = NPY_UINT8;
  static constexpr const char* name = "uint8";
};

inline bool is_finite(double x) noexcept { return std::abs(x) <= 1.7976931348623157e308; }
inline bool is_finite(const Complex& z) noexcept { return is_finite(z.real()) && is_finite(z.imag()); }

// A NumPy array of element type T (and, where the argument fixes it, of a
// fixed dimension), held by reference for the whole call.
bool has_dtype(PyObject* obj, int typenum);
// Accepts an ndarray (or subclass) whose dtype is equivalent to `typenum`
// and whose dimension is `ndim` (any when negative); TypeError otherwise.
Ref typed_array(PyObject* obj, int typenum, int ndim);
template <class T>
Ref typed_array(PyObject* obj, int ndim) {
  return typed_array(obj, Dtype<T>::typenum, ndim);
}

// An empty vector with room for n elements: MemoryError "cannot allocate N
// bytes" (the core's OutOfMemory text) when the room cannot be had.
[[noreturn]] void raise_out_of_memory(std::uint64_t count, std::uint64_t element_size);
template <class T>
std::vector<T> reserved(std::uint64_t n) {
  std::vector<T> out;
  if (!quorix_core::numerics::memory::reserve(out, n).ok()) raise_out_of_memory(n, sizeof(T));
  return out;
}
// The result of a NumPy call that allocates count elements of `item` bytes
// (a new reference, or null on failure): a MemoryError of NumPy's (its own
// text, or none) becomes the core's "cannot allocate N bytes".
Ref allocated(PyObject* array, std::uint64_t count, std::uint64_t item);
// A rows x cols matrix, uninitialised: the same MemoryError when it cannot
// be allocated.
Matrix allocate_matrix(std::size_t rows, std::size_t cols);

[[noreturn]] void raise_rows_error(const char* name, std::size_t width);

// Scans and copies of this many elements (1 MiB of complex data) and more run
// on the worker pool; below that a fork-join costs more than it saves. Pieces
// hold at least kMinPiece elements.
inline constexpr std::uint64_t kParallelElements = 65536;
inline constexpr std::uint64_t kMinPiece = 8192;

// Whether work over `elements` goes to the pool: kParallelElements or more,
// and a thread budget of two threads or more.
inline bool parallel_work(std::uint64_t elements) {
  return elements >= kParallelElements && quorix_core::threads::current_num_threads() >= 2;
}

// body(lo, hi) for consecutive pieces covering [0, count), each of at least
// min_piece indices: in parallel on the program's worker pool (the calling
// thread, which may hold the interpreter lock, takes part and waits) when
// parallel_work(elements); else once, for the whole range, on the calling
// thread. Pieces must write disjoint memory, so that the outcome does not
// depend on the schedule; the first exception of a piece is rethrown.
template <class Body>
void split(std::uint64_t count, std::uint64_t min_piece, std::uint64_t elements, Body&& body) {
  if (count == 0) return;
  if (!parallel_work(elements)) {
    body(std::uint64_t{0}, count);
    return;
  }
  quorix_core::threads::install([&] {
    quorix_platform::pool::for_range(quorix_platform::pool::Executor::current(), count, min_piece, body);
  });
}

// Faults in the pages of fresh (unused) memory [p, p + bytes) from the pool's
// pieces when the work is large (parallel::detail::touch_pages); on one
// thread the fill that follows takes the faults anyway.
inline void touch_pages(void* p, std::uint64_t bytes) {
  if (!parallel_work(bytes / 16)) return;
  quorix_core::threads::install([&] {
    quorix_core::numerics::parallel::detail::touch_pages(quorix_platform::pool::Executor::current(), p, bytes);
  });
}

// Destroys the items of `items` and empties it; with many items (`weight`
// elements of work each, as for split) in pieces on the worker pool. Items
// own memory of their own (small heap blocks): releasing them is the work.
template <class T>
void release(std::vector<T>& items, std::uint64_t weight) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<T>);  // a released slot holds an empty item
  try {
    if (parallel_work(items.size() * weight)) {
      split(items.size(), 64, items.size() * weight, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t k = lo; k < hi; ++k) {
          std::destroy_at(&items[k]);
          std::construct_at(&items[k]);
        }
      });
    }
  } catch (...) {  // the pool could not run the pieces: the clear below releases what is left
  }
  items.clear();
}

// A strided view of an array's elements: pointer to element [0, ..., 0],
// extents, signed strides in elements.
template <class T>
struct View {
  const T* data = nullptr;
  Shape shape;
  std::vector<std::ptrdiff_t> strides;

  std::size_t ndim() const noexcept { return shape.size(); }
  std::size_t size() const noexcept {
    std::size_t n = 1;
    for (std::size_t e : shape) n *= e;
    return n;
  }
  const T& operator()(std::size_t i) const noexcept { return data[static_cast<std::ptrdiff_t>(i) * strides[0]]; }
  const T& operator()(std::size_t i, std::size_t j) const noexcept {
    return data[static_cast<std::ptrdiff_t>(i) * strides[0] + static_cast<std::ptrdiff_t>(j) * strides[1]];
  }
  // Calls f(element) in row-major order of the logical indices.
  template <class F>
  void for_each(F&& f) const {
    for_each_in(0, size(), f);
  }
  // The same for the elements at the row-major positions [lo, hi).
  template <class F>
  void for_each_in(std::size_t lo, std::size_t hi, F&& f) const {
    if (lo >= hi) return;
    if (shape.empty()) {
      f(*data);
      return;
    }
    // p points at the start of the current run along the last axis.
    const std::size_t last = shape.size() - 1;
    std::vector<std::size_t> index(shape.size(), 0);
    const T* p = data;
    for (std::size_t k = shape.size(), rest = lo; k-- > 0;) {
      index[k] = rest % shape[k];
      rest /= shape[k];
      if (k != last) p += static_cast<std::ptrdiff_t>(index[k]) * strides[k];
    }
    for (std::size_t done = lo, i0 = index[last];;) {
      const std::size_t i1 = std::min(shape[last], i0 + (hi - done));
      for (std::size_t i = i0; i < i1; ++i) f(p[static_cast<std::ptrdiff_t>(i) * strides[last]]);
      done += i1 - i0;
      i0 = 0;
      if (done == hi) return;
      // carry into the outer axes
      std::size_t axis = last;
      while (axis > 0) {
        --axis;
        p += strides[axis];
        if (++index[axis] < shape[axis]) break;
        p -= static_cast<std::ptrdiff_t>(shape[axis]) * strides[axis];
        index[axis] = 0;
      }
    }
  }
  // The elements as a scan of values wants them: every axis of stride 0 (a
  // broadcast axis) cut to one element, so that no address is read twice,
  // and the axes ordered by decreasing stride, so that memory is walked in
  // its own order. The element order is not the logical one.
  View distinct() const {
    View out = *this;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (shape[k] > 1 && strides[k] == 0) out.shape[k] = 1;
    }
    for (std::size_t k = 1; k < out.shape.size(); ++k) {  // insertion sort: a handful of axes
      for (std::size_t j = k; j > 0 && std::abs(out.strides[j - 1]) < std::abs(out.strides[j]); --j) {
        std::swap(out.shape[j - 1], out.shape[j]);
        std::swap(out.strides[j - 1], out.strides[j]);
      }
    }
    return out;
  }
  // Large scans run in pieces on the worker pool; the answer is the same.
  bool all_finite() const {
    const View d = distinct();
    std::atomic<bool> ok{true};
    split(d.size(), kMinPiece, d.size(), [&](std::uint64_t lo, std::uint64_t hi) {
      if (!ok.load(std::memory_order_relaxed)) return;
      bool piece = true;
      d.for_each_in(lo, hi, [&](const T& x) { piece = piece && is_finite(x); });
      if (!piece) ok.store(false, std::memory_order_relaxed);
    });
    return ok.load();
  }
  // A copy in row-major order; MemoryError "cannot allocate N bytes" when
  // its storage cannot be had.
  // Large copies: the fresh storage's pages are faulted in by the pool's
  // pieces, zeroed here (resident memory, at memory speed), then filled in
  // pieces.
  std::vector<T> to_vector() const {
    const std::size_t n = size();
    std::vector<T> out = reserved<T>(n);
    if (!parallel_work(n)) {
      if (c_contiguous()) {
        out.assign(data, data + n);
      } else {
        for_each([&](const T& x) { out.push_back(x); });
      }
      return out;
    }
    touch_pages(out.data(), n * sizeof(T));
    out.resize(n);
    T* const to = out.data();
    const bool contiguous = c_contiguous();
    split(n, kMinPiece, n, [&](std::uint64_t lo, std::uint64_t hi) {
      if (contiguous) {
        std::copy(data + lo, data + hi, to + lo);
        return;
      }
      std::uint64_t k = lo;
      for_each_in(lo, hi, [&](const T& x) { to[k++] = x; });
    });
    return out;
  }
  // Row-major without gaps (axes of extent 1 aside).
  bool c_contiguous() const noexcept {
    std::ptrdiff_t step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
      if (shape[k] > 1 && strides[k] != step) return false;
      step *= static_cast<std::ptrdiff_t>(shape[k]);
    }
    return true;
  }
};

// The element view of an array of element type T. Replaces `array` by an
// aligned copy when its strides or alignment do not allow element access.
template <class T>
View<T> view(Ref& array);

// The same view of an array of dimension N (checked by the caller) with its
// extents and strides in place: no allocation, for calls where that counts.
template <class T, std::size_t N>
struct FixedView {
  const T* data = nullptr;
  std::array<std::size_t, N> shape{};
  std::array<std::ptrdiff_t, N> strides{};

  const T& operator()(std::size_t i, std::size_t j) const noexcept {
    return data[static_cast<std::ptrdiff_t>(i) * strides[0] + static_cast<std::ptrdiff_t>(j) * strides[1]];
  }
};
template <class T, std::size_t N>
FixedView<T, N> fixed_view(Ref& array);

// Dense matrices from 2-D views, and the copies that take them there.
Matrix matrix_from_view(const View<Complex>& view);
// A named 2-D complex128 matrix argument checked finite (ValueError "<name>
// must be finite"), read in place, before anything is copied.
void check_finite(const View<Complex>& view, const char* name);
// A named 2-D complex128 matrix argument, checked finite, then copied.
// Consumes the array reference.
Matrix from_array(Ref array, const char* name);

// A complex matrix that the core reads in place when the NumPy memory is
// column- or row-contiguous, or a column-major copy otherwise.
class LentMatrix {
 public:
  enum class Kind { Owned, ColumnMajor, RowMajor };
  explicit LentMatrix(const View<Complex>& view);
  explicit LentMatrix(const FixedView<Complex, 2>& view);
  Kind kind() const noexcept { return kind_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  // The core's matrix view: pointer, rows, cols, row stride, column stride.
  struct MatrixView {
    const Complex* data;
    std::size_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
    const Complex& operator()(std::size_t i, std::size_t j) const noexcept {
      return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
  };
  MatrixView view() const noexcept;

 private:
  Kind kind_;
  Matrix owned_;
  const Complex* span_ = nullptr;
  std::size_t rows_, cols_;
};

// Point and vector lists of shape (N, W): ValueError "<name> must have shape (N, W)".
template <class T, std::size_t W>
std::vector<std::array<T, W>> rows(const View<T>& view, const char* name);
// The shape check of `rows` alone.
template <std::size_t W, class T>
void check_rows(const View<T>& view, const char* name) {
  if (view.ndim() != 2 || view.shape[1] != W) raise_rows_error(name, W);
}

// Results to NumPy. `owned_matrix` adopts the matrix's storage (Fortran
// order); `matrix` copies into a new C-ordered array (MemoryError with the
// core's OutOfMemory text when it cannot be allocated).
Ref owned_matrix(Matrix&& m);
// A square or rectangular result buffer adopted without copying, read in C
// order when `row_major`, else in Fortran order.
Ref zeroed_matrix(quorix_core::numerics::memory::ZeroedMatrix&& m, bool row_major);
Ref owned_matrix(RealMatrix&& m);
// An array of the given dimensions and byte strides over the matrix's own
// storage (no copy); the strides must address only that storage.
Ref owned_array(Matrix&& m, std::span<const npy_intp> dims, std::span<const npy_intp> strides);
Ref matrix(const Matrix& m);
// Adopts the matrix's storage as an array of the given shape and element
// strides (no copy); the layout error when the shape's element count differs
// from the matrix's.
Ref owned_strided(Matrix&& m, std::span<const npy_intp> dims, std::span<const npy_intp> element_strides);
// A new C-ordered float64 array of shape (rows.size(), W).
template <std::size_t W>
Ref real_rows(const std::vector<std::array<double, W>>& rows);

// Shape errors of array reshaping, kinds 1 to 6:
// ValueError "ShapeError/<name>: <description>".
enum class LayoutError { IncompatibleShape = 1, IncompatibleLayout, RangeLimited, OutOfBounds, Unsupported, Overflow };
[[noreturn]] void raise_layout_error(LayoutError kind);

// ---- tangents and cotangents -------------------------------------------------

// Complex values: a complex128 array as given, anything else through
// numpy.asarray(obj, complex128).
Ref cotangent_array(PyObject* obj);
// Tangents of real inputs: float64 as given; anything else as a complex
// array whose imaginary parts are all zero ("tangent of a real input must be
// real"), then its real part.
Ref real_tangent_array(PyObject* obj);
// Cotangents of real outputs: float64 as given, complex128 by its real part,
// anything else through numpy.real then numpy.asarray(.., float64).
Ref real_cotangent_array(PyObject* obj);
// A str is a sequence of characters, never a list of values: every sequence
// parameter refuses one with TypeError "Can't extract `str` to `Vec`".
[[noreturn]] void refuse_str();
// A list of complex tangents (a str is refused).
std::vector<Ref> cotangent_list(PyObject* obj);

// Exact shape and finiteness: ValueError "tangent must be finite with shape [..]".
template <class T>
View<T> finite_tangent(Ref& array, std::span<const std::size_t> shape);
// n values; for n = 1 a 0-D array is accepted too.
template <class T>
std::vector<T> vector_tangent(Ref& array, std::size_t n);

// Exact shape (and finiteness): ValueError "cotangent must be finite with shape (..)".
View<Complex> cotangent_view(Ref& array, std::span<const std::size_t> shape);
View<Complex> finite_cotangent(Ref& array, std::span<const std::size_t> shape);
Matrix matrix_cotangent(Ref& array, std::size_t rows, std::size_t cols);
// A cotangent of the given shape read in row-major order as a rows x cols matrix.
Matrix merged_cotangent(Ref& array, std::span<const std::size_t> shape, std::size_t rows, std::size_t cols);
std::vector<Complex> vector_cotangent(Ref& array, std::size_t n);

}  // namespace quorix_py::convert
