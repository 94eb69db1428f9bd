// vector_wave_record / vector_wave_context and VectorWaveContext: one named
// wave function over flat arguments that the Python layer has broadcast (each
// of length 1 or N), with the output shape and the argument shapes before
// broadcasting. Values are shape + (3,), or shape for sph_harm (-i times the
// kernel's first component of Z).
#include "py/vectorwaves.hpp"

#include <string_view>

#include "core/vectorwaves/residual.hpp"
#include "py/records.hpp"

namespace quorix_py::vectorwaves {

namespace {

namespace vw = quorix_core::vectorwaves;
using records::Complex;
using records::Shape;

// kind is passed unchanged to VectorWaveResidual::make, and arrays is how many argument arrays and
// argument shapes a call must supply.
struct Function {
  std::string_view name;
  std::uint8_t kind;
  std::size_t arrays;
};

// sph_harm shares kind 2 and two arrays with vsh_Z. Both get singular true and pol 0, so they
// build the same residual and differ only in how output shapes the result.
constexpr Function kFunctionTable[] = {
    {"vsh_X", 0, 2},  {"vsh_Y", 1, 2},  {"vsh_Z", 2, 2},  {"sph_harm", 2, 2}, {"vsw_M", 3, 3},  {"vsw_rM", 3, 3},
    {"vsw_N", 3, 3},  {"vsw_rN", 3, 3}, {"vsw_A", 3, 3},  {"vsw_rA", 3, 3},   {"vcw_M", 4, 4},  {"vcw_rM", 4, 4},
    {"vcw_N", 4, 5},  {"vcw_rN", 4, 5}, {"vcw_A", 4, 5},  {"vcw_rA", 4, 5},   {"vpw_M", 5, 6},  {"vpw_N", 5, 6},
    {"vpw_A", 5, 6},
};

// Each context object owns one of these, so pushforward and pullback reuse the residual and shapes
// instead of reading the arguments again. shape is the broadcast output shape, and argument_shapes
// holds the shapes before broadcasting.
struct Prepared {
  vw::VectorWaveResidual residual;
  Shape shape;
  std::vector<Shape> argument_shapes;
  bool scalar_harmonic;
};

using ContextObject = holder::Object<Prepared>;
PyObject* context_type = nullptr;

// Sets a Python ValueError, then throws PythonError so the caller unwinds with the error already
// set.
[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// A label: a tuple of three integers (l, m, pol).
vw::Label label(PyObject* item) {
  // A non-tuple, or a tuple of any length other than 3, raises TypeError before any element is
  // converted.
  if (!PyTuple_Check(item)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'tuple'", Py_TYPE(item)->tp_name);
    throw PythonError{};
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n != 3) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 3, but got tuple of length %zd", n);
    throw PythonError{};
  }
  const std::int32_t l = records::int32(PyTuple_GET_ITEM(item, 0));
  const std::int32_t m = records::int32(PyTuple_GET_ITEM(item, 1));
  const std::uint8_t pol = records::uint8(PyTuple_GET_ITEM(item, 2));
  return {static_cast<std::uint32_t>(l), m, pol};
}

constexpr bind::Param kParams[] = {{"function"}, {"labels"}, {"arguments"}, {"shape"}, {"argument_shapes"}};
constexpr bind::Signature kRecordSig{"vector_wave_record()", kParams};
constexpr bind::Signature kContextSig{"vector_wave_context()", kParams};

// Extracts the five arguments and checks names, counts, shapes and lengths.
Prepared prepare(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto [function_obj, labels_obj, arguments_obj, shape_obj, shapes_obj] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  const std::string_view name = bind::argument("function", [&] { return records::text(function_obj); });
  std::vector<vw::Label> labels = bind::argument("labels", [&] { return records::sequence(labels_obj, label); });
  // Typed here, copied once every shape and length is known to fit.
  std::vector<Ref> arrays = bind::argument("arguments", [&] {
    return records::sequence(arguments_obj, [](PyObject* o) { return convert::typed_array<Complex>(o, 1); });
  });
  Shape shape = bind::argument("shape", [&] { return records::shape(shape_obj); });
  std::vector<Shape> argument_shapes =
      bind::argument("argument_shapes", [&] { return records::sequence(shapes_obj, records::shape); });

  quorix_core::fpenv::Restore guard;
  const Function* function = nullptr;
  // A name that matches no table entry leaves function null and raises ValueError.
  if (name.size() >= 3) {
    for (const Function& f : kFunctionTable) {
      if (f.name == name) function = &f;
    }
  }
  if (function == nullptr) value_error("unknown vector-wave function");
  // Names containing "_r", such as vsw_rM, pass singular false. All others, including the vsh_
  // names and sph_harm, pass true.
  const bool singular = name.find("_r") == std::string_view::npos;
  // For example, vcw_N needs five arrays and five argument shapes; four of either raises
  // ValueError.
  if (arrays.size() != function->arrays || argument_shapes.size() != function->arrays) {
    value_error("wave arguments must match the function");
  }
  broadcast::check_broadcast(shape, argument_shapes);
  // Only _A names keep the caller's pol. For every other name, each label's pol is overwritten
  // with 1 if the name ends in N and 0 otherwise, so vsw_M and vsh_X use 0 whatever was passed.
  const bool helicity = name.back() == 'A';
  if (!helicity) {
    for (vw::Label& l : labels) l.pol = name.back() == 'N' ? 1 : 0;
  }
  // Unused slots hold one zero.
  std::vector<std::size_t> lengths{labels.size()};
  // lengths holds the label count followed by one length per slot, seven entries in all. For a
  // two-array function like vsh_X, the last four are 1.
  for (std::size_t j = 0; j < 6; ++j) lengths.push_back(j < arrays.size() ? records::length_of(arrays[j]) : 1);
  broadcast::check_flat_shape(shape, lengths);
  records::check_lengths(lengths, vw::kWaveLengths);
  vw::Slots slots;
  for (std::size_t j = 0; j < 6; ++j) {
    slots[j] = j < arrays.size() ? convert::view<Complex>(arrays[j]).to_vector() : std::vector<Complex>{0.0};
  }
  arrays.clear();
  // labels and slots are moved into make, so neither is used after this line.
  vw::VectorWaveResidual residual =
      records::unwrap(vw::VectorWaveResidual::make(function->kind, singular, std::move(labels), std::move(slots), helicity));
  return Prepared{std::move(residual), std::move(shape), std::move(argument_shapes), name == "sph_harm"};
}

// The values or tangents of the elements as the function's output array.
Ref output(std::vector<vw::Vector3>&& rows, const Prepared& p) {
  // sph_harm returns -i times the first component: a + bi becomes b - ai, stored as {b, -a}, so
  // 2+3i gives 3-2i. The shape gets no trailing axis.
  if (p.scalar_harmonic) {
    std::vector<Complex> flat;
    flat.reserve(rows.size());
    for (const vw::Vector3& v : rows) flat.push_back({v[0].imag(), -v[0].real()});
    return broadcast::shaped(std::move(flat), p.shape);
  }
  // The three components of each row are laid out one after another, with row r filling flat[3r]
  // to flat[3r+2], and the shape gains a trailing axis of 3.
  std::vector<Complex> flat;
  flat.reserve(3 * rows.size());
  for (const vw::Vector3& v : rows) flat.insert(flat.end(), v.begin(), v.end());
  rows = {};
  Shape shape = p.shape;
  shape.push_back(3);
  return broadcast::shaped(std::move(flat), shape);
}

PyObject* vector_wave_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Prepared p = prepare(kRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    std::vector<vw::Vector3> values = context::detached([&] { return p.residual.values(); });
    // output has to run before p is moved into the context on the next line, because it reads
    // p.shape and p.scalar_harmonic.
    Ref array = output(std::move(values), p);
    Ref ctx = ContextObject::wrap(registry::type_object(*kClasses[0]), std::move(p));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

PyObject* vector_wave_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Runs the same validation as vector_wave_record but never evaluates the residual; only the
    // context is returned.
    Prepared p = prepare(kContextSig, args, nargsf, kwnames);
    return ContextObject::wrap(registry::type_object(*kClasses[0]), std::move(p)).release();
  });
}

PyObject* pushforward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Tangents come only as positional arguments, one per wave argument. A nonempty keyword dict
    // raises TypeError, while an empty one is accepted.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
      PyErr_SetString(PyExc_TypeError, "VectorWaveContext.pushforward() takes no keyword arguments");
      throw PythonError{};
    }
    quorix_core::fpenv::Restore guard;
    const Prepared& p = ContextObject::get(self);
    // broadcast::tangents turns the positional tangents into flat vectors using the argument
    // shapes and the output shape. They are then padded with one-zero slots up to six, mirroring
    // the slot layout that prepare built.
    std::vector<std::vector<Complex>> flat = broadcast::tangents(args, p.argument_shapes, p.shape);
    while (flat.size() < 6) flat.push_back({Complex{}});
    // views refer into flat's vectors, so flat is cleared only after the pushforward call has
    // returned.
    vw::SlotViews views;
    for (std::size_t j = 0; j < 6; ++j) views[j] = flat[j];
    std::vector<vw::Vector3> out = context::detached([&] { return p.residual.pushforward(views); });
    flat = {};
    return output(std::move(out), p).release();
  });
}

constexpr bind::Signature kPullbackSig{"VectorWaveContext.pullback()", records::kCotangentParams};

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Prepared& p = ContextObject::get(self);
    // The cotangent must have the value's shape: shape for sph_harm, and shape plus a trailing 3
    // otherwise.
    Shape expected = p.shape;
    if (!p.scalar_harmonic) expected.push_back(3);
    const std::vector<Complex> flat = broadcast::cotangent(cotangent, expected);
    cotangent = Ref();
    std::vector<vw::Vector3> rows;
    rows.reserve(p.residual.size());
    if (p.scalar_harmonic) {
      // The value is -i times the first component: its cotangent is i c.
      for (const Complex& c : flat) rows.push_back({Complex{-c.imag(), c.real()}, Complex{}, Complex{}});
    } else {
      // Regroups the flat cotangent into one three-component row per output element.
      for (std::size_t i = 0; i + 2 < flat.size(); i += 3) rows.push_back({flat[i], flat[i + 1], flat[i + 2]});
    }
    vw::Slots gradients = context::detached([&] { return p.residual.pullback(rows); });
    broadcast::Gradients g;
    // Only the gradients for real argument slots are kept, so vsh_X keeps two of the six. They are
    // then reduced by broadcast::Gradients against the output and argument shapes.
    for (std::size_t j = 0; j < p.argument_shapes.size(); ++j) g.values.push_back(std::move(gradients[j]));
    const broadcast::BroadcastShapes shapes{p.shape, p.argument_shapes};
    return std::move(g).reduce(shapes).release();
  });
}

// pushforward reads positional tangents through METH_VARARGS, while pullback uses fastcall with
// its single cotangent parameter. Both casts go through void* to fit PyCFunction.
PyMethodDef kMethods[] = {
    {"pushforward", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pushforward)),
     METH_VARARGS | METH_KEYWORDS, records::kPushforwardDoc},
    {"pullback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pullback)), METH_FASTCALL | METH_KEYWORDS,
     records::kPullbackDoc},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ContextObject::dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};
PyType_Spec kSpec = {"quorixfast._native.VectorWaveContext", sizeof(ContextObject), 0, registry::kContextFlags,
                     kSlots};
const registry::ClassSpec kContextClass{"VectorWaveContext", &kSpec, &context_type};

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// There is no sentinel entry: the two definitions are exported one at a time through kFunctions,
// not as a terminated table.
PyMethodDef kFunctionDefs[] = {
    {"vector_wave_context", QX_FASTCALL(vector_wave_context),
     "vector_wave_context(function, labels, arguments, shape, argument_shapes)\n--\n\n"
     "Reconstruct vector-wave derivative inputs without evaluating the waves."},
    {"vector_wave_record", QX_FASTCALL(vector_wave_record),
     "vector_wave_record(function, labels, arguments, shape, argument_shapes)\n--\n\n"
     "Record vector spherical harmonics or vector waves: `vectorwaves::vector_wave_array`."},
};

#undef QX_FASTCALL

}  // namespace

const registry::ClassSpec* const kClasses[1] = {&kContextClass};
PyMethodDef* const kFunctions[2] = {&kFunctionDefs[0], &kFunctionDefs[1]};

}  // namespace quorix_py::vectorwaves
