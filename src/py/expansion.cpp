// Expansion matrices come from the core column-major and go to NumPy as new
// C-ordered arrays. An ExpansionContext holds one of three residuals; its
// saved state is a family byte (0 spherical, 1 cylindrical, 2 cylindrical to
// spherical) followed by that residual's own state.
#include "py/expansion.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/cw/expansion.hpp"
#include "core/cw/to_sw.hpp"
#include "core/fpenv/restore.hpp"
#include "core/sw/expansion/expansion.hpp"
#include "core/sw/periodic_to_cw.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"
#include "py/state.hpp"

namespace quorix_py::expansion {

namespace {

namespace sw = quorix_core::sw::expansion;
namespace cw = quorix_core::cw::expansion;
namespace to_sw = quorix_core::cw::to_sw;
namespace periodic = quorix_core::sw::periodic_to_cw;
using convert::Complex;
using quorix_core::basis::Position;
using Wavenumbers = std::array<Complex, 2>;

using Expansion = std::variant<sw::ExpansionResidual, cw::ExpansionResidual, to_sw::ToSwResidual>;
using ExpansionObject = holder::Object<Expansion>;
using PeriodicObject = holder::Object<periodic::PeriodicToCwResidual>;

constexpr const char* kInvalidFamily = "invalid expansion family";
constexpr const char* kNotAxial = "axial expansion derivatives require two cylindrical bases";

// Sets a pending ValueError and then throws PythonError. Being [[noreturn]] lets the family
// switches below end their default case with this call and no return value.
[[noreturn]] void value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw PythonError{};
}

// ---- tangents and gradients --------------------------------------------------

// Any finite (n, 3) array, n its own first extent; the row count is the core's.
std::vector<Position> position_tangent(Ref& array) {
  // A 0-d array has no first extent, so dimension 0 is read only when ndim is nonzero. Otherwise n
  // = 0, and the (0, 3) shape check is left to finite_tangent.
  const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get()));
  const std::size_t n = ndim == 0 ? 0 : static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0));
  const std::size_t shape[2] = {n, 3};
  return convert::rows<double, 3>(convert::finite_tangent<double>(array, shape), "position tangent");
}

// Reads exactly two complex wavenumber tangents. The second value sits strides[0] elements past
// the first, so strides are used here as element offsets into data, not byte offsets.
Wavenumbers wavenumber_tangent(Ref& array) {
  const std::size_t two[1] = {2};
  const convert::View<Complex> k = convert::finite_tangent<Complex>(array, two);
  return {k.data[0], k.data[k.strides[0]]};
}

// Copies the two wavenumbers into a vector so they come out as a one-dimensional array of length
// 2.
Ref ks_array(const Wavenumbers& ks) { return records::vector_array(std::vector<Complex>{ks[0], ks[1]}); }

// Builds a tuple of 3 + extra slots and fills only slots 0 to 2: destination gradients, source
// gradients and ks. PyTuple_New leaves the remaining slots empty, so a caller passing extra must
// fill slots 3 onward before returning the tuple. For example, pullback_axial passes 1 and sets
// slot 3; periodic_pullback passes 2 and sets slots 3 and 4.
Ref expansion_gradient(const quorix_core::basis::ExpansionGradient& g, std::size_t extra = 0) {
  Ref out = check(PyTuple_New(static_cast<Py_ssize_t>(3 + extra)));
  // PyTuple_SET_ITEM steals the reference, so each Ref gives up ownership with release().
  PyTuple_SET_ITEM(out.get(), 0, convert::real_rows<3>(g.destination_positions).release());
  PyTuple_SET_ITEM(out.get(), 1, convert::real_rows<3>(g.source_positions).release());
  PyTuple_SET_ITEM(out.get(), 2, ks_array(g.ks).release());
  return out;
}

// Counts in the fixed order: destination modes, destination positions, source modes, source
// positions. cotangent_matrix reads indices 0 and 2 as the matrix row and column counts.
template <class Residual>
std::array<std::uint64_t, 4> counts(const Residual& r) {
  return {r.destination.modes.size(), r.destination.positions.size(), r.source.modes.size(),
          r.source.positions.size()};
}

// Dispatches to the template above for whichever residual the variant holds; all three residual
// types expose the same destination and source members.
std::array<std::uint64_t, 4> counts(const Expansion& e) {
  return std::visit([](const auto& r) { return counts(r); }, e);
}

// Raw arrays converted from the Python arguments. Callers build this before the fpenv Restore
// guard, and checked_tangents turns it into core values after the guard.
struct PositionTangents {
  Ref destination, source, ks;
};

// Converts in the order destination, source, ks. Each conversion is wrapped in bind::argument
// under its parameter name, so the first bad argument in that order is the one reported.
PositionTangents convert_position_tangents(PyObject* d, PyObject* s, PyObject* k) {
  PositionTangents t;
  t.destination = bind::argument("destination_positions", [&] { return convert::real_tangent_array(d); });
  t.source = bind::argument("source_positions", [&] { return convert::real_tangent_array(s); });
  t.ks = bind::argument("ks", [&] { return convert::cotangent_array(k); });
  return t;
}

// Tangents in the form the core calls take: position rows and the pair of wavenumbers.
struct Tangents {
  std::vector<Position> destination, source;
  Wavenumbers ks{};
};

// Takes the arrays by non-const reference because position_tangent and wavenumber_tangent take
// Ref&.
Tangents checked_tangents(PositionTangents& t) {
  Tangents out;
  out.destination = position_tangent(t.destination);
  out.source = position_tangent(t.source);
  out.ks = wavenumber_tangent(t.ks);
  return out;
}

// ---- ExpansionContext --------------------------------------------------------

PyObject* ExpansionContext_type = nullptr;

// Returns a reference into the object held by self; it stays usable only while self is alive.
const Expansion& expansion_of(PyObject* self) { return ExpansionObject::get(self); }

Ref wrap_expansion(Expansion&& e) {
  return ExpansionObject::wrap(ExpansionContext_type, std::move(e));
}

// The order matches the five names unpacked from bind::fastcall<5> in state_spec.
constexpr bind::Param kSpecParams[] = {
    {"destination_modes"}, {"destination_positions"}, {"source_modes"}, {"source_positions"}, {"family"}};
constexpr bind::Signature kSpecSig{"ExpansionContext._state_spec()", kSpecParams};

// Returns the byte size of a saved ExpansionContext state for the given counts and family. The
// residual's own size is counted, plus one for the leading family byte. For example, if the chosen
// residual's state_size gives 400, the result is 401: byte 0 is the family and bytes 1 to 400 are
// the residual state that from_state reads back.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [dm, dp, sm, sp, fam] = bind::fastcall<5>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t d_m = bind::argument("destination_modes", [&] { return records::uint64(dm); });
    const std::uint64_t d_p = bind::argument("destination_positions", [&] { return records::uint64(dp); });
    const std::uint64_t s_m = bind::argument("source_modes", [&] { return records::uint64(sm); });
    const std::uint64_t s_p = bind::argument("source_positions", [&] { return records::uint64(sp); });
    const std::uint8_t family = bind::argument("family", [&] { return records::uint8(fam); });
    quorix_core::fpenv::Restore guard;
    // An immediately invoked lambda picks the residual type by family. Family values other than 0,
    // 1 and 2 raise through value_error, which never returns.
    quorix_core::Result<std::uint64_t> inner = [&]() -> quorix_core::Result<std::uint64_t> {
      switch (family) {
        case 0: return sw::ExpansionResidual::state_size(d_m, d_p, s_m, s_p);
        case 1: return cw::ExpansionResidual::state_size(d_m, d_p, s_m, s_p);
        case 2: return to_sw::ToSwResidual::state_size(d_m, d_p, s_m, s_p);
        default: value_error(kInvalidFamily);
      }
    }();
    const std::uint64_t size = records::unwrap(std::move(inner));
    // Adding the family byte to the largest uint64 would wrap to 0, so that one value is rejected
    // before the addition.
    if (size == std::numeric_limits<std::uint64_t>::max()) value_error("saved expansion size overflow");
    return PyLong_FromUnsignedLongLong(size + 1);
  });
}

// Produces the saved state in the layout state_spec sizes: the family byte, then the held
// residual's own state.
PyObject* state(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    return context::tagged_state_array(expansion_of(self)).release();
  });
}

// Restores a residual of type R from the bytes after the family byte and returns it inside the
// Expansion variant.
template <class R>
Expansion restored(std::span<const std::uint8_t> bytes) {
  return context::restore_alternative<R, Expansion>(bytes);
}

constexpr bind::Signature kFromStateSig{"ExpansionContext._from_state()", holder::kStateParams};

// Reverses _state: byte 0 selects the residual family, and the rest of the bytes go to that
// residual's restore.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [state_obj] = bind::fastcall<1>(kFromStateSig, args, nargsf, kwnames);
    Ref array = bind::argument("state", [&] { return context::state_argument(state_obj); });
    quorix_core::fpenv::Restore guard;
    // An empty state is rejected before bytes[0] and bytes.subspan(1) are used, since both rely on
    // at least one byte being present.
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())) == 0) value_error("empty expansion state");
    const std::span<const std::uint8_t> bytes = context::state_bytes(array);
    // For a state of exactly one byte, this span is empty; whether that is accepted is up to the
    // chosen residual's restore.
    const std::span<const std::uint8_t> inner = bytes.subspan(1);
    Expansion e = [&] {
      switch (bytes[0]) {
        case 0: return restored<sw::ExpansionResidual>(inner);
        case 1: return restored<cw::ExpansionResidual>(inner);
        case 2: return restored<to_sw::ToSwResidual>(inner);
        default: value_error(kInvalidFamily);
      }
    }();
    // The reference to the state array is dropped once the residual has been rebuilt; bytes points
    // into that array and is not used past this point.
    array = Ref();
    return wrap_expansion(std::move(e)).release();
  });
}

constexpr bind::Param kPushParams[] = {{"destination_positions"}, {"source_positions"}, {"ks"}};
constexpr bind::Signature kPushSig{"ExpansionContext.pushforward()", kPushParams};

// The cylindrical residual is called through pushforward_impl with std::nullopt for the axial
// tangent, while the other two families use pushforward. All three cases return the same Matrix
// type.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [d, s, k] = bind::fastcall<3>(kPushSig, args, nargsf, kwnames);
    // Python arguments are converted before the fpenv Restore guard is created; core-value checks
    // and the core call happen after it.
    PositionTangents arrays = convert_position_tangents(d, s, k);
    quorix_core::fpenv::Restore guard;
    const Tangents t = checked_tangents(arrays);
    const Expansion& e = expansion_of(self);
    // context::detached takes the lambda's Result and yields the Matrix it holds.
    const convert::Matrix out = context::detached([&]() -> quorix_core::Result<convert::Matrix> {
      return std::visit(
          [&](const auto& r) -> quorix_core::Result<convert::Matrix> {
            // The branch is chosen at compile time per variant alternative, so only the
            // cylindrical residual's pushforward_impl is ever named.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, cw::ExpansionResidual>) {
              return r.pushforward_impl(t.destination, t.source, t.ks, std::nullopt);
            } else {
              return r.pushforward(t.destination, t.source, t.ks);
            }
          },
          e);
    });
    return convert::matrix(out).release();
  });
}

constexpr bind::Param kPushAxialParams[] = {{"destination_positions"}, {"source_positions"}, {"ks"}, {"kz"}};
constexpr bind::Signature kPushAxialSig{"ExpansionContext.pushforward_axial()", kPushAxialParams};

// Like pushforward, but also takes tangents of the axial wavenumbers as kz. This is only allowed
// when the context holds a cylindrical-to-cylindrical residual; all arguments are converted before
// that check, so argument errors are reported ahead of kNotAxial.
PyObject* pushforward_axial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [d, s, k, z] = bind::fastcall<4>(kPushAxialSig, args, nargsf, kwnames);
    PositionTangents arrays = convert_position_tangents(d, s, k);
    Ref kz = bind::argument("kz", [&] { return convert::real_tangent_array(z); });
    quorix_core::fpenv::Restore guard;
    const Tangents t = checked_tangents(arrays);
    // The expected length is taken from kz itself, so any length passes here and matching it to
    // the basis is left to pushforward_impl.
    const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(kz.get())));
    const std::vector<double> axial = convert::vector_tangent<double>(kz, n);
    const auto* c = std::get_if<cw::ExpansionResidual>(&expansion_of(self));
    if (c == nullptr) value_error(kNotAxial);
    convert::Matrix out = context::detached([&] {
      return c->pushforward_impl(t.destination, t.source, t.ks, std::span<const double>(axial));
    });
    return convert::matrix(out).release();
  });
}

// Both pullbacks take the single cotangent parameter list from records::kCotangentParams.
constexpr bind::Signature kPullSig{"ExpansionContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kPullAxialSig{"ExpansionContext.pullback_axial()", records::kCotangentParams};

// Converts the cotangent with the shape (destination modes, source modes) from counts. For
// example, a context with 6 destination modes and 4 source modes expects a 6 by 4 cotangent.
convert::Matrix cotangent_matrix(PyObject* obj, const std::array<std::uint64_t, 4>& n) {
  Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(obj); });
  return convert::matrix_cotangent(cotangent, n[0], n[2]);
}

// Returns a 3-tuple of gradients: destination positions, source positions and ks.
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullSig, args, nargsf, kwnames);
    const Expansion& e = expansion_of(self);
    quorix_core::fpenv::Restore guard;
    const convert::Matrix m = cotangent_matrix(c, counts(e));
    const quorix_core::basis::ExpansionGradient g =
        context::detached([&] { return std::visit([&](const auto& r) { return r.pullback(m); }, e); });
    return expansion_gradient(g).release();
  });
}

// Returns a 4-tuple: the three pullback gradients plus the axial wavenumber gradients in slot 3.
// The cotangent is converted before the family check, so a bad cotangent is reported ahead of
// kNotAxial.
PyObject* pullback_axial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullAxialSig, args, nargsf, kwnames);
    const Expansion& e = expansion_of(self);
    quorix_core::fpenv::Restore guard;
    const convert::Matrix m = cotangent_matrix(c, counts(e));
    const auto* r = std::get_if<cw::ExpansionResidual>(&e);
    if (r == nullptr) value_error(kNotAxial);
    // pullback_axial returns a pair; the axial part is moved into a one-dimensional array for slot
    // 3.
    auto [g, axial] = context::detached([&] { return r->pullback_axial(m); });
    Ref out = expansion_gradient(g, 1);
    PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::move(axial)).release());
    return out.release();
  });
}

// Expands to the function pointer, cast through void*, followed by the fastcall flags. A trailing
// "| METH_STATIC" after a use therefore ORs onto those flags.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// The "--\n\n" line after each signature marks it as the text signature. The table ends with the
// null sentinel entry.
PyMethodDef kExpansionContextMethods[] = {
    {"_state_spec", QX_FASTCALL(state_spec) | METH_STATIC,
     "_state_spec(destination_modes, destination_positions, source_modes, source_positions, family)\n--\n\n"},
    {"_state", state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_FASTCALL(from_state) | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(pushforward), "pushforward($self, destination_positions, source_positions, ks)\n--\n\n"},
    {"pushforward_axial", QX_FASTCALL(pushforward_axial),
     "pushforward_axial($self, destination_positions, source_positions, ks, kz)\n--\n\n"},
    {"pullback", QX_FASTCALL(pullback), "pullback($self, cotangent)\n--\n\n"},
    {"pullback_axial", QX_FASTCALL(pullback_axial),
     "pullback_axial($self, cotangent)\n--\n\n"
     "Gradients of positions, medium ks and sorted distinct shared axial wavenumbers."},
    {nullptr, nullptr, 0, nullptr},
};
// The registry is given the address of ExpansionContext_type, which wrap_expansion reads when
// building every ExpansionContext.
QX_CONTEXT_TYPE_SPEC(ExpansionContext, Expansion)
const registry::ClassSpec kExpansionContextClass{"ExpansionContext", &kExpansionContextSpec,
                                                 &ExpansionContext_type};

// ---- PeriodicToCwContext -----------------------------------------------------

PyObject* PeriodicToCwContext_type = nullptr;
using Periodic = periodic::PeriodicToCwResidual;

// There is no family parameter here: this context holds only PeriodicToCwResidual.
constexpr bind::Param kPeriodicSpecParams[] = {
    {"destination_modes"}, {"destination_positions"}, {"source_modes"}, {"source_positions"}};
constexpr bind::Signature kPeriodicSpecSig{"PeriodicToCwContext._state_spec()", kPeriodicSpecParams};

// Unlike ExpansionContext._state_spec, no byte is added for a family tag, because the whole saved
// state is the residual's own state.
PyObject* periodic_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [dm, dp, sm, sp] = bind::fastcall<4>(kPeriodicSpecSig, args, nargsf, kwnames);
    const std::uint64_t d_m = bind::argument("destination_modes", [&] { return records::uint64(dm); });
    const std::uint64_t d_p = bind::argument("destination_positions", [&] { return records::uint64(dp); });
    const std::uint64_t s_m = bind::argument("source_modes", [&] { return records::uint64(sm); });
    const std::uint64_t s_p = bind::argument("source_positions", [&] { return records::uint64(sp); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(records::unwrap(Periodic::state_size(d_m, d_p, s_m, s_p)));
  });
}

constexpr bind::Signature kPeriodicFromStateSig{"PeriodicToCwContext._from_state()", holder::kStateParams};

// Restoring is delegated to holder::from_state_method with the periodic type object and this
// signature.
PyObject* periodic_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<Periodic>(PeriodicToCwContext_type, kPeriodicFromStateSig, args, nargsf, kwnames);
}

constexpr bind::Param kPeriodicPushParams[] = {
    {"destination_positions"}, {"source_positions"}, {"ks"}, {"kz"}, {"period"}};
constexpr bind::Signature kPeriodicPushSig{"PeriodicToCwContext.pushforward()", kPeriodicPushParams};

// The kz tangent must have one value per destination mode. For example, 5 destination modes expect
// 5 kz values. The period tangent is a single real number converted before the fpenv guard.
PyObject* periodic_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [d, s, k, z, p] = bind::fastcall<5>(kPeriodicPushSig, args, nargsf, kwnames);
    PositionTangents arrays = convert_position_tangents(d, s, k);
    Ref kz = bind::argument("kz", [&] { return convert::real_tangent_array(z); });
    const double period = bind::argument("period", [&] { return records::real_number(p); });
    quorix_core::fpenv::Restore guard;
    const Tangents t = checked_tangents(arrays);
    const Periodic& r = PeriodicObject::get(self);
    const std::vector<double> axial = convert::vector_tangent<double>(kz, r.destination.modes.size());
    const convert::Matrix out =
        context::detached([&] { return r.pushforward(t.destination, t.source, period, t.ks, axial); });
    return convert::matrix(out).release();
  });
}

constexpr bind::Signature kPeriodicPullSig{"PeriodicToCwContext.pullback()", records::kCotangentParams};

// Returns a 5-tuple: destination position, source position and ks gradients, then the kz gradients
// in slot 3 and the period gradient as a float in slot 4.
PyObject* periodic_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPeriodicPullSig, args, nargsf, kwnames);
    const Periodic& r = PeriodicObject::get(self);
    quorix_core::fpenv::Restore guard;
    const convert::Matrix m = cotangent_matrix(c, counts(r));
    periodic::PeriodicToCwGradient g = context::detached([&] { return r.pullback(m); });
    // Two extra slots are reserved for the kz and period gradients, which are filled just below.
    Ref out = expansion_gradient(g.positions, 2);
    PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::move(g.kz)).release());
    PyTuple_SET_ITEM(out.get(), 4, check(PyFloat_FromDouble(g.period)).release());
    return out.release();
  });
}

QX_SAVED_CONTEXT_TYPE(PeriodicToCwContext, Periodic, periodic_state_spec,
                      "_state_spec(destination_modes, destination_positions, source_modes, source_positions)",
                      periodic_from_state, periodic_pushforward,
                      "pushforward($self, destination_positions, source_positions, ks, kz, period)",
                      periodic_pullback)
const registry::ClassSpec kPeriodicToCwContextClass{"PeriodicToCwContext", &kPeriodicToCwContextSpec,
                                                    &PeriodicToCwContext_type};

// ---- module functions --------------------------------------------------------

Wavenumbers wavenumbers(PyObject* obj) {
  // Exactly two complex numbers, read as plain values rather than as a tangent array.
  return records::fixed<2>(obj, [](PyObject* o) { return records::complex_number(o); });
}

// (C-ordered matrix, context).
Ref record(const convert::Matrix& m, Ref context) { return records::pair(convert::matrix(m), std::move(context)); }

// The destination and source mode types may differ, e.g. spherical destination modes with
// cylindrical source modes in cw_to_sw.
template <class DestinationMode, class SourceMode>
struct Bases {
  quorix_core::basis::Basis<DestinationMode> destination;
  quorix_core::basis::Basis<SourceMode> source;
};

// Converts destination, source, destination_positions, source_positions in
// this order.
template <class D, class S, class DConvert, class SConvert>
Bases<D, S> bases(PyObject* const* a, DConvert&& d, SConvert&& s) {
  // Reads a[0] to a[3], so each caller's parameter list must start with destination, source,
  // destination_positions, source_positions in that order.
  Bases<D, S> b;
  b.destination.modes = bind::argument("destination", [&] { return d(a[0]); });
  b.source.modes = bind::argument("source", [&] { return s(a[1]); });
  b.destination.positions = bind::argument("destination_positions", [&] { return modes::positions(a[2]); });
  b.source.positions = bind::argument("source_positions", [&] { return modes::positions(a[3]); });
  return b;
}

using quorix_core::cw::Mode;
using SwMode = quorix_core::sw::Mode;

// After the four basis arguments: a[4] is ks, a[5] is helicity and a[6] is singular.
constexpr bind::Param kExpansionParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                            {"source_positions"}, {"ks"}, {"helicity"}, {"singular"}};
constexpr bind::Signature kExpansionSig{"expansion()", kExpansionParams};

// Returns (matrix, context), where the context holds the spherical residual (family 0) for later
// pushforward, pullback and saving.
PyObject* expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<7>(kExpansionSig, args, nargsf, kwnames);
    auto b = bases<SwMode, SwMode>(a.data(), modes::spherical_modes, modes::spherical_modes);
    const Wavenumbers ks = bind::argument("ks", [&] { return wavenumbers(a[4]); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(a[5]); });
    const bool singular = bind::argument("singular", [&] { return records::flag(a[6]); });
    quorix_core::fpenv::Restore guard;
    // The bases are moved into the core call, so b is not used after this point.
    auto [m, r] = context::detached(
        [&] { return sw::expansion(std::move(b.destination), std::move(b.source), ks, helicity, singular); });
    return record(m, wrap_expansion(Expansion{std::move(r)})).release();
  });
}

constexpr bind::Param kCylindricalParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                              {"source_positions"}, {"ks"}, {"singular"}};
constexpr bind::Signature kCylindricalSig{"cylindrical_expansion()", kCylindricalParams};

// The cylindrical counterpart, with no helicity argument; its context holds family 1.
PyObject* cylindrical_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<6>(kCylindricalSig, args, nargsf, kwnames);
    auto b = bases<Mode, Mode>(a.data(), modes::cylindrical_modes, modes::cylindrical_modes);
    const Wavenumbers ks = bind::argument("ks", [&] { return wavenumbers(a[4]); });
    const bool singular = bind::argument("singular", [&] { return records::flag(a[5]); });
    quorix_core::fpenv::Restore guard;
    auto [m, r] = context::detached(
        [&] { return cw::expansion(std::move(b.destination), std::move(b.source), ks, singular); });
    return record(m, wrap_expansion(Expansion{std::move(r)})).release();
  });
}

constexpr bind::Param kToSwParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                       {"source_positions"}, {"ks"}, {"helicity"}};
constexpr bind::Signature kToSwSig{"cw_to_sw()", kToSwParams};

// Spherical destination and cylindrical source; the resulting context holds family 2.
PyObject* cw_to_sw(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<6>(kToSwSig, args, nargsf, kwnames);
    auto b = bases<SwMode, Mode>(a.data(), modes::spherical_modes, modes::cylindrical_modes);
    const Wavenumbers ks = bind::argument("ks", [&] { return wavenumbers(a[4]); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(a[5]); });
    quorix_core::fpenv::Restore guard;
    auto [m, r] = context::detached(
        [&] { return to_sw::to_sw_matrix(std::move(b.destination), std::move(b.source), ks, helicity); });
    return record(m, wrap_expansion(Expansion{std::move(r)})).release();
  });
}

constexpr bind::Param kPeriodicParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                           {"source_positions"}, {"ks"}, {"period"}, {"helicity"}};
constexpr bind::Signature kPeriodicSig{"periodic_to_cw()", kPeriodicParams};

// Cylindrical destination and spherical source. The context is a PeriodicToCwContext, whose type
// is looked up through the registry by its class spec.
PyObject* periodic_to_cw(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<7>(kPeriodicSig, args, nargsf, kwnames);
    auto b = bases<Mode, SwMode>(a.data(), modes::cylindrical_modes, modes::spherical_modes);
    const Wavenumbers ks = bind::argument("ks", [&] { return wavenumbers(a[4]); });
    const double period = bind::argument("period", [&] { return records::real_number(a[5]); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(a[6]); });
    quorix_core::fpenv::Restore guard;
    auto [m, r] = context::detached([&] {
      return periodic::periodic_to_cw_matrix(std::move(b.destination), std::move(b.source), ks, period, helicity);
    });
    Ref ctx = PeriodicObject::wrap(registry::type_object(kPeriodicToCwContextClass), std::move(r));
    return record(m, std::move(ctx)).release();
  });
}

// No sentinel entry: the four definitions are exported one by one through kFunctions, not as a
// single null-terminated table.
PyMethodDef kFunctionDefs[] = {
    {"cw_to_sw", QX_FASTCALL(cw_to_sw),
     "cw_to_sw(destination, source, destination_positions, source_positions, ks, helicity)\n--\n\n"
     "Record the expansion of a cylindrical basis in a spherical one: `cw::to_sw_matrix`."},
    {"cylindrical_expansion", QX_FASTCALL(cylindrical_expansion),
     "cylindrical_expansion(destination, source, destination_positions, source_positions, ks, singular)\n--\n\n"
     "Record the expansion matrix between two cylindrical bases: `cw::expansion`."},
    {"expansion", QX_FASTCALL(expansion),
     "expansion(destination, source, destination_positions, source_positions, ks, helicity, singular)\n--\n\n"
     "Record the expansion matrix between two spherical bases: `sw::expansion`."},
    {"periodic_to_cw", QX_FASTCALL(periodic_to_cw),
     "periodic_to_cw(destination, source, destination_positions, source_positions, ks, period, helicity)\n--\n\n"
     "Record the expansion of z-periodic spherical in cylindrical waves: `sw::periodic_to_cw_matrix`."},
};

#undef QX_FASTCALL

}  // namespace

// The order here is the order in which the two classes are listed to the module.
const registry::ClassSpec* const kClasses[2] = {&kExpansionContextClass, &kPeriodicToCwContextClass};
// Points at each entry of kFunctionDefs in table order; the count of 4 must match that table.
PyMethodDef* const kFunctions[4] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2], &kFunctionDefs[3]};

}  // namespace quorix_py::expansion
