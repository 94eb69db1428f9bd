// Coordinate transforms of points and of vector components in record /
// context form. Points are real; vector components complex. The records run
// their own serial loop over copied inputs with the interpreter lock
// released; the derivatives are the core's Jacobian operations.
#include "py/coordinates.hpp"

#include <algorithm>

#include "core/fpenv/restore.hpp"
#include "core/special/coordinate_transforms.hpp"
#include "py/args.hpp"
#include "py/records.hpp"

namespace quorix_py::coordinates {

namespace {

namespace core = quorix_core::special::coordinates;
using core::CoordinateTransform;
using quorix_core::Error;
using quorix_core::Result;
using records::Complex;
using records::Shape;

// Sets a pending ValueError with the given text and throws PythonError, so nothing after the call
// runs; every caller passes a string literal.
[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// Raised when a shape is empty or its last extent differs from the transform's component count n,
// e.g. points of shape (5, 2) for a transform of 3 components.
constexpr const char* kLastAxis = "last axis must match coordinate dimension";

// A parsed transform name: the transform and its component count n, which sets the last axis of
// every point and vector array.
struct Parsed {
  CoordinateTransform kind;
  std::size_t n;
};

// The name goes through args::transform, whose integer result is cast to the transform enum; n is
// taken from core::components of that transform.
Parsed parse_kind(std::string_view name) {
  const auto kind = static_cast<CoordinateTransform>(args::transform(name));
  return {kind, static_cast<std::size_t>(core::components(kind))};
}

// Entries [offset, offset + n) of a flat list, zero-padded to three.
template <class T>
std::array<T, 3> padded(const std::vector<T>& flat, std::size_t offset, std::size_t n) {
  // Value-initialised, so entries past n stay zero. Requires offset + n <= flat.size(); e.g. n =
  // 2, offset = 4 gives {flat[4], flat[5], 0}.
  std::array<T, 3> out{};
  std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  return out;
}

// Appends only the first n entries, dropping the zero padding that padded added, so the output
// keeps n values per point or vector.
template <class T>
void append(std::vector<T>& out, const std::array<T, 3>& value, std::size_t n) {
  out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
}

// A real cotangent of exactly `shape` with finite entries, in row-major order.
std::vector<double> real_cotangent(Ref& array, std::span<const std::size_t> shape) {
  // The view may replace `array` by an aligned copy. std::equal over both ranges also compares
  // lengths, so a cotangent of shape (6,) is refused for points of shape (2, 3), as is one with
  // any non-finite entry.
  const convert::View<double> v = convert::view<double>(array);
  if (!std::equal(v.shape.begin(), v.shape.end(), shape.begin(), shape.end()) || !v.all_finite()) {
    context::raise_cotangent_error(shape);
  }
  return v.to_vector();
}

// ---- points ------------------------------------------------------------------

struct PointContext {
  // Copied from the input in row-major order, so the context does not depend on the caller's array
  // after construction.
  std::vector<double> points;  // row-major, n per point
  Shape shape;                 // the input array's shape; last entry n
  CoordinateTransform kind;

  // Recomputed from kind rather than stored, so it always agrees with the transform.
  std::size_t n() const { return static_cast<std::size_t>(core::components(kind)); }
};
using PointObject = holder::Object<PointContext>;

// The name is parsed before the array is read, so an unknown kind is reported first. A 0-D array
// has an empty shape and is refused with the last-axis error; a shape such as (0, 3) passes and
// gives an empty point list.
PointContext point_context(PyObject* points_obj, std::string_view name) {
  const Parsed parsed = parse_kind(name);
  Ref array = Ref::borrow(points_obj);
  const convert::View<double> v = convert::view<double>(array);
  if (v.shape.empty() || v.shape.back() != parsed.n) value_error(kLastAxis);
  return {v.to_vector(), v.shape, parsed.kind};
}

// Applies `step(point, slot values) -> Result<Point>` to every point in order.
template <class F>
Result<std::vector<double>> map_points(const PointContext& ctx, const std::vector<double>* per_point, F&& step) {
  // One call of step per point, walking offsets 0, n, 2n, ...; for points of shape (2, 3) that is
  // offsets 0 and 3. Without per_point every step gets a zero second point.
  const std::size_t n = ctx.n();
  std::vector<double> out;
  // Each point yields exactly n values, so the output is as long as the input.
  out.reserve(ctx.points.size());
  for (std::size_t offset = 0; offset < ctx.points.size(); offset += n) {
    const core::Point p = padded(ctx.points, offset, n);
    // per_point must be a flat list of the same length as ctx.points; callers bring it to
    // ctx.shape first.
    const core::Point w = per_point != nullptr ? padded(*per_point, offset, n) : core::Point{};
    // A failing step ends the map, and its error becomes the result; later points are not visited.
    QX_TRY_ASSIGN(const core::Point r, step(p, w));
    append(out, r, n);
  }
  return out;
}

// Its address is stored in kPointClass below.
PyObject* point_type = nullptr;

// Both point entry points take the same two parameters, in this order.
constexpr bind::Param kPointParams[] = {{"points"}, {"kind"}};
constexpr bind::Signature kRecordSig{"coordinates_record()", kPointParams};
constexpr bind::Signature kContextSig{"coordinates_context()", kPointParams};

// The typed_array result is discarded: it serves only to check that `points` is a float64 ndarray
// of any dimension, reporting under the parameter's name; the raw object is returned and read
// again in point_context.
std::pair<PyObject*, std::string_view> point_arguments(const bind::Signature& sig, PyObject* const* args,
                                                       Py_ssize_t nargsf, PyObject* kwnames) {
  auto [points, kind] = bind::fastcall<2>(sig, args, nargsf, kwnames);
  bind::argument("points", [&] { return convert::typed_array<double>(points, -1); });
  const std::string_view name = bind::argument("kind", [&] { return records::text(kind); });
  return {points, name};
}

constexpr bind::Param kPointTangentParams[] = {{"points_tangent"}};
constexpr bind::Signature kPointPushforwardSig{"CoordinatesContext.pushforward()", kPointTangentParams};
constexpr bind::Signature kPointPullbackSig{"CoordinatesContext.pullback()", records::kCotangentParams};

// The tangent is taken as float64; a complex tangent is accepted only when its imaginary parts are
// all zero. Broadcasting from ctx.shape to ctx.shape means it must have the points' own shape.
PyObject* point_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [tangent_obj] = bind::fastcall<1>(kPointPushforwardSig, args, nargsf, kwnames);
    Ref tangent = bind::argument("points_tangent", [&] { return convert::real_tangent_array(tangent_obj); });
    quorix_core::fpenv::Restore guard;
    const PointContext& ctx = PointObject::get(self);
    const std::vector<double> flat = broadcast::tangent<double>(tangent, ctx.shape, ctx.shape);
    // The array reference is dropped here, while the interpreter lock is held, rather than inside
    // the detached loop that runs with it released.
    tangent = Ref();
    std::vector<double> out = context::detached([&] {
      return map_points(ctx, &flat, [&](const core::Point& p, const core::Point& dp) {
        return core::point_pushforward(p, ctx.kind, dp);
      });
    });
    // The flat result has one value per input coordinate and is given the points' shape again.
    return broadcast::shaped(std::move(out), ctx.shape).release();
  });
}

// Mirrors point_pushforward, but the cotangent must match ctx.shape exactly and be finite
// (real_cotangent), with no broadcasting.
PyObject* point_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPointPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::real_cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const PointContext& ctx = PointObject::get(self);
    const std::vector<double> flat = real_cotangent(cotangent, ctx.shape);
    cotangent = Ref();
    std::vector<double> out = context::detached([&] {
      return map_points(ctx, &flat, [&](const core::Point& p, const core::Point& c) {
        return core::point_pullback(p, ctx.kind, c);
      });
    });
    return broadcast::shaped(std::move(out), ctx.shape).release();
  });
}

// The fastcall-with-keywords function has a different signature from PyCFunction; the cast goes
// through void*, and the METH_FASTCALL | METH_KEYWORDS flags tell the interpreter how to call it.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Ends with an all-null entry, which marks the end of a method table.
PyMethodDef kPointMethods[] = {
    {"pushforward", QX_FASTCALL(point_pushforward), "pushforward($self, points_tangent)\n--\n\n"},
    {"pullback", QX_FASTCALL(point_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kPointSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&PointObject::dealloc)},
    {Py_tp_methods, kPointMethods},
    {Py_tp_doc, const_cast<char*>("The context of `coordinates_record`: a copy of the points, whose shape the\n"
                                  "values and the gradients share.")},
    {0, nullptr},
};
// Basic size is the whole holder object; item size 0, as instances have no variable-length part.
PyType_Spec kPointSpec = {"quorixfast._native.CoordinatesContext", sizeof(PointObject), 0, registry::kContextFlags,
                          kPointSlots};
const registry::ClassSpec kPointClass{"CoordinatesContext", &kPointSpec, &point_type};

// Every point is validated before it is transformed; the first invalid point fails the whole call.
// ctx is moved into the context object only after the values are computed from it, so the order of
// these steps matters.
PyObject* coordinates_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [points, name] = point_arguments(kRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    PointContext ctx = point_context(points, name);
    std::vector<double> values = context::detached([&] {
      return map_points(ctx, nullptr, [&](const core::Point& p, const core::Point&) -> Result<core::Point> {
        QX_TRY(core::validate(p));
        return core::transform_point(ctx.kind, p);
      });
    });
    Ref array = broadcast::shaped(std::move(values), ctx.shape);
    Ref object = PointObject::wrap(registry::type_object(kPointClass), std::move(ctx));
    return records::pair(std::move(array), std::move(object)).release();
  });
}

// Builds the same context as coordinates_record without transforming or validating the points.
PyObject* coordinates_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [points, name] = point_arguments(kContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    return PointObject::wrap(registry::type_object(kPointClass), point_context(points, name)).release();
  });
}

// ---- vectors -----------------------------------------------------------------

struct VectorContext {
  // Either n entries, one vector shared by every output, or K = product of shape entries, one
  // vector per output.
  std::vector<Complex> vectors;  // n entries (one vector) or K
  std::vector<double> points;    // n entries (one point) or K
  Shape shape;                   // last entry n
  // The shapes of the vectors and points arguments before broadcasting, in that order; pullback
  // reduces its gradients to them.
  std::array<Shape, 2> argument_shapes;
  CoordinateTransform kind;

  std::size_t n() const { return static_cast<std::size_t>(core::components(kind)); }
  // Offset of output vector j's entries in a flat input (0 for a single vector).
  std::size_t offset(std::size_t flat_length, std::size_t j) const { return flat_length == n() ? 0 : j * n(); }
};
using VectorObject = holder::Object<VectorContext>;

constexpr bind::Param kVectorParams[] = {{"vectors"}, {"points"}, {"kind"}, {"shape"}, {"argument_shapes"}};
constexpr bind::Signature kVectorRecordSig{"vector_coordinates_record()", kVectorParams};
constexpr bind::Signature kVectorContextSig{"vector_coordinates_context()", kVectorParams};

// [0] and [1] of argument_shapes are read below, so the list must hold the two shapes asked for.
VectorContext vector_context(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
  auto [vectors_obj, points_obj, kind_obj, shape_obj, shapes_obj] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  Ref vectors = bind::argument("vectors", [&] { return convert::typed_array<Complex>(vectors_obj, -1); });
  Ref points = bind::argument("points", [&] { return convert::typed_array<double>(points_obj, -1); });
  const std::string_view name = bind::argument("kind", [&] { return records::text(kind_obj); });
  Shape shape = bind::argument("shape", [&] { return records::shape(shape_obj); });
  std::vector<Shape> argument_shapes = bind::argument("argument_shapes", [&] { return records::shapes(shapes_obj, 2); });

  quorix_core::fpenv::Restore guard;
  const Parsed parsed = parse_kind(name);
  if (shape.empty()) value_error(kLastAxis);
  // The product of the output shape's extents can fail, e.g. on overflow; that error is raised
  // through context::raise.
  auto size = broadcast::shape_size(shape);
  if (!size) context::raise(std::move(size).error());
  const std::uint64_t total = *size;
  // The output shape and both argument shapes must end in n before their broadcast compatibility
  // is checked.
  for (const Shape* s : {&shape, &argument_shapes[0], &argument_shapes[1]}) {
    if (s->empty() || s->back() != parsed.n) value_error(kLastAxis);
  }
  broadcast::check_broadcast(shape, argument_shapes);
  // The lengths from the array headers, before the copies.
  const convert::View<Complex> vv = convert::view<Complex>(vectors);
  const convert::View<double> pv = convert::view<double>(points);
  for (std::size_t length : {vv.size(), pv.size()}) {
    // E.g. with n = 3 and shape (4, 3) (total 12), each input must have 3 or 12 elements; 6 is
    // refused.
    if (length != parsed.n && length != total) {
      value_error("coordinate inputs must be one vector or the broadcast output size");
    }
  }
  return VectorContext{vv.to_vector(), pv.to_vector(), std::move(shape),
                       records::take_shapes<2>(std::move(argument_shapes)), parsed.kind};
}

// The shape ends in n, so the division is exact: shape (4, 3) with n = 3 gives 4 output vectors.
std::size_t output_vectors(const VectorContext& ctx) {
  std::size_t k = 1;
  for (std::size_t e : ctx.shape) k *= e;
  return k / ctx.n();
}

PyObject* vector_type = nullptr;

// Tangents for the vectors (complex) and the points (real), in the order of the record's
// arguments.
constexpr bind::Param kVectorTangentParams[] = {{"vectors_tangent"}, {"points_tangent"}};
constexpr bind::Signature kVectorPushforwardSig{"VectorCoordinatesContext.pushforward()", kVectorTangentParams};
constexpr bind::Signature kVectorPullbackSig{"VectorCoordinatesContext.pullback()", records::kCotangentParams};

PyObject* vector_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vt_obj, pt_obj] = bind::fastcall<2>(kVectorPushforwardSig, args, nargsf, kwnames);
    Ref vt = bind::argument("vectors_tangent", [&] { return convert::cotangent_array(vt_obj); });
    Ref pt = bind::argument("points_tangent", [&] { return convert::real_tangent_array(pt_obj); });
    quorix_core::fpenv::Restore guard;
    const VectorContext& ctx = VectorObject::get(self);
    // Both tangents are broadcast from their argument's shape to the full output shape, so output
    // j reads them at j * n, while the stored inputs use ctx.offset.
    const std::vector<Complex> dv = broadcast::tangent<Complex>(vt, ctx.argument_shapes[0], ctx.shape);
    const std::vector<double> dp = broadcast::tangent<double>(pt, ctx.argument_shapes[1], ctx.shape);
    // Dropped before the detached loop, while the interpreter lock is held.
    vt = Ref();
    pt = Ref();
    std::vector<Complex> out = context::detached([&]() -> Result<std::vector<Complex>> {
      const std::size_t n = ctx.n(), count = output_vectors(ctx);
      std::vector<Complex> result;
      result.reserve(count * n);
      for (std::size_t j = 0; j < count; ++j) {
        QX_TRY_ASSIGN(const core::Vector r,
                      core::vector_pushforward(padded(ctx.vectors, ctx.offset(ctx.vectors.size(), j), n),
                                               padded(ctx.points, ctx.offset(ctx.points.size(), j), n), ctx.kind,
                                               padded(dv, j * n, n), padded(dp, j * n, n)));
        append(result, r, n);
      }
      return result;
    });
    return broadcast::shaped(std::move(out), ctx.shape).release();
  });
}

// The cotangent is brought to the full output shape, so output j reads entries j * n to j * n + n.
PyObject* vector_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kVectorPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const VectorContext& ctx = VectorObject::get(self);
    const std::vector<Complex> flat = broadcast::cotangent(cotangent, ctx.shape);
    cotangent = Ref();
    // Carries both gradients out of the detached loop as a single result.
    struct Gradients {
      std::vector<Complex> vectors;
      std::vector<double> points;
    };
    Gradients g = context::detached([&]() -> Result<Gradients> {
      const std::size_t n = ctx.n(), count = output_vectors(ctx);
      // Sized like the stored inputs. When one vector or point is shared by all outputs, every
      // output's contribution is added into the same n entries, summing them.
      Gradients out{std::vector<Complex>(ctx.vectors.size()), std::vector<double>(ctx.points.size())};
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t vo = ctx.offset(ctx.vectors.size(), j), po = ctx.offset(ctx.points.size(), j);
        QX_TRY_ASSIGN(const core::VectorCotangent r,
                      core::vector_pullback(padded(ctx.vectors, vo, n), padded(ctx.points, po, n), ctx.kind,
                                            padded(flat, j * n, n)));
        for (std::size_t i = 0; i < n; ++i) {
          out.vectors[vo + i] += r.vector[i];
          out.points[po + i] += r.point[i];
        }
      }
      return out;
    });
    // Each gradient is then passed to reduce_broadcast with the output shape and its own
    // argument's shape, and given that argument shape.
    std::vector<Complex> vectors = broadcast::reduce_broadcast(std::move(g.vectors), ctx.shape, ctx.argument_shapes[0]);
    std::vector<double> points = broadcast::reduce_broadcast(std::move(g.points), ctx.shape, ctx.argument_shapes[1]);
    Ref first = broadcast::shaped(std::move(vectors), ctx.argument_shapes[0]);
    Ref second = broadcast::shaped(std::move(points), ctx.argument_shapes[1]);
    return records::pair(std::move(first), std::move(second)).release();
  });
}

PyMethodDef kVectorMethods[] = {
    {"pushforward", QX_FASTCALL(vector_pushforward), "pushforward($self, vectors_tangent, points_tangent)\n--\n\n"},
    {"pullback", QX_FASTCALL(vector_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kVectorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&VectorObject::dealloc)},
    {Py_tp_methods, kVectorMethods},
    {Py_tp_doc, const_cast<char*>("The context of `vector_coordinates_record`: copies of the vectors and the points.")},
    {0, nullptr},
};
PyType_Spec kVectorSpec = {"quorixfast._native.VectorCoordinatesContext", sizeof(VectorObject), 0,
                           registry::kContextFlags, kVectorSlots};
const registry::ClassSpec kVectorClass{"VectorCoordinatesContext", &kVectorSpec, &vector_type};

// For each output the point is validated and every vector component must be finite, else the call
// fails with "vector components must be finite"; only then is the vector transformed. ctx is moved
// into the context object after the values are computed.
PyObject* vector_coordinates_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    VectorContext ctx = vector_context(kVectorRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    std::vector<Complex> values = context::detached([&]() -> Result<std::vector<Complex>> {
      const std::size_t n = ctx.n(), count = output_vectors(ctx);
      std::vector<Complex> out;
      out.reserve(count * n);
      for (std::size_t j = 0; j < count; ++j) {
        const core::Point p = padded(ctx.points, ctx.offset(ctx.points.size(), j), n);
        const core::Vector v = padded(ctx.vectors, ctx.offset(ctx.vectors.size(), j), n);
        QX_TRY(core::validate(p));
        for (const Complex& c : v) {
          if (!convert::is_finite(c)) return Error::invalid_input("vector components must be finite");
        }
        append(out, core::transform_vector(ctx.kind, v, p), n);
      }
      return out;
    });
    Ref array = broadcast::shaped(std::move(values), ctx.shape);
    Ref object = VectorObject::wrap(registry::type_object(kVectorClass), std::move(ctx));
    return records::pair(std::move(array), std::move(object)).release();
  });
}

// Builds the same context as the record, checks included, without transforming anything.
PyObject* vector_coordinates_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    VectorContext ctx = vector_context(kVectorContextSig, args, nargsf, kwnames);
    return VectorObject::wrap(registry::type_object(kVectorClass), std::move(ctx)).release();
  });
}

// Exactly four entries with no null sentinel; they are exported one by one through kFunctions
// rather than as a table.
PyMethodDef kFunctionDefs[] = {
    {"coordinates_context", QX_FASTCALL(coordinates_context),
     "coordinates_context(points, kind)\n--\n\n"
     "Restore an input-only point context without evaluating converted coordinates."},
    {"coordinates_record", QX_FASTCALL(coordinates_record),
     "coordinates_record(points, kind)\n--\n\n"
     "Record points in another coordinate system: `special::coordinates::point`."},
    {"vector_coordinates_context", QX_FASTCALL(vector_coordinates_context),
     "vector_coordinates_context(vectors, points, kind, shape, argument_shapes)\n--\n\n"
     "Restore an input-only vector context without evaluating converted vectors."},
    {"vector_coordinates_record", QX_FASTCALL(vector_coordinates_record),
     "vector_coordinates_record(vectors, points, kind, shape, argument_shapes)\n--\n\n"
     "Record vector components in another coordinate system: `special::coordinates::vector`."},
};

#undef QX_FASTCALL

}  // namespace

// The two context classes, each with the address of its type pointer.
const registry::ClassSpec* const kClasses[2] = {&kPointClass, &kVectorClass};
// Pointers to each of the four function entries, in the order of kFunctionDefs.
PyMethodDef* const kFunctions[4] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2], &kFunctionDefs[3]};

}  // namespace quorix_py::coordinates
