// The lattice-sum batch in record / context form: per-element modes, k,
// lattices (kpar rows and cell blocks), shifts, splits and one part; the
// context pushes tangents of k, kpar, a, r and eta forward and pulls an
// output cotangent back onto their recorded shapes.
#include <array>
#include <vector>

#include "core/lattice/batch.hpp"
#include "py/lattice.hpp"
#include "py/modes.hpp"
#include "py/records.hpp"

namespace quorix_py::lattice {

namespace {

namespace core = quorix_core::lattice;
using records::Complex;
using records::Shape;
using records::unwrap;

// Shared message for every failed check in build on dim, on the kpar, a and r column counts, and
// on part.
constexpr const char* kDimensions = "invalid lattice dimensions or sum component";
// Raised when kpar rows and a blocks cannot be paired element by element; the pairing rule is at
// the count computation in build.
constexpr const char* kGeometryLengths = "geometry batch lengths must agree";

// Sets the Python ValueError indicator first and then throws PythonError, so the message is
// already recorded when the exception leaves the binding; it never returns.
[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// State kept by a LatticeSumContext object: the core residual, the output shape, and one recorded
// shape per argument in the order k, kpar, a, r, eta. pushforward broadcasts tangents from these
// shapes and pullback reduces cotangents back to them. dim is the lattice dimension checked in
// build, and shift_len is the length of one shift: 3 when spherical, 2 otherwise.
struct SumContext {
  core::batch::SumResidual residual;
  Shape shape;
  std::array<Shape, 5> argument_shapes;
  std::size_t dim = 0;
  std::size_t shift_len = 0;
};

using SumObject = holder::Object<SumContext>;

// Type object for the context, reached through kLatticeSumContextClass and used by both
// constructors below to wrap a SumContext.
PyObject* LatticeSumContext_type = nullptr;

// The output shape followed by the core shape of argument j (k, kpar, a, r, eta).
Shape full_shape(const SumContext& c, std::size_t j) {
  // Example: shape [4], dim 2 and shift_len 3 give [4] for k and eta (j 0 and 4), [4, 2] for kpar,
  // [4, 2, 2] for a and [4, 3] for r; any other j also yields the bare output shape.
  Shape s = c.shape;
  if (j == 1) s.push_back(c.dim);
  if (j == 2) s.insert(s.end(), {c.dim, c.dim});
  if (j == 3) s.push_back(c.shift_len);
  return s;
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// The docstrings use the name(signature)\n--\n\n form that CPython reads as a text signature; the
// all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"pushforward", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pushforward)),
     METH_FASTCALL | METH_KEYWORDS, "pushforward($self, k, kpar, a, r, eta)\n--\n\n"},
    {"pullback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pullback)), METH_FASTCALL | METH_KEYWORDS,
     "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&SumObject::dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};
// The basic size is the whole holder object, so each instance carries its SumContext inline;
// deallocation is the holder's.
PyType_Spec kSpec = {"quorixfast._native.LatticeSumContext", sizeof(SumObject), 0, registry::kContextFlags, kSlots};

}  // namespace

const registry::ClassSpec kLatticeSumContextClass{"LatticeSumContext", &kSpec, &LatticeSumContext_type};

namespace {

// The parameter order matches the argument index j used by full_shape and by argument_shapes.
constexpr bind::Param kPushParams[] = {{"k"}, {"kpar"}, {"a"}, {"r"}, {"eta"}};
constexpr bind::Signature kPushSig{"LatticeSumContext.pushforward()", kPushParams};
constexpr bind::Param kPullParams[] = {{"cotangent"}};
constexpr bind::Signature kPullSig{"LatticeSumContext.pullback()", kPullParams};

// Converts each tangent and broadcasts it from the shape recorded for that argument to its full
// per-element shape. It then repacks the flat arrays into one SumTangent per output element before
// calling the residual.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto objs = bind::fastcall<5>(kPushSig, args, nargsf, kwnames);
    const SumContext& c = SumObject::get(self);
    std::array<Ref, 5> arrays;
    for (std::size_t j = 0; j < 5; ++j) {
      // kpar, a and r (j 1 to 3) are real lattice inputs and take real tangents; k and eta take
      // complex ones.
      const bool real = j >= 1 && j <= 3;
      arrays[j] = bind::argument(kPushParams[j].name, [&] {
        return real ? convert::real_tangent_array(objs[j]) : convert::cotangent_array(objs[j]);
      });
    }
    quorix_core::fpenv::Restore guard;
    const std::vector<Complex> tk = broadcast::tangent<Complex>(arrays[0], c.argument_shapes[0], full_shape(c, 0));
    const std::vector<double> tq = broadcast::tangent<double>(arrays[1], c.argument_shapes[1], full_shape(c, 1));
    const std::vector<double> ta = broadcast::tangent<double>(arrays[2], c.argument_shapes[2], full_shape(c, 2));
    const std::vector<double> tr = broadcast::tangent<double>(arrays[3], c.argument_shapes[3], full_shape(c, 3));
    const std::vector<Complex> te = broadcast::tangent<Complex>(arrays[4], c.argument_shapes[4], full_shape(c, 4));
    // n is the output element count, taken from the broadcast k tangent; the other arrays hold d,
    // d*d or s values per element.
    const std::size_t n = tk.size(), d = c.dim, s = c.shift_len;
    std::vector<quorix_core::lattice::SumTangent> records(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& t = records[i];
      t.dk = tk[i];
      t.deta = te[i];
      // Only s shift entries are filled per record: 3 when spherical, 2 otherwise.
      for (std::size_t j = 0; j < s; ++j) t.dr[j] = tr[i * s + j];
      for (std::size_t j = 0; j < d; ++j) {
        t.dkpar[j] = tq[i * d + j];
        // The a tangents are row-major d x d blocks per element: with d 2, element 1, row 0 and
        // column 1 read ta[(1*2+0)*2+1], which is ta[5].
        for (std::size_t e = 0; e < d; ++e) t.da[j][e] = ta[(i * d + j) * d + e];
      }
    }
    // The records are plain C++ vectors built before this call, so the core step reads no Python
    // object.
    std::vector<Complex> out = context::detached([&] { return c.residual.pushforward(records); });
    // The flat result is laid out in the output shape recorded at construction.
    return broadcast::shaped(std::move(out), c.shape).release();
  });
}

// Adjoint of pushforward: the cotangent is broadcast to the output shape and pulled back per
// element. The result is unpacked into flat arrays with the same layouts pushforward reads, and
// each array is reduced to the shape recorded for its argument. Returns a 5-tuple in the order k,
// kpar, a, r, eta.
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const SumContext& c = SumObject::get(self);
    const std::vector<Complex> flat = broadcast::cotangent(cotangent, c.shape);
    // Drops the reference to the cotangent array once its values are copied, before the core call.
    cotangent = Ref();
    const auto bars = context::detached([&] { return c.residual.pullback(flat); });
    const std::size_t n = bars.size(), d = c.dim, s = c.shift_len;
    std::vector<Complex> k(n), eta(n);
    std::vector<double> kpar(n * d), a(n * d * d), r(n * s);
    for (std::size_t i = 0; i < n; ++i) {
      k[i] = bars[i].dk;
      eta[i] = bars[i].deta;
      for (std::size_t j = 0; j < s; ++j) r[i * s + j] = bars[i].dr[j];
      for (std::size_t j = 0; j < d; ++j) {
        kpar[i * d + j] = bars[i].dkpar[j];
        for (std::size_t e = 0; e < d; ++e) a[(i * d + j) * d + e] = bars[i].da[j][e];
      }
    }
    // Takes a flat array in the argument's full shape and reduces it over the axes that
    // broadcasting added. For example, a k recorded as [1] with output shape [4] has its 4
    // cotangent entries folded into one.
    const auto reduce = [&](auto&& v, std::size_t j) {
      const Shape full = full_shape(c, j);
      return broadcast::shaped(broadcast::reduce_broadcast(std::move(v), full, c.argument_shapes[j]),
                               c.argument_shapes[j]);
    };
    Ref items[5] = {reduce(std::move(k), 0), reduce(std::move(kpar), 1), reduce(std::move(a), 2),
                    reduce(std::move(r), 3), reduce(std::move(eta), 4)};
    // PyTuple_SET_ITEM steals each reference, so every item is released into the tuple rather than
    // kept by its Ref.
    Ref tuple = check(PyTuple_New(5));
    for (Py_ssize_t j = 0; j < 5; ++j) PyTuple_SET_ITEM(tuple.get(), j, items[j].release());
    return tuple.release();
  });
}

// This order fixes the indices into o used by build, from o[0] for spherical to o[11] for
// argument_shapes.
constexpr bind::Param kParams[] = {{"spherical"}, {"dim"},   {"modes"}, {"k"},     {"kpar"},  {"a"},
                                   {"r"},         {"eta"},   {"part"},  {"shells"}, {"shape"}, {"argument_shapes"}};
constexpr bind::Signature kRecordSig{"lattice_sum_record()", kParams};
constexpr bind::Signature kContextSig{"lattice_sum_context()", kParams};

// The context of the arguments, built without evaluating any sum.
SumContext build(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Converts every argument first, then checks the geometry against dim. It assembles per-element
  // lattices, shifts, modes and part records, checks their lengths against the output shape and
  // hands all of them to SumResidual::make.
  const auto o = bind::fastcall<12>(sig, args, nargsf, kwnames);
  const bool spherical = bind::argument("spherical", [&] { return records::flag(o[0]); });
  const std::uint64_t dim = bind::argument("dim", [&] { return records::uint64(o[1]); });
  const auto modes = bind::argument("modes", [&] {
    return records::sequence(o[2], [](PyObject* item) {
      PyObject* const* pair = modes::tuple_items(item, 2);
      return std::array<std::int32_t, 2>{records::int32(pair[0]), records::int32(pair[1])};
    });
  });
  // Array ranks: k and eta are 1-D, kpar is 2-D (rows x dim), a is 3-D (blocks x dim x dim) and r
  // is 2-D (shifts x shift length).
  Ref k = bind::argument("k", [&] { return convert::typed_array<Complex>(o[3], 1); });
  Ref kpar = bind::argument("kpar", [&] { return convert::typed_array<double>(o[4], 2); });
  Ref a = bind::argument("a", [&] { return convert::typed_array<double>(o[5], 3); });
  Ref r = bind::argument("r", [&] { return convert::typed_array<double>(o[6], 2); });
  Ref eta = bind::argument("eta", [&] { return convert::typed_array<Complex>(o[7], 1); });
  const std::uint8_t part = bind::argument("part", [&] { return records::uint8(o[8]); });
  const auto shells = bind::argument("shells", [&] { return records::sequence(o[9], records::int64); });
  Shape shape = bind::argument("shape", [&] { return records::shape(o[10]); });
  auto argument_shapes = bind::argument("argument_shapes", [&] { return records::shapes(o[11], 5); });
  quorix_core::fpenv::Restore guard;

  const convert::View<double> vq = convert::view<double>(kpar);
  const convert::View<double> va = convert::view<double>(a);
  const convert::View<double> vr = convert::view<double>(r);
  const std::size_t s = spherical ? 3 : 2;
  // dim must be 1 to 3 when spherical and 1 to 2 otherwise. kpar columns and each a block must
  // match dim, each r row must have s entries, and part above 3 is refused. For example, spherical
  // with dim 2 passes with kpar (5, 2), a (1, 2, 2) and r (7, 3).
  if (dim < 1 || dim > (spherical ? 3u : 2u) || vq.shape[1] != dim || va.shape[1] != dim || va.shape[2] != dim ||
      vr.shape[1] != s || part > 3)
    value_error(kDimensions);
  SumContext c;
  c.shape = std::move(shape);
  c.dim = dim;
  c.shift_len = s;
  // Each argument shape given by the caller must broadcast to that argument's full shape before it
  // is stored.
  for (std::size_t j = 0; j < 5; ++j) {
    const Shape full = full_shape(c, j);
    broadcast::check_broadcast(full, std::span<const Shape>(&argument_shapes[j], 1));
    c.argument_shapes[j] = std::move(argument_shapes[j]);
  }
  // kpar rows pair with a blocks: each count must be 1 or the larger count, and if either count is
  // 0 there are no lattices, so the other must then be 0 or 1. With nk 1 and na 4 there are 4
  // lattices, all reusing kpar row 0; nk 3 with na 4 is refused.
  const std::size_t nk = vq.shape[0], na = va.shape[0];
  const std::size_t count = nk == 0 || na == 0 ? 0 : std::max(nk, na);
  if ((nk != 1 && nk != count) || (na != 1 && na != count)) value_error(kGeometryLengths);
  std::vector<core::cell::BlochLattice> geometries;
  geometries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Zero-initialised, so the entries past dim stay 0.
    core::Matrix3 rows{};
    core::Vector3 bloch{};
    const std::size_t qi = nk == 1 ? 0 : i, ai = na == 1 ? 0 : i;
    for (std::size_t p = 0; p < dim; ++p) {
      bloch[p] = vq(qi, p);
      for (std::size_t q = 0; q < dim; ++q)
        rows[p][q] = va.data[static_cast<std::ptrdiff_t>(ai) * va.strides[0] +
                             static_cast<std::ptrdiff_t>(p) * va.strides[1] +
                             static_cast<std::ptrdiff_t>(q) * va.strides[2]];
    }
    geometries.push_back(unwrap(core::cell::BlochLattice::from_array(rows, bloch, dim)));
  }
  std::vector<core::Vector3> shifts(vr.shape[0]);
  for (std::size_t i = 0; i < shifts.size(); ++i)
    shifts[i] = {vr(i, 0), vr(i, 1), spherical ? vr(i, 2) : 0.0};
  std::vector<core::Mode> wave_modes;
  wave_modes.reserve(modes.size());
  for (const auto& [p, q] : modes)
    wave_modes.push_back(spherical ? core::Mode{core::WaveKind::Spherical, p, q}
                                   : core::Mode{core::WaveKind::Cylindrical, q, q});
  std::vector<core::batch::PartRecord> parts;
  // part 3 expands to one Shell record per listed shell. Parts 0 to 2 give a single record with
  // shell index 0, and the shells argument is then not read.
  if (part == 3) {
    for (const std::int64_t shell : shells)
      parts.push_back({core::Part::Shell, static_cast<std::uint64_t>(shell)});
  } else {
    parts.push_back({static_cast<core::Part>(part), 0});
  }
  // k and eta are copied into owned vectors before the core step.
  std::vector<Complex> kv = convert::view<Complex>(k).to_vector();
  std::vector<Complex> ev = convert::view<Complex>(eta).to_vector();
  const std::size_t lengths[] = {wave_modes.size(), kv.size(), geometries.size(),
                                 shifts.size(),     ev.size(), parts.size()};
  // The six input lengths are checked against the output shape before any core work.
  broadcast::check_flat_shape(c.shape, lengths);
  // The residual takes ownership of all six vectors, and c then owns the residual.
  c.residual = context::detached([&] {
    return core::batch::SumResidual::make(std::move(wave_modes), std::move(kv), std::move(geometries),
                                          std::move(shifts), std::move(ev), std::move(parts));
  });
  return c;
}

// Returns only the context object, with no values.
PyObject* lattice_sum_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    SumContext c = build(kContextSig, args, nargsf, kwnames);
    return SumObject::wrap(registry::type_object(kLatticeSumContextClass), std::move(c)).release();
  });
}

// Builds the context, evaluates its values and returns (values, context). The values are read from
// c before c is moved into the new object.
PyObject* lattice_sum_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    SumContext c = build(kRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    std::vector<Complex> values = context::detached([&] { return c.residual.values(); });
    Ref shaped = broadcast::shaped(std::move(values), c.shape);
    Ref ctx = SumObject::wrap(registry::type_object(kLatticeSumContextClass), std::move(c));
    return records::pair(std::move(shaped), std::move(ctx)).release();
  });
}

}  // namespace

// Two entries, exposed under the names given in their first fields.
PyMethodDef kSumFunctionDefs[] = {
    {"lattice_sum_context", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&lattice_sum_context)),
     METH_FASTCALL | METH_KEYWORDS,
     "lattice_sum_context(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)\n--\n\n"
     "Restore an input-only sum context without evaluating any Ewald sums."},
    {"lattice_sum_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&lattice_sum_record)),
     METH_FASTCALL | METH_KEYWORDS,
     "lattice_sum_record(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)\n--\n\n"
     "Record lattice sums, their Ewald parts or direct shells: `lattice::sum_array`."},
};

}  // namespace quorix_py::lattice
