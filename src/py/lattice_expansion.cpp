// Lattice expansion matrices for Python: the spherical and cylindrical
// expansions over a Bloch lattice, with their context. The saved state of a
// LatticeExpansionContext is a kind byte (0 spherical, 1 cylindrical)
// followed by the residual's own state.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/cw/lattice_expansion.hpp"
#include "core/fpenv/restore.hpp"
#include "core/saved/basis.hpp"
#include "core/sw/expansion/lattice.hpp"
#include "py/bind.hpp"
#include "py/context.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/lattice.hpp"
#include "py/modes.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"
#include "py/state.hpp"

namespace quorix_py::lattice {

namespace {

namespace sw = quorix_core::sw::expansion;
namespace cw = quorix_core::cw::expansion;
using convert::Complex;
using quorix_core::basis::Position;
using quorix_core::lattice::cell::BlochLattice;
using Wavenumbers = std::array<Complex, 2>;

using Periodic = std::variant<sw::LatticeExpansionResidual, cw::LatticeExpansionResidual>;
using PeriodicObject = holder::Object<Periodic>;

// Raised when an axial method is called on a context that holds the spherical residual.
constexpr const char* kNotAxial = "axial periodic derivatives require two cylindrical bases";
// Raised for an empty saved state, an unknown kind byte, or a state size the core reports as the
// maximum integer.
constexpr const char* kInvalidContext = "invalid saved lattice context";

// Sets the ValueError first and then unwinds with PythonError. The Python exception is already
// pending when the throw leaves this function.
[[noreturn]] void value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw PythonError{};
}

// ---- tangents and gradients --------------------------------------------------

PyArrayObject* as_array(const Ref& array) { return reinterpret_cast<PyArrayObject*>(array.get()); }

// A rank mismatch is reported as an incompatible-shape layout error rather than a ValueError.
void require_ndim(const Ref& array, int ndim) {
  if (PyArray_NDIM(as_array(array)) != ndim) convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
}

// Any (n, 3) array; the row count and finiteness are the core's checks.
std::vector<Position> position_tangent(Ref& array, const char* message) {
  // The rank must be 2; a wrong column count gets the caller's message instead.
  require_ndim(array, 2);
  if (PyArray_DIM(as_array(array), 1) != 3) value_error(message);
  const convert::View<double> v = convert::view<double>(array);
  std::vector<Position> out(v.shape[0]);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) out[i][j] = v(i, j);
  return out;
}

// The converted but still unchecked tangent arrays, held as references until checked_tangents
// copies them.
struct TangentArrays {
  Ref destination, source, ks, kpar, vectors;
};

// `a` holds the five objects in pushforward order: destination, source, ks, kpar, vectors. ks goes
// through the cotangent converter and the rest through the real tangent converter.
TangentArrays convert_tangents(PyObject* const* a) {
  TangentArrays t;
  t.destination = bind::argument("destination", [&] { return convert::real_tangent_array(a[0]); });
  t.source = bind::argument("source", [&] { return convert::real_tangent_array(a[1]); });
  t.ks = bind::argument("ks", [&] { return convert::cotangent_array(a[2]); });
  t.kpar = bind::argument("kpar", [&] { return convert::real_tangent_array(a[3]); });
  t.vectors = bind::argument("vectors", [&] { return convert::real_tangent_array(a[4]); });
  return t;
}

// The checked tangents copied into plain values, ready for the core call without any Python
// objects.
struct Tangents {
  std::vector<Position> destination, source;
  Wavenumbers ks{};
  std::vector<double> kpar;
  std::vector<double> vectors;  // row i: tangent of lattice vector i
};

Tangents checked_tangents(TangentArrays& a) {
  Tangents t;
  t.destination = position_tangent(a.destination, "destination tangent must have shape (N, 3)");
  t.source = position_tangent(a.source, "source tangent must have shape (N, 3)");
  const std::size_t two[1] = {2};
  // ks must be exactly two finite complex values. The second value is read through the stride.
  const convert::View<Complex> k = convert::finite_tangent<Complex>(a.ks, two);
  t.ks = {k.data[0], k.data[k.strides[0]]};
  // Only the ranks of kpar and vectors are checked here; their lengths are left to the core.
  require_ndim(a.kpar, 1);
  require_ndim(a.vectors, 2);
  t.kpar = convert::view<double>(a.kpar).to_vector();
  const convert::View<double> v = convert::view<double>(a.vectors);
  // The core reads a square d x d tangent; a non-square one must still fail
  // its size check, so it gets a length no square of the dimension matches.
  t.vectors = v.shape[0] == v.shape[1] ? v.to_vector() : std::vector<double>(v.size() + 1, 0.0);
  return t;
}

// The tuple gets 5 + extra slots, but this function fills only slots 0 to 4. Callers passing extra
// must fill the remaining slots before returning the tuple, as pullback_axial does with slot 5.
Ref lattice_gradient(const quorix_core::basis::LatticeExpansionGradient& g, std::size_t extra = 0) {
  Ref out = check(PyTuple_New(static_cast<Py_ssize_t>(5 + extra)));
  PyTuple_SET_ITEM(out.get(), 0, convert::real_rows<3>(g.destination_positions).release());
  PyTuple_SET_ITEM(out.get(), 1, convert::real_rows<3>(g.source_positions).release());
  PyTuple_SET_ITEM(out.get(), 2, records::vector_array(std::vector<Complex>{g.ks[0], g.ks[1]}).release());
  PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::vector<double>(g.kpar)).release());
  // The lattice gradient is returned as a real matrix.
  PyTuple_SET_ITEM(out.get(), 4, convert::owned_matrix(convert::RealMatrix(g.lattice)).release());
  return out;
}

// The destination and source mode counts of whichever residual is held; cotangent_matrix uses them
// to size the cotangent.
std::array<std::uint64_t, 2> mode_counts(const Periodic& p) {
  return std::visit([](const auto& r) -> std::array<std::uint64_t, 2> {
    return {r.destination.modes.size(), r.source.modes.size()};
  }, p);
}

// ---- LatticeExpansionContext -------------------------------------------------

PyObject* LatticeExpansionContext_type = nullptr;

// Borrows the residual stored in the object, so the reference is valid only while self is alive.
const Periodic& periodic_of(PyObject* self) { return PeriodicObject::get(self); }

// LatticeExpansionContext_type starts null. Its address goes into the class spec at the end of the
// file, and wrapping needs that type to have been filled in.
Ref wrap_periodic(Periodic&& p) { return PeriodicObject::wrap(LatticeExpansionContext_type, std::move(p)); }

// Passed to basis_pair_size as its record argument for spherical states.
constexpr std::uint64_t kSphericalRecord = 17;

constexpr bind::Param kSpecParams[] = {
    {"destination_count"}, {"source_count"}, {"destination_positions"}, {"source_positions"}, {"cylindrical"}};
constexpr bind::Signature kSpecSig{"LatticeExpansionContext._state_spec()", kSpecParams};

// Returns the byte length of a saved state for the given counts: the residual's size plus one for
// the kind byte. For example, a core size of 100 returns 101.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [dm, sm, dp, sp, cyl] = bind::fastcall<5>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t nd = bind::argument("destination_count", [&] { return records::uint64(dm); });
    const std::uint64_t ns = bind::argument("source_count", [&] { return records::uint64(sm); });
    const std::uint64_t pd = bind::argument("destination_positions", [&] { return records::uint64(dp); });
    const std::uint64_t ps = bind::argument("source_positions", [&] { return records::uint64(sp); });
    const bool cylindrical = bind::argument("cylindrical", [&] { return records::flag(cyl); });
    quorix_core::fpenv::Restore guard;
    // A cylindrical state is sized by its residual's own state_size. A spherical one uses the
    // generic basis-pair size with the record constant and the residual's kStateTail.
    const std::uint64_t size = records::unwrap(
        cylindrical ? cw::LatticeExpansionResidual::state_size(nd, pd, ns, ps)
                    : quorix_core::saved::basis_pair_size(nd, pd, ns, ps, kSphericalRecord,
                                                          sw::LatticeExpansionResidual::kStateTail));
    // A size of the maximum integer is treated as an invalid combination of counts.
    if (size == std::numeric_limits<std::uint64_t>::max()) value_error(kInvalidContext);
    return PyLong_FromUnsignedLongLong(size + 1);
  });
}

// from_state reads kind 0 as the spherical residual and 1 as the cylindrical one, so the order of
// alternatives in Periodic must stay in step with that tag.
PyObject* state(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    return context::tagged_state_array(periodic_of(self)).release();
  });
}

// Restores residual type R from the bytes after the kind byte and returns it as that alternative
// of Periodic.
template <class R>
Periodic restored(std::span<const std::uint8_t> bytes) {
  return context::restore_alternative<R, Periodic>(bytes);
}

constexpr bind::Signature kFromStateSig{"LatticeExpansionContext._from_state()", holder::kStateParams};

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [state_obj] = bind::fastcall<1>(kFromStateSig, args, nargsf, kwnames);
    Ref array = bind::argument("state", [&] { return context::state_argument(state_obj); });
    quorix_core::fpenv::Restore guard;
    // An empty state is rejected before bytes[0] is read. A one-byte state reaches the residual
    // restore with an empty span.
    if (PyArray_SIZE(as_array(array)) == 0) value_error(kInvalidContext);
    const std::span<const std::uint8_t> bytes = context::state_bytes(array);
    const std::span<const std::uint8_t> inner = bytes.subspan(1);
    Periodic p = [&] {
      switch (bytes[0]) {
        case 0: return restored<sw::LatticeExpansionResidual>(inner);
        case 1: return restored<cw::LatticeExpansionResidual>(inner);
        // value_error never returns, so the lambda needs no return after the default case.
        default: value_error(kInvalidContext);
      }
    }();
    // The state array is dropped once p has been restored; bytes and inner point into it and are
    // not used after this.
    array = Ref();
    return wrap_periodic(std::move(p)).release();
  });
}

// Only the cylindrical residual receives `axial`, through pushforward_impl. The spherical one
// takes the five tangents and never sees it. pushforward passes nullopt and pushforward_axial
// passes a span.
convert::Matrix push(const Periodic& p, const Tangents& t, std::optional<std::span<const double>> axial) {
  return context::detached([&]() -> quorix_core::Result<convert::Matrix> {
    return std::visit(
        [&](const auto& r) -> quorix_core::Result<convert::Matrix> {
          // Selected at compile time for each alternative, because only the cylindrical residual
          // has pushforward_impl with an axial argument.
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, cw::LatticeExpansionResidual>) {
            return r.pushforward_impl(t.destination, t.source, t.ks, t.kpar, t.vectors, axial);
          } else {
            return r.pushforward(t.destination, t.source, t.ks, t.kpar, t.vectors);
          }
        },
        p);
  });
}

constexpr bind::Param kPushParams[] = {{"destination"}, {"source"}, {"ks"}, {"kpar"}, {"vectors"}};
constexpr bind::Signature kPushSig{"LatticeExpansionContext.pushforward()", kPushParams};

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // All five arguments are converted before the guard and checked after it.
    const auto a = bind::fastcall<5>(kPushSig, args, nargsf, kwnames);
    TangentArrays arrays = convert_tangents(a.data());
    quorix_core::fpenv::Restore guard;
    const Tangents t = checked_tangents(arrays);
    return convert::owned_matrix(push(periodic_of(self), t, std::nullopt)).release();
  });
}

constexpr bind::Param kPushAxialParams[] = {{"destination"}, {"source"}, {"ks"}, {"kpar"}, {"vectors"}, {"axial"}};
constexpr bind::Signature kPushAxialSig{"LatticeExpansionContext.pushforward_axial()", kPushAxialParams};

PyObject* pushforward_axial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<6>(kPushAxialSig, args, nargsf, kwnames);
    TangentArrays arrays = convert_tangents(a.data());
    // axial is converted after the five shared tangents, so their conversion errors are reported
    // first.
    Ref axial_array = bind::argument("axial", [&] { return convert::real_tangent_array(a[5]); });
    quorix_core::fpenv::Restore guard;
    const Tangents t = checked_tangents(arrays);
    require_ndim(axial_array, 1);
    const std::vector<double> axial = convert::view<double>(axial_array).to_vector();
    const Periodic& p = periodic_of(self);
    // The kind is checked only after every tangent passes its checks, so shape errors take
    // precedence over the spherical-context error.
    if (!std::holds_alternative<cw::LatticeExpansionResidual>(p)) value_error(kNotAxial);
    return convert::owned_matrix(push(p, t, std::span<const double>(axial))).release();
  });
}

// Both pullbacks take the same single cotangent parameter.
constexpr bind::Signature kPullSig{"LatticeExpansionContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kPullAxialSig{"LatticeExpansionContext.pullback_axial()", records::kCotangentParams};

// The cotangent must match destination by source mode counts. For example, 4 destination and 6
// source modes require a 4 x 6 cotangent.
convert::Matrix cotangent_matrix(PyObject* obj, const Periodic& p) {
  const auto n = mode_counts(p);
  Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(obj); });
  return convert::matrix_cotangent(cotangent, n[0], n[1]);
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullSig, args, nargsf, kwnames);
    const Periodic& p = periodic_of(self);
    quorix_core::fpenv::Restore guard;
    const convert::Matrix m = cotangent_matrix(c, p);
    const quorix_core::basis::LatticeExpansionGradient g =
        context::detached([&] { return std::visit([&](const auto& r) { return r.pullback(m); }, p); });
    return lattice_gradient(g).release();
  });
}

PyObject* pullback_axial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullAxialSig, args, nargsf, kwnames);
    const Periodic& p = periodic_of(self);
    quorix_core::fpenv::Restore guard;
    const convert::Matrix m = cotangent_matrix(c, p);
    // get_if yields null when the spherical residual is held.
    const auto* r = std::get_if<cw::LatticeExpansionResidual>(&p);
    if (r == nullptr) value_error(kNotAxial);
    // Returns the ordinary gradient together with the axial-wavenumber gradient vector.
    auto [g, axial] = context::detached([&] { return r->pullback_axial(m); });
    // One extra slot is reserved; it is filled with the axial gradient on the next line.
    Ref out = lattice_gradient(g, 1);
    PyTuple_SET_ITEM(out.get(), 5, records::vector_array(std::move(axial)).release());
    return out.release();
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// The table ends with a null sentinel. _state_spec and _from_state are static and need no
// instance.
PyMethodDef kLatticeExpansionContextMethods[] = {
    {"_state_spec", QX_FASTCALL(state_spec) | METH_STATIC,
     "_state_spec(destination_count, source_count, destination_positions, source_positions, cylindrical)\n--\n\n"},
    {"_state", state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_FASTCALL(from_state) | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(pushforward), "pushforward($self, destination, source, ks, kpar, vectors)\n--\n\n"},
    {"pushforward_axial", QX_FASTCALL(pushforward_axial),
     "pushforward_axial($self, destination, source, ks, kpar, vectors, axial)\n--\n\n"},
    {"pullback", QX_FASTCALL(pullback), "pullback($self, cotangent)\n--\n\n"},
    {"pullback_axial", QX_FASTCALL(pullback_axial),
     "pullback_axial($self, cotangent)\n--\n\n"
     "Also return gradients of sorted distinct shared axial wavenumbers."},
    {nullptr, nullptr, 0, nullptr},
};
QX_CONTEXT_TYPE_SPEC(LatticeExpansionContext, Periodic)

// ---- module functions --------------------------------------------------------

Wavenumbers wavenumbers(PyObject* obj) {
  // Exactly two complex wavenumbers.
  return records::fixed<2>(obj, [](PyObject* o) { return records::complex_number(o); });
}

std::vector<double> reals(PyObject* obj) {
  return records::sequence(obj, [](PyObject* o) { return records::real_number(o); });
}

// Converted inputs shared by both expansions; helicity is set only for the spherical one.
template <class Mode>
struct Arguments {
  quorix_core::basis::Basis<Mode> destination, source;
  Wavenumbers ks{};
  bool helicity = false;
  std::vector<double> kpar;
  // The lattice vectors, one real sequence per vector, passed with kpar to BlochLattice::make.
  std::vector<std::vector<double>> a;
  Complex eta{};
};

// Converts the arguments in signature order; `helicity` only when `spherical`.
template <class Mode, bool spherical, class ModesConvert>
Arguments<Mode> arguments(PyObject* const* args, ModesConvert&& modes_of) {
  Arguments<Mode> out;
  out.destination.modes = bind::argument("destination", [&] { return modes_of(args[0]); });
  out.source.modes = bind::argument("source", [&] { return modes_of(args[1]); });
  out.destination.positions = bind::argument("destination_positions", [&] { return modes::positions(args[2]); });
  out.source.positions = bind::argument("source_positions", [&] { return modes::positions(args[3]); });
  out.ks = bind::argument("ks", [&] { return wavenumbers(args[4]); });
  // i tracks the next slot, because the spherical signature inserts helicity at 5. Spherical reads
  // kpar, a and eta from 6, 7, 8; cylindrical reads them from 5, 6, 7.
  std::size_t i = 5;
  if constexpr (spherical) out.helicity = bind::argument("helicity", [&] { return records::flag(args[i++]); });
  out.kpar = bind::argument("kpar", [&] { return reals(args[i]); });
  out.a = bind::argument("a", [&] { return records::sequence(args[i + 1], reals); });
  out.eta = bind::argument("eta", [&] { return records::complex_number(args[i + 2]); });
  return out;
}

// The result pair: the expansion matrix and a new context wrapping the residual.
Ref record(const convert::Matrix& m, Periodic&& p) {
  return records::pair(convert::matrix(m), wrap_periodic(std::move(p)));
}

constexpr bind::Param kSphericalParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                            {"source_positions"}, {"ks"}, {"helicity"}, {"kpar"}, {"a"}, {"eta"}};
constexpr bind::Signature kSphericalSig{"lattice_expansion()", kSphericalParams};

PyObject* lattice_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<9>(kSphericalSig, args, nargsf, kwnames);
    auto in = arguments<quorix_core::sw::Mode, true>(a.data(), modes::spherical_modes);
    quorix_core::fpenv::Restore guard;
    // The lattice is built and unwrapped before the core call, so a bad lattice fails without
    // running the expansion.
    const BlochLattice lattice = records::unwrap(BlochLattice::make(in.a, in.kpar));
    // The bases are moved into the core call, and `in` no longer holds them afterwards.
    auto [m, r] = context::detached([&] {
      return sw::lattice_expansion(std::move(in.destination), std::move(in.source), in.ks, in.helicity, lattice,
                                   in.eta);
    });
    // The spherical residual becomes the first alternative, which is saved with kind byte 0.
    return record(m, Periodic{std::move(r)}).release();
  });
}

constexpr bind::Param kCylindricalParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                              {"source_positions"}, {"ks"}, {"kpar"}, {"a"}, {"eta"}};
constexpr bind::Signature kCylindricalSig{"cylindrical_lattice_expansion()", kCylindricalParams};

PyObject* cylindrical_lattice_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<8>(kCylindricalSig, args, nargsf, kwnames);
    // The same conversion path without helicity; kpar follows ks directly.
    auto in = arguments<quorix_core::cw::Mode, false>(a.data(), modes::cylindrical_modes);
    quorix_core::fpenv::Restore guard;
    const BlochLattice lattice = records::unwrap(BlochLattice::make(in.a, in.kpar));
    auto [m, r] = context::detached([&] {
      return cw::lattice_expansion(std::move(in.destination), std::move(in.source), in.ks, lattice, in.eta);
    });
    // The cylindrical residual becomes the second alternative, which is saved with kind byte 1.
    return record(m, Periodic{std::move(r)}).release();
  });
}

}  // namespace

// Registers the context type under its Python name and hands over the type pointer's address for
// filling in.
const registry::ClassSpec kLatticeExpansionContextClass{"LatticeExpansionContext", &kLatticeExpansionContextSpec,
                                                        &LatticeExpansionContext_type};

// lattice.cpp's kFunctions uses slot 0 (cylindrical) and slot 1 (spherical) by index, so this
// order is fixed.
PyMethodDef kExpansionFunctionDefs[2] = {
    {"cylindrical_lattice_expansion", QX_FASTCALL(cylindrical_lattice_expansion),
     "cylindrical_lattice_expansion(destination, source, destination_positions, source_positions, ks, kpar, a, "
     "eta)\n--\n\n"
     "Record the lattice expansion between two cylindrical bases: `cw::lattice_expansion`."},
    {"lattice_expansion", QX_FASTCALL(lattice_expansion),
     "lattice_expansion(destination, source, destination_positions, source_positions, ks, helicity, kpar, a, "
     "eta)\n--\n\n"
     "Record the lattice expansion between two spherical bases: `sw::lattice_expansion`."},
};

#undef QX_FASTCALL

}  // namespace quorix_py::lattice
