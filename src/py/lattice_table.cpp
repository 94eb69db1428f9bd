// The spherical lattice expansion from lattice sums the caller tabulated
// (axes: destination position, source position, channel, harmonic), with its
// context. The table is copied into an owned C-ordered buffer before the
// interpreter lock is released, so no other thread can change or free it
// while the core reads it.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/saved/basis.hpp"
#include "core/sw/expansion/lattice.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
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
using convert::Complex;
using Residual = sw::LatticeExpansionFromTableResidual;
using TableObject = holder::Object<Residual>;

// Type object for the context, reached through kLatticeExpansionFromTableContextClass; both
// from_state and lattice_expansion_from_table wrap residuals with it.
PyObject* LatticeExpansionFromTableContext_type = nullptr;

// Passed to basis_pair_size together with Residual::kStateTail when state_spec computes the
// saved-state size.
constexpr std::uint64_t kModeRecord = 17;

// A four-dimensional complex128 array (TypeError otherwise).
Ref table_array(PyObject* obj) { return convert::typed_array(obj, NPY_COMPLEX128, 4); }

// The table axes in order: destination positions, source positions, channels, harmonics.
// pushforward requires tangents of exactly this shape, and pullback returns this shape.
std::array<std::size_t, 4> table_shape(const Residual& r) {
  return {r.destination_positions, r.source_positions, r.channels, r.harmonics};
}

constexpr bind::Param kSpecParams[] = {
    {"destination_count"}, {"source_count"}, {"destination_positions"}, {"source_positions"}};
constexpr bind::Signature kSpecSig{"LatticeExpansionFromTableContext._state_spec()", kSpecParams};

// Reports the saved-state size for the given counts as a Python int. basis_pair_size takes the
// destination count and positions first and then the source pair, which differs from the parameter
// order.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [dm, sm, dp, sp] = bind::fastcall<4>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t nd = bind::argument("destination_count", [&] { return records::uint64(dm); });
    const std::uint64_t ns = bind::argument("source_count", [&] { return records::uint64(sm); });
    const std::uint64_t pd = bind::argument("destination_positions", [&] { return records::uint64(dp); });
    const std::uint64_t ps = bind::argument("source_positions", [&] { return records::uint64(sp); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(
        records::unwrap(quorix_core::saved::basis_pair_size(nd, pd, ns, ps, kModeRecord, Residual::kStateTail)));
  });
}

constexpr bind::Signature kFromStateSig{"LatticeExpansionFromTableContext._from_state()", holder::kStateParams};

// Rebuilds a Residual from saved state into an object of this context type.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<Residual>(LatticeExpansionFromTableContext_type, kFromStateSig, args, nargsf,
                                             kwnames);
}

constexpr bind::Param kPushParams[] = {{"tangent"}};
constexpr bind::Signature kPushSig{"LatticeExpansionFromTableContext.pushforward()", kPushParams};

// The table tangent must be finite with exactly table_shape and is copied flat before the core
// step; the result is an owned matrix.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [t] = bind::fastcall<1>(kPushSig, args, nargsf, kwnames);
    Ref tangent = bind::argument("tangent", [&] { return convert::cotangent_array(t); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = TableObject::get(self);
    const std::array<std::size_t, 4> shape = table_shape(r);
    const std::vector<Complex> values = convert::finite_tangent<Complex>(tangent, shape).to_vector();
    return convert::owned_matrix(context::detached([&] { return r.pushforward(values); })).release();
  });
}

constexpr bind::Signature kPullSig{"LatticeExpansionFromTableContext.pullback()", records::kCotangentParams};

// The cotangent must match the recorded matrix, destination_modes x source_modes; the pulled-back
// table is returned in table_shape.
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(c); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = TableObject::get(self);
    const convert::Matrix m = convert::matrix_cotangent(cotangent, r.destination_modes, r.source_modes);
    std::vector<Complex> table = context::detached([&] { return r.pullback(m); });
    const std::array<std::size_t, 4> shape = table_shape(r);
    return broadcast::shaped(std::move(table), shape).release();
  });
}

// Declares kLatticeExpansionFromTableContextSpec, which the ClassSpec below refers to.
QX_SAVED_CONTEXT_TYPE(LatticeExpansionFromTableContext, Residual, state_spec,
                      "_state_spec(destination_count, source_count, destination_positions, source_positions)",
                      from_state, pushforward, "pushforward($self, tangent)", pullback)

constexpr bind::Param kTableParams[] = {{"destination"}, {"source"}, {"destination_positions"},
                                        {"source_positions"}, {"helicity"}, {"table"}};
constexpr bind::Signature kTableSig{"lattice_expansion_from_table()", kTableParams};

// Reads the two bases with their positions, checks the table's position axes against them, copies
// the table and calls the core. Returns (matrix, context).
PyObject* lattice_expansion_from_table(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<6>(kTableSig, args, nargsf, kwnames);
    quorix_core::basis::Basis<quorix_core::sw::Mode> destination, source;
    destination.modes = bind::argument("destination", [&] { return modes::spherical_modes(a[0]); });
    source.modes = bind::argument("source", [&] { return modes::spherical_modes(a[1]); });
    destination.positions = bind::argument("destination_positions", [&] { return modes::positions(a[2]); });
    source.positions = bind::argument("source_positions", [&] { return modes::positions(a[3]); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(a[4]); });
    Ref table_ref = bind::argument("table", [&] { return table_array(a[5]); });
    quorix_core::fpenv::Restore guard;
    // The axes from the header; the table is copied (in C order) once they fit.
    const convert::View<Complex> tv = convert::view<Complex>(table_ref);
    const std::array<std::size_t, 4> shape{tv.shape[0], tv.shape[1], tv.shape[2], tv.shape[3]};
    // Only the position axes are checked here: 2 destination and 3 source positions need a table
    // shaped (2, 3, C, H). C is passed on as shape[2], while H is not passed on its own.
    if (shape[0] != destination.positions.size() || shape[1] != source.positions.size()) {
      PyErr_SetString(PyExc_ValueError, "table position axes do not match the bases");
      throw PythonError{};
    }
    const std::vector<Complex> table = tv.to_vector();
    // The array reference is dropped once the copy exists, before the core step.
    table_ref = Ref();
    auto [m, r] = context::detached([&] {
      return sw::lattice_expansion_from_table(std::move(destination), std::move(source), helicity, shape[2], table);
    });
    Ref ctx = TableObject::wrap(LatticeExpansionFromTableContext_type, std::move(r));
    return records::pair(convert::owned_matrix(std::move(m)), std::move(ctx)).release();
  });
}

}  // namespace

const registry::ClassSpec kLatticeExpansionFromTableContextClass{
    "LatticeExpansionFromTableContext", &kLatticeExpansionFromTableContextSpec,
    &LatticeExpansionFromTableContext_type};

// A single entry; the array length is fixed at 1.
PyMethodDef kTableFunctionDefs[1] = {
    {"lattice_expansion_from_table",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&lattice_expansion_from_table)),
     METH_FASTCALL | METH_KEYWORDS,
     "lattice_expansion_from_table(destination, source, destination_positions, source_positions, helicity, "
     "table)\n--\n\n"
     "Record a spherical lattice expansion from tabulated sums: `sw::lattice_expansion_from_table`."},
};

}  // namespace quorix_py::lattice
