// The record shape shared by the special-function records: argument
// conversions, the context object (residual, output shape, one argument shape
// per differentiable input) and the bodies of its `pushforward` and
// `pullback` methods.
//
// A record function takes flat 1-D inputs that the Python package has already
// broadcast (each of length 1 or the common length n), the output shape and
// the shapes the differentiable inputs had before broadcasting. It checks the
// shapes and the core's length rule from the array headers, copies the
// inputs, evaluates through the core's array family with the interpreter lock
// released and reshapes the values. A context function
// rebuilds the same context without evaluating. Element values and labels are
// checked by the core during evaluation, not here.
//
// A residual plugs in through a traits type:
//   using Residual;                    the core residual
//   static constexpr std::size_t kInputs;   differentiable inputs
//   static constexpr const char* kName;     class name, for messages
//   static Result<std::vector<Complex>> pushforward(const Residual&, const std::vector<std::vector<Complex>>&);
//   static Result<std::array<std::vector<Complex>, kInputs>> pullback(const Residual&, std::span<const Complex>);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/result.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/context.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/holder.hpp"
#include "py/registry.hpp"

namespace quorix_py::records {

using convert::Complex;
using convert::Shape;

// ---- argument conversions ----------------------------------------------------
// Each raises the binding layer's error (TypeError for a wrong type,
// OverflowError for an integer out of range, ValueError for a sequence of the
// wrong length); callers wrap them in bind::argument to name the parameter.

// A copy of a 1-D NumPy array of exactly the element type (no conversion).
std::vector<double> float_array(PyObject* obj);
std::vector<Complex> complex_array(PyObject* obj);
std::vector<std::int32_t> int32_array(PyObject* obj);

// The length of a 1-D array that has passed the typed checks above.
std::size_t length_of(const Ref& array);

// The broadcast rule of the array cores, from the lengths alone: each length
// is 1 or the common length (0 when any is empty, else the largest), and
// `valid` holds for the scalars that the core tests together with them; else
// ValueError with the core's `message`. The cores run this test before any
// other that can fail, so a face runs it before it copies its inputs.
void check_lengths(std::span<const std::size_t> lengths, const char* message, bool valid = true);
inline void check_lengths(std::initializer_list<std::size_t> lengths, const char* message, bool valid = true) {
  check_lengths(std::span<const std::size_t>(lengths.begin(), lengths.size()), message, valid);
}

// A sequence (list, tuple; not a str) of non-negative integers.
Shape shape(PyObject* obj);
// A sequence of exactly `count` shapes.
std::vector<Shape> shapes(PyObject* obj, std::size_t count);

// Python float protocol (complex numbers refused, NumPy's too); complex protocol
// (complex, float, int, __complex__, __float__, __index__); integers through
// __index__ (a float is refused).
double real_number(PyObject* obj);
Complex complex_number(PyObject* obj);
std::int32_t int32(PyObject* obj);
// 64-bit integers through __index__, with CPython's own range errors.
std::int64_t int64(PyObject* obj);
std::uint8_t uint8(PyObject* obj);
std::uint32_t uint32(PyObject* obj);
std::uint64_t uint64(PyObject* obj);
// True or False (Python or NumPy booleans only).
bool flag(PyObject* obj);
std::string_view text(PyObject* obj);

// The items of a sequence (not a str) as a tuple that the conversions below
// walk: converting an item may run Python code that changes a list argument,
// and a tuple snapshot keeps every item alive and in place meanwhile.
Ref items_of(PyObject* obj);

// The items of a sequence (not a str), taken one at a time. A NumPy array is
// indexed in place: its snapshot would first make an object of every row, which
// for a huge array passed by mistake costs its whole size before any check.
// Other sequences are read from the snapshot of items_of.
class Items {
 public:
  explicit Items(PyObject* obj);
  Py_ssize_t size() const { return size_; }
  Ref at(Py_ssize_t i) const;

 private:
  Ref source_;
  bool in_place_ = false;
  Py_ssize_t size_ = 0;
};

// A sequence of exactly `count` items, each converted by `item`.
template <std::size_t N, class F>
auto fixed(PyObject* obj, F&& item) {
  using T = decltype(item(obj));
  std::array<T, N> out{};
  const Items seq(obj);
  if (seq.size() != static_cast<Py_ssize_t>(N)) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", N, seq.size());
    throw PythonError{};
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = item(seq.at(static_cast<Py_ssize_t>(i)).get());
  return out;
}

// Items of a sequence (not a str), each converted by `item`.
template <class F>
auto sequence(PyObject* obj, F&& item) {
  using T = decltype(item(obj));
  const Items seq(obj);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(seq.size()));
  for (Py_ssize_t i = 0; i < seq.size(); ++i) out.push_back(item(seq.at(i).get()));
  return out;
}

// A bytes or bytearray object, or a sequence (not a str) of integers 0 to 255.
std::vector<std::uint8_t> byte_values(PyObject* obj);

// A zero-dimensional complex128 array.
Ref scalar_array(Complex value);
// A new 1-D array owning `values` (float64 or complex128).
template <class T>
Ref vector_array(std::vector<T>&& values) {
  const std::size_t shape[1] = {values.size()};
  return broadcast::shaped(std::move(values), shape);
}
// (first, second) as a new tuple.
Ref pair(Ref first, Ref second);

// ---- contexts ----------------------------------------------------------------

// The value of a core result, or its error raised as the Python exception.
template <class R>
R unwrap(quorix_core::Result<R>&& r) {
  if (!r.ok()) context::raise(std::move(r).error());
  return std::move(r).value();
}

// The body of a static `_state_spec(<sizes>)`: the sizes as non-negative
// ints named by `params`, mapped by `size` to the state length (a Result).
template <std::size_t N, class Size>
PyObject* state_spec(const bind::Signature& sig, const bind::Param (&params)[N], Size&& size, PyObject* const* args,
                     Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto objs = bind::fastcall<N>(sig, args, nargsf, kwnames);
    std::array<std::uint64_t, N> dims{};
    for (std::size_t i = 0; i < N; ++i) dims[i] = bind::argument(params[i].name, [&] { return uint64(objs[i]); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(unwrap(size(dims)));
  });
}

// Traits of a residual with one differentiable input whose pushforward and
// pullback take and give one array; a derived struct adds kName.
template <class R>
struct OneInputTraits {
  using Residual = R;
  static constexpr std::size_t kInputs = 1;
  static quorix_core::Result<std::vector<Complex>> pushforward(const Residual& r,
                                                               const std::vector<std::vector<Complex>>& t) {
    return r.pushforward(t[0]);
  }
  static quorix_core::Result<std::array<std::vector<Complex>, 1>> pullback(const Residual& r,
                                                                          std::span<const Complex> c) {
    QX_TRY_ASSIGN(std::vector<Complex> g, r.pullback(c));
    return std::array<std::vector<Complex>, 1>{std::move(g)};
  }
};

template <class Traits>
struct Recorded {
  typename Traits::Residual residual;
  Shape shape;
  std::array<Shape, Traits::kInputs> argument_shapes;
};

template <class Traits>
using ContextObject = holder::Object<Recorded<Traits>>;

// Argument shapes from the converted list (its length already checked).
template <std::size_t N>
std::array<Shape, N> take_shapes(std::vector<Shape>&& list) {
  std::array<Shape, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = std::move(list[i]);
  return out;
}

// A new context instance of `cls` (created on first use).
template <class Traits>
Ref wrap(const registry::ClassSpec& cls, typename Traits::Residual&& residual, Shape&& shape,
         std::array<Shape, Traits::kInputs>&& argument_shapes) {
  PyObject* type = registry::type_object(cls);
  return ContextObject<Traits>::wrap(
      type, Recorded<Traits>{std::move(residual), std::move(shape), std::move(argument_shapes)});
}

// `pushforward(*tangents)`: one tangent per differentiable input, each of its
// argument shape; returns the tangent of the values, of the output shape.
template <class Traits>
PyObject* pushforward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
      PyErr_Format(PyExc_TypeError, "%s.pushforward() takes no keyword arguments", Traits::kName);
      throw PythonError{};
    }
    quorix_core::fpenv::Restore guard;
    const Recorded<Traits>& ctx = ContextObject<Traits>::get(self);
    const std::vector<std::vector<Complex>> flat = broadcast::tangents(args, ctx.argument_shapes, ctx.shape);
    std::vector<Complex> out = context::detached([&] { return Traits::pushforward(ctx.residual, flat); });
    return broadcast::shaped(std::move(out), ctx.shape).release();
  });
}

// `pullback(cotangent)`: the cotangent of the values, of the output shape;
// returns the cotangent of the one differentiable input as an array, or of
// several as a tuple, each summed down to its argument shape.
template <class Traits>
PyObject* pullback(const bind::Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(signature, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Recorded<Traits>& ctx = ContextObject<Traits>::get(self);
    const std::vector<Complex> flat = broadcast::cotangent(cotangent, ctx.shape);
    cotangent = Ref();
    auto gradients = context::detached([&] { return Traits::pullback(ctx.residual, flat); });
    if constexpr (Traits::kInputs == 1) {
      std::vector<Complex> reduced =
          broadcast::reduce_broadcast(std::move(gradients[0]), ctx.shape, ctx.argument_shapes[0]);
      return broadcast::shaped(std::move(reduced), ctx.argument_shapes[0]).release();
    } else {
      broadcast::Gradients g;
      g.values.reserve(Traits::kInputs);
      for (auto& v : gradients) g.values.push_back(std::move(v));
      const broadcast::BroadcastShapes shapes{ctx.shape, {ctx.argument_shapes.begin(), ctx.argument_shapes.end()}};
      return std::move(g).reduce(shapes).release();
    }
  });
}

inline constexpr const char* kPushforwardDoc = "pushforward($self, *tangents)\n--\n\n";
inline constexpr const char* kPullbackDoc = "pullback($self, cotangent)\n--\n\n";
inline constexpr bind::Param kCotangentParams[] = {{"cotangent"}};

}  // namespace quorix_py::records

// The method table and type description of a context class `Name` over the
// traits type `Traits`, with its ClassSpec `k<Name>Class` and its type cell.
#define QX_RECORD_CONTEXT_CLASS(Name, Traits)                                                                 \
  namespace {                                                                                                 \
  PyObject* Name##_type = nullptr;                                                                            \
  constexpr ::quorix_py::bind::Signature k##Name##Pullback{#Name ".pullback()",                               \
                                                           ::quorix_py::records::kCotangentParams};          \
  PyObject* Name##_pushforward(PyObject* self, PyObject* args, PyObject* kwargs) {                            \
    return ::quorix_py::records::pushforward<Traits>(self, args, kwargs);                                     \
  }                                                                                                           \
  PyObject* Name##_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {    \
    return ::quorix_py::records::pullback<Traits>(k##Name##Pullback, self, args, nargsf, kwnames);            \
  }                                                                                                           \
  PyMethodDef k##Name##Methods[] = {                                                                          \
      {"pushforward", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&Name##_pushforward)),            \
       METH_VARARGS | METH_KEYWORDS, ::quorix_py::records::kPushforwardDoc},                                  \
      {"pullback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&Name##_pullback)),                  \
       METH_FASTCALL | METH_KEYWORDS, ::quorix_py::records::kPullbackDoc},                                    \
      {nullptr, nullptr, 0, nullptr},                                                                         \
  };                                                                                                          \
  PyType_Slot k##Name##Slots[] = {                                                                            \
      {Py_tp_dealloc, reinterpret_cast<void*>(&::quorix_py::records::ContextObject<Traits>::dealloc)},        \
      {Py_tp_methods, k##Name##Methods},                                                                      \
      {0, nullptr},                                                                                           \
  };                                                                                                          \
  PyType_Spec k##Name##Spec = {"quorixfast._native." #Name, sizeof(::quorix_py::records::ContextObject<Traits>), \
                               0, ::quorix_py::registry::kContextFlags, k##Name##Slots};                     \
  }                                                                                                           \
  const ::quorix_py::registry::ClassSpec k##Name##Class{#Name, &k##Name##Spec, &Name##_type};
