// The channels group of the module: the diffraction channels of periodic
// sphere arrays and cylinder chains, with their context classes.
//
// A channel array has shape (2, 2, multipoles, plane modes) indexed [a, d, i,
// c] (a: expand / radiate, d: up / down) and is the core's column-major 4N x C
// matrix adopted without copying, so its element strides are (2N, N, 1, 4N).
#include "py/channels.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/channels/arrays.hpp"
#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"

namespace quorix_py::channels {

namespace {

namespace core = quorix_core::channels;
using convert::Complex;
using core::Pair;
using quorix_core::basis::Position;

// ---- arrays and tangents -----------------------------------------------------

Ref channel_array(convert::Matrix&& m) {
  // Rows of the core matrix number 4N, so N is the multipole count and C the plane-mode count. Row
  // r = 2N·a + N·d + i in column c sits at element r + 4N·c, which gives the element strides
  // below. With N = 3 and C = 2, element [1, 0, 2, 1] is at 6 + 0 + 2 + 12 = 20.
  const auto n = static_cast<npy_intp>(m.rows() / 4), c = static_cast<npy_intp>(m.cols());
  const npy_intp dims[4] = {2, 2, n, c};
  const npy_intp strides[4] = {2 * n, n, 1, 4 * n};
  // If the core ever orders its rows differently (expand/radiate outermost, then up/down, then
  // multipole), the dims and strides here must change with it, because the storage is read in
  // place.
  return convert::owned_strided(std::move(m), dims, strides);
}

// Reported as the shared layout error for an incompatible shape, not as a message of its own;
// tangent_rows raises it when a tangent array does not have two dimensions.
[[noreturn]] void not_two_dimensional() { convert::raise_layout_error(convert::LayoutError::IncompatibleShape); }

// Checks only that the array has two dimensions, then reads it as rows of W doubles, passing
// `name` on for convert::rows to use in its reports.
template <std::size_t W>
std::vector<std::array<double, W>> tangent_rows(Ref& array, const char* name) {
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != 2) not_two_dimensional();
  return convert::rows<double, W>(convert::view<double>(array), name);
}

// The tangent of one channel record: three coordinates per position, the two wavenumbers, and two
// components per in-plane wavevector. They are kept in the order pushforward passes them to the
// residual.
struct Tangents {
  std::vector<Position> positions;
  core::Wavenumbers ks{};
  std::vector<Pair> q;
};

// Shapes only; row counts and finiteness are the core's tangent check.
Tangents channel_tangents(Ref& positions, Ref& ks, Ref& q) {
  Tangents t;
  t.positions = tangent_rows<3>(positions, "position tangent");
  // The wavenumber tangent must be a complex array of exactly two entries.
  const std::size_t two[1] = {2};
  const convert::View<Complex> k = convert::finite_tangent<Complex>(ks, two);
  // The second entry is read through the view's first stride, so a non-contiguous one-dimensional
  // array, such as a slice with step 2, is read correctly.
  t.ks = {k.data[0], k.data[k.strides[0]]};
  t.q = tangent_rows<2>(q, "wavevector tangent");
  return t;
}

// Packs a channel gradient as the tuple (position rows, two complex wavenumbers, wavevector rows,
// measure). This matches the argument order of pushforward, so gradients and tangents pair up
// entry by entry.
Ref gradient_tuple(core::ChannelGradient&& g) {
  Ref positions = convert::real_rows<3>(g.positions);
  const npy_intp two = 2;
  // A fresh length-2 complex128 array. Its two entries are written straight through the data
  // pointer, which is contiguous because the array was just created.
  Ref ks = check(PyArray_SimpleNew(1, const_cast<npy_intp*>(&two), NPY_COMPLEX128));
  auto* k = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ks.get())));
  k[0] = g.ks[0];
  k[1] = g.ks[1];
  Ref q = convert::real_rows<2>(g.q);
  Ref measure = check(PyFloat_FromDouble(g.measure));
  return check(PyTuple_Pack(4, positions.get(), ks.get(), q.get(), measure.get()));
}

// ---- arguments ---------------------------------------------------------------

std::uint64_t index_number(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also a valid count, so it counts as an error only when an exception is pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

// The items of a 4-tuple (or any sequence of length 4).
Ref four_items(PyObject* obj) {
  // The length is checked on the tuple that items_of returns, after any conversion error that
  // items_of raises.
  Ref seq = records::items_of(obj);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  if (n != 4) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length 4 (got %zd)", n);
    throw PythonError{};
  }
  return seq;
}

// Reads (index, l, m, polarization) for a spherical mode; the index is an unsigned count and the
// polarization a byte.
std::pair<std::uint64_t, quorix_core::sw::Mode> spherical_mode(PyObject* obj) {
  Ref t = four_items(obj);
  const std::uint64_t index = index_number(PyTuple_GET_ITEM(t.get(), 0));
  quorix_core::sw::Mode mode;
  mode.l = static_cast<std::uint32_t>(records::int32(PyTuple_GET_ITEM(t.get(), 1)));
  mode.m = records::int32(PyTuple_GET_ITEM(t.get(), 2));
  mode.pol = records::uint8(PyTuple_GET_ITEM(t.get(), 3));
  return {index, mode};
}

// Same item layout as spherical_mode, with a real kz in the second slot in place of the degree l.
std::pair<std::uint64_t, quorix_core::cw::Mode> cylindrical_mode(PyObject* obj) {
  Ref t = four_items(obj);
  const std::uint64_t index = index_number(PyTuple_GET_ITEM(t.get(), 0));
  quorix_core::cw::Mode mode;
  mode.kz = records::real_number(PyTuple_GET_ITEM(t.get(), 1));
  mode.m = records::int32(PyTuple_GET_ITEM(t.get(), 2));
  mode.pol = records::uint8(PyTuple_GET_ITEM(t.get(), 3));
  return {index, mode};
}

// Arguments copied out of Python objects for one channels call. Everything here is plain data, so
// the build can run without the interpreter lock.
template <class Mode>
struct Arguments {
  quorix_core::basis::Basis<Mode> basis;
  core::Wavenumbers ks{};
  std::vector<Pair> q;
  std::vector<std::uint8_t> polarizations;
  double measure = 0.0;
  bool helicity = false, fixed_q = false;
};

template <class Mode, class ModeItem>
Arguments<Mode> arguments(const bind::Signature& sig, const char* measure_name, ModeItem&& mode_item,
                                    PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // fastcall<8> returns the eight objects in the signature's parameter order, which must match
  // this structured binding. Both signatures list modes, positions, ks, q, polarizations, measure,
  // helicity and fixed_q.
  auto [modes, positions, ks, q, pols, measure, helicity, fixed_q] = bind::fastcall<8>(sig, args, nargsf, kwnames);
  Arguments<Mode> a;
  auto real = [](PyObject* o) { return records::real_number(o); };
  // Each conversion runs under its parameter name. Positions are triples of real numbers, q
  // entries are pairs of real numbers, and ks is exactly two complex numbers.
  a.basis.modes = bind::argument("modes", [&] { return records::sequence(modes, mode_item); });
  a.basis.positions = bind::argument("positions", [&] {
    return records::sequence(positions, [&](PyObject* o) { return records::fixed<3>(o, real); });
  });
  a.ks = bind::argument("ks", [&] { return records::fixed<2>(ks, [](PyObject* o) { return records::complex_number(o); }); });
  a.q = bind::argument("q", [&] {
    return records::sequence(q, [&](PyObject* o) { return records::fixed<2>(o, real); });
  });
  a.polarizations = bind::argument("polarizations", [&] {
    return records::sequence(pols, [](PyObject* o) { return records::uint8(o); });
  });
  // measure_name is "area" for spheres and "period" for cylinders; this is the only difference
  // between the two signatures.
  a.measure = bind::argument(measure_name, [&] { return records::real_number(measure); });
  a.helicity = bind::argument("helicity", [&] { return records::flag(helicity); });
  a.fixed_q = bind::argument("fixed_q", [&] { return records::flag(fixed_q); });
  return a;
}

// ---- context classes ---------------------------------------------------------

template <class Residual>
using ContextObject = holder::Object<Residual>;

// Pushes a tangent of (positions, ks, q, measure) through the stored residual. The result is a
// channel array of the same (2, 2, N, C) layout as the recorded values.
template <class Residual>
PyObject* pushforward(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [positions_obj, ks_obj, q_obj, measure_obj] = bind::fastcall<4>(sig, args, nargsf, kwnames);
    // Positions and q go through the real tangent conversion and ks through the complex one. Their
    // shapes are checked in channel_tangents, after the guard is created.
    Ref positions = bind::argument("positions", [&] { return convert::real_tangent_array(positions_obj); });
    Ref ks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref q = bind::argument("q", [&] { return convert::real_tangent_array(q_obj); });
    const double measure = bind::argument("measure", [&] { return records::real_number(measure_obj); });
    quorix_core::fpenv::Restore guard;
    const Tangents t = channel_tangents(positions, ks, q);
    const Residual& r = ContextObject<Residual>::get(self);
    // Only the core call runs with the lock released; the tangents were already copied into plain
    // vectors.
    convert::Matrix out = context::detached([&] { return r.pushforward(t.positions, t.ks, t.q, measure); });
    return channel_array(std::move(out)).release();
  });
}

// Maps a cotangent of the channel array back to the gradient tuple that gradient_tuple builds.
template <class Residual>
PyObject* pullback(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = ContextObject<Residual>::get(self);
    // N and C come from the stored record, so the cotangent must have exactly the shape
    // pushforward returns. merged_cotangent folds it into the 4N x C matrix that the core reads.
    const std::size_t n = r.basis.modes.size(), c = r.channels.q.size();
    const std::size_t shape[4] = {2, 2, n, c};
    const convert::Matrix m = convert::merged_cotangent(cotangent, shape, 4 * n, c);
    // The Python array is released while the lock is still held, because dropping a reference
    // needs the lock; the copied matrix m is all the core call reads.
    cotangent = Ref();
    core::ChannelGradient g = context::detached([&] { return r.pullback(m); });
    return gradient_tuple(std::move(g)).release();
  });
}

constexpr bind::Param kSpecParams[] = {{"multipoles"}, {"positions"}, {"channels"}};

// Returns the byte size of a saved state for the given multipole, position and channel counts, as
// the residual type computes it.
template <class Residual>
PyObject* state_spec(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, p_obj, c_obj] = bind::fastcall<3>(sig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("multipoles", [&] { return index_number(n_obj); });
    const std::uint64_t p = bind::argument("positions", [&] { return index_number(p_obj); });
    const std::uint64_t c = bind::argument("channels", [&] { return index_number(c_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(Residual::state_size(n, p, c));
    return PyLong_FromUnsignedLongLong(size);
  });
}

// Parameter order of every channels pushforward; the macro's text signature lists the same four
// names.
constexpr bind::Param kPushforwardParams[] = {{"positions"}, {"ks"}, {"q"}, {"measure"}};

// The five methods of a context class `Name` over the residual `Residual`.
#define QX_CHANNELS_CONTEXT_CLASS(Name, Residual)                                                              \
  PyObject* Name##_type = nullptr;                                                                           \
  constexpr bind::Signature k##Name##StateSpec{#Name "._state_spec()", kSpecParams};                         \
  constexpr bind::Signature k##Name##FromState{#Name "._from_state()", holder::kStateParams};                \
  constexpr bind::Signature k##Name##Pushforward{#Name ".pushforward()", kPushforwardParams};                \
  constexpr bind::Signature k##Name##Pullback{#Name ".pullback()", records::kCotangentParams};              \
  PyObject* Name##_state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {                    \
    return state_spec<Residual>(k##Name##StateSpec, a, n, k);                                                \
  }                                                                                                          \
  PyObject* Name##_from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {                    \
    return holder::from_state_method<Residual>(Name##_type, k##Name##FromState, a, n, k);                    \
  }                                                                                                          \
  PyObject* Name##_pushforward(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {              \
    return pushforward<Residual>(k##Name##Pushforward, self, a, n, k);                                       \
  }                                                                                                          \
  PyObject* Name##_pullback(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {                 \
    return pullback<Residual>(k##Name##Pullback, self, a, n, k);                                             \
  }                                                                                                          \
  QX_SAVED_CONTEXT_TYPE(Name, Residual, Name##_state_spec, "_state_spec(multipoles, positions, channels)", \
                        Name##_from_state, Name##_pushforward, "pushforward($self, positions, ks, q, measure)", \
                        Name##_pullback)                                                                      \
  const registry::ClassSpec k##Name##Class{#Name, &k##Name##Spec, &Name##_type};

// Fastcall-with-keywords functions have a different signature from PyCFunction. The pointer is
// therefore cast through void* for PyMethodDef, and the matching flags are supplied with it.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Each expansion defines the type pointer, four signatures, four entry points and a ClassSpec
// named k<Name>Class. The module functions below refer to those specs, so these lines must come
// first.
QX_CHANNELS_CONTEXT_CLASS(CylindricalChannelsContext, core::CylindricalChannelsResidual)
QX_CHANNELS_CONTEXT_CLASS(SphericalChannelsContext, core::SphericalChannelsResidual)

// ---- module functions --------------------------------------------------------

constexpr bind::Param kSphericalParams[] = {{"modes"}, {"positions"}, {"ks"},       {"q"},
                                            {"polarizations"}, {"area"}, {"helicity"}, {"fixed_q"}};
constexpr bind::Param kCylindricalParams[] = {{"modes"}, {"positions"}, {"ks"},       {"q"},
                                              {"polarizations"}, {"period"}, {"helicity"}, {"fixed_q"}};
constexpr bind::Signature kSphericalSig{"spherical_channels()", kSphericalParams};
constexpr bind::Signature kCylindricalSig{"cylindrical_channels()", kCylindricalParams};

// Splits a core result into the channel array of its values and a context object of the given
// class holding its residual, and returns the two as a pair.
template <class Result>
PyObject* record(Result&& result, const registry::ClassSpec& cls) {
  Ref values = channel_array(std::move(result.values));
  // The residual moves into the new object. result.values was already moved out on the line above,
  // so result is not used again.
  Ref ctx = ContextObject<decltype(result.residual)>::wrap(registry::type_object(cls), std::move(result.residual));
  return records::pair(std::move(values), std::move(ctx)).release();
}

// Extracts the arguments, builds the channels with the lock released and
// returns (channel array, context).
template <class Mode, class ModeItem, class Build>
PyObject* channels_record(const bind::Signature& sig, const char* measure_name, ModeItem&& mode_item, Build&& build,
                          const registry::ClassSpec& cls, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  // Arguments are read with the lock held. The Restore guard is created only after them and stays
  // alive through the detached build.
  return guarded([&]() -> PyObject* {
    auto a = arguments<Mode>(sig, measure_name, mode_item, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    auto result = context::detached([&] {
      return build(std::move(a.basis), a.ks, std::move(a.q), std::move(a.polarizations), a.helicity, a.measure,
                   a.fixed_q);
    });
    return record(std::move(result), cls);
  });
}

// Spherical entry point: mode items are (index, l, m, polarization), and the measure parameter is
// the cell area.
PyObject* spherical_channels(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return channels_record<quorix_core::sw::Mode>(kSphericalSig, "area", spherical_mode, core::spherical_channels,
                                                kSphericalChannelsContextClass, args, nargsf, kwnames);
}

// Cylindrical entry point: mode items are (index, kz, m, polarization), and the measure parameter
// is the period.
PyObject* cylindrical_channels(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return channels_record<quorix_core::cw::Mode>(kCylindricalSig, "period", cylindrical_mode,
                                                core::cylindrical_channels, kCylindricalChannelsContextClass, args,
                                                nargsf, kwnames);
}

// No sentinel entry follows, because each entry is exported on its own through kFunctions rather
// than as a terminated table.
PyMethodDef kFunctionDefs[] = {
    {"cylindrical_channels", QX_FASTCALL(cylindrical_channels),
     "cylindrical_channels(modes, positions, ks, q, polarizations, period, helicity, fixed_q)\n--\n\n"
     "Record the channels of a periodic cylinder array: `channels::cylindrical_channels`."},
    {"spherical_channels", QX_FASTCALL(spherical_channels),
     "spherical_channels(modes, positions, ks, q, polarizations, area, helicity, fixed_q)\n--\n\n"
     "Record the channels of a periodic sphere array: `channels::spherical_channels`."},
};

#undef QX_FASTCALL
#undef QX_CHANNELS_CONTEXT_CLASS

}  // namespace

// Both context classes, cylindrical first and spherical second; kFunctions keeps the same order
// for the two functions.
const registry::ClassSpec* const kClasses[2] = {&kCylindricalChannelsContextClass, &kSphericalChannelsContextClass};
PyMethodDef* const kFunctions[2] = {&kFunctionDefs[0], &kFunctionDefs[1]};

}  // namespace quorix_py::channels
