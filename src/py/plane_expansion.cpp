// Plane-wave expansions in spherical and cylindrical bases: the record
// functions and PlaneExpansionContext. The coefficient matrix (modes x plane
// waves) is the core's column-major buffer, handed to NumPy in Fortran order.
#include "py/plane_expansion.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/pw/expand.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/numpy.hpp"
#include "py/plane_rows.hpp"
#include "py/records.hpp"
#include "py/registry.hpp"

namespace quorix_py::plane {

namespace {

namespace core = quorix_core::pw::expand;
using convert::Complex;
using Residual = core::ExpansionResidual;
using ContextObject = holder::Object<Residual>;

// ---- arguments ---------------------------------------------------------------

std::vector<core::Vector3> wave_vectors(PyObject* obj) {
  // Each plane wave's wave vector is read through records::fixed<3>, with every component going
  // through complex_number, so a plain float arrives as a complex number with zero imaginary part.
  return records::sequence(obj, [](PyObject* o) { return records::fixed<3>(o, records::complex_number); });
}

// ---- results -----------------------------------------------------------------

std::uint64_t mode_count(const Residual& r) {
  // The basis is a variant, and every alternative has a modes member, so the count is read the
  // same way for spherical and cylindrical bases; pullback uses it as the row count of the
  // cotangent.
  return std::visit([](const auto& b) -> std::uint64_t { return b.modes.size(); }, r.basis);
}

// ---- context -----------------------------------------------------------------

constexpr bind::Param kSpecParams[] = {{"multipoles"}, {"positions"}, {"modes"}, {"cylindrical", false}};
// The tangents come in the order positions, then wave vectors, matching the two arguments of the
// residual's pushforward.
constexpr bind::Param kPushforwardParams[] = {{"positions"}, {"vectors"}};
// The unnumbered parameter list above gives cylindrical the default false, so it may be omitted;
// it then arrives as a null object, which state_spec reads as false.
constexpr bind::Signature kSpecSig{"PlaneExpansionContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromStateSig{"PlaneExpansionContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforwardSig{"PlaneExpansionContext.pushforward()", kPushforwardParams};
constexpr bind::Signature kPullbackSig{"PlaneExpansionContext.pullback()", records::kCotangentParams};

// Stays null until something writes through the address that kPlaneExpansionContextClass holds;
// from_state passes this pointer on as the type of the object it builds.
PyObject* PlaneExpansionContext_type = nullptr;

// Gives the state size a saved context would have for the given counts, through
// Residual::state_size, without building a context.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, q_obj, w_obj, c_obj] = bind::fastcall<4>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("multipoles", [&] { return records::uint64(n_obj); });
    const std::uint64_t q = bind::argument("positions", [&] { return records::uint64(q_obj); });
    const std::uint64_t w = bind::argument("modes", [&] { return records::uint64(w_obj); });
    // An omitted cylindrical arrives as null and short-circuits to false before records::flag is
    // reached, so only a passed value has to be an actual bool.
    const bool cylindrical =
        c_obj != nullptr && bind::argument("cylindrical", [&] { return records::flag(c_obj); });
    // The guard is created only after all arguments are converted and lives until the result is
    // returned, so it spans the core call.
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(records::unwrap(Residual::state_size(n, q, w, cylindrical)));
  });
}

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<Residual>(PlaneExpansionContext_type, kFromStateSig, args, nargsf, kwnames);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [positions_obj, vectors_obj] = bind::fastcall<2>(kPushforwardSig, args, nargsf, kwnames);
    // Position tangents are converted as real arrays and wave-vector tangents as cotangent arrays,
    // which are read below as complex.
    Ref positions = bind::argument("positions", [&] { return convert::real_tangent_array(positions_obj); });
    Ref vectors = bind::argument("vectors", [&] { return convert::cotangent_array(vectors_obj); });
    quorix_core::fpenv::Restore guard;
    // Both arrays must be 2-D with three columns; triple_rows copies them into vectors of triples.
    const auto dr = triple_rows<double>(positions, "position tangent");
    const auto dk = triple_rows<Complex>(vectors, "wavevector tangent");
    // Dropping the array references here, while the lock is still held, is possible because dr and
    // dk already hold copies of the data.
    positions = Ref();
    vectors = Ref();
    const Residual& r = ContextObject::get(self);
    // The residual's pushforward runs with the lock released, and only the local copies dr and dk
    // are passed to it.
    convert::Matrix out = context::detached([&] { return r.pushforward(dr, dk); });
    return convert::owned_matrix(std::move(out)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The cotangent's shape is (modes, plane waves); with 10 modes and 4 wave vectors, for example,
  // it must be 10 x 4. The gradient comes back as the pair (real (q, 3) positions, complex (n, 3)
  // wave vectors).
  return matrix_pullback<Residual>(
      kPullbackSig, self, args, nargsf, kwnames,
      [](const Residual& r) { return std::pair{mode_count(r), r.vectors.size()}; },
      [](core::ExpansionGradient&& g) {
        Ref positions = convert::real_rows<3>(g.positions);
        return records::pair(std::move(positions), complex_rows(g.vectors));
      });
}

// The fastcall signature differs from PyCFunction, so the pointer is cast through void*; the flags
// tell Python to call it with a vector of arguments plus keyword names.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// The two strings are the text signatures of _state_spec and pushforward; $self marks pushforward
// as a bound method.
QX_SAVED_CONTEXT_TYPE(PlaneExpansionContext, Residual, state_spec,
                      "_state_spec(multipoles, positions, modes, cylindrical=False)", from_state, pushforward,
                      "pushforward($self, positions, vectors)", pullback)

// ---- module functions --------------------------------------------------------

constexpr bind::Param kRecordParams[] = {{"modes"},         {"positions"}, {"vectors"},
                                         {"polarizations"}, {"helicity"},  {"fixed_vectors"}};
// Both record functions share kRecordParams; only the name in the signature differs.
constexpr bind::Signature kSphericalSig{"plane_expansion()", kRecordParams};
constexpr bind::Signature kCylindricalSig{"cylindrical_plane_expansion()", kRecordParams};

// Mode selects the basis type, and mode_item converts one Python item into one mode of that type.
template <class Mode, class ModeItem>
PyObject* expansion_record(const bind::Signature& sig, ModeItem&& mode_item, PyObject* const* args,
                           Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [modes, positions, vectors, pols, helicity_obj, fixed_obj] = bind::fastcall<6>(sig, args, nargsf, kwnames);
    quorix_core::basis::Basis<Mode> basis;
    basis.modes = bind::argument("modes", [&] { return records::sequence(modes, mode_item); });
    basis.positions = bind::argument("positions", [&] { return ::quorix_py::modes::positions(positions); });
    std::vector<core::Vector3> k = bind::argument("vectors", [&] { return wave_vectors(vectors); });
    // Polarizations become one byte each; a bytes or bytearray object is copied as it is, and any
    // other sequence is read item by item, each in the range 0 to 255.
    std::vector<std::uint8_t> p = bind::argument("polarizations", [&] { return records::byte_values(pols); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    const bool fixed_vectors = bind::argument("fixed_vectors", [&] { return records::flag(fixed_obj); });
    // The guard starts after every argument has been converted, so it covers only the core
    // computation and the building of the result.
    quorix_core::fpenv::Restore guard;
    core::Expansion result = context::detached([&] {
      // The basis, wave vectors and polarizations are moved into the core call and are empty
      // afterwards.
      return core::expansion(quorix_core::basis::MultipoleBasis(std::move(basis)), std::move(k), std::move(p),
                             helicity, fixed_vectors);
    });
    // The coefficient values and the residual both become Python objects; the residual backs the
    // returned context.
    return finish_plane_expansion(std::move(result.values), std::move(result.residual)).release();
  });
}

PyObject* plane_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return expansion_record<quorix_core::sw::Mode>(kSphericalSig, modes::spherical_mode, args, nargsf, kwnames);
}

PyObject* cylindrical_plane_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return expansion_record<quorix_core::cw::Mode>(kCylindricalSig, modes::cylindrical_mode, args, nargsf, kwnames);
}

}  // namespace

// Gives the registry the class name, the spec and the address of PlaneExpansionContext_type, the
// pointer that from_state reads.
const registry::ClassSpec kPlaneExpansionContextClass{"PlaneExpansionContext", &kPlaneExpansionContextSpec,
                                                      &PlaneExpansionContext_type};

Ref finish_plane_expansion(quorix_core::numerics::memory::Matrix&& values, core::ExpansionResidual&& residual) {
  Ref array = convert::owned_matrix(std::move(values));
  // The residual is moved into a new context object of the type the registry holds for
  // kPlaneExpansionContextClass.
  Ref ctx = ContextObject::wrap(registry::type_object(kPlaneExpansionContextClass), std::move(residual));
  return records::pair(std::move(array), std::move(ctx));
}

// The "\n--\n\n" after the first docstring line follows the CPython convention that makes that
// line the function's __text_signature__.
PyMethodDef kCylindricalPlaneExpansionDef = {
    "cylindrical_plane_expansion", QX_FASTCALL(cylindrical_plane_expansion),
    "cylindrical_plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)\n--\n\n"
    "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`."};
PyMethodDef kPlaneExpansionDef = {
    "plane_expansion", QX_FASTCALL(plane_expansion),
    "plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)\n--\n\n"
    "Record the expansion of plane waves in a spherical basis: `pw::expansion`."};

#undef QX_FASTCALL

}  // namespace quorix_py::plane
