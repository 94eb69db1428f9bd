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
#include "py/numpy.hpp"
#include "py/records.hpp"

namespace quorix_py::plane {

namespace {

namespace core = quorix_core::pw::expand;
using convert::Complex;
using Residual = core::ExpansionResidual;
using ContextObject = holder::Object<Residual>;

// ---- arguments ---------------------------------------------------------------

// The four items of a mode tuple.
PyObject* const* mode_items(PyObject* obj) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 4) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 4, but got tuple of length %zd", n);
    throw PythonError{};
  }
  return &PyTuple_GET_ITEM(obj, 0);
}

std::pair<std::uint64_t, quorix_core::sw::Mode> spherical_mode(PyObject* obj) {
  PyObject* const* item = mode_items(obj);
  quorix_core::sw::Mode mode;
  const std::uint64_t index = records::uint64(item[0]);
  mode.l = static_cast<std::uint32_t>(records::int32(item[1]));
  mode.m = records::int32(item[2]);
  mode.pol = records::uint8(item[3]);
  return {index, mode};
}

std::pair<std::uint64_t, quorix_core::cw::Mode> cylindrical_mode(PyObject* obj) {
  PyObject* const* item = mode_items(obj);
  quorix_core::cw::Mode mode;
  const std::uint64_t index = records::uint64(item[0]);
  mode.kz = records::real_number(item[1]);
  mode.m = records::int32(item[2]);
  mode.pol = records::uint8(item[3]);
  return {index, mode};
}

// A bytes or bytearray object, or a sequence of integers 0 to 255.
std::vector<std::uint8_t> polarization_bytes(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return {p, p + PyBytes_GET_SIZE(obj)};
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return {p, p + PyByteArray_GET_SIZE(obj)};
  }
  return records::sequence(obj, [](PyObject* o) { return records::uint8(o); });
}

std::vector<core::Vector3> wave_vectors(PyObject* obj) {
  return records::sequence(obj, [](PyObject* o) { return records::fixed<3>(o, records::complex_number); });
}

// ---- results -----------------------------------------------------------------

[[noreturn]] void not_two_dimensional() { convert::raise_layout_error(convert::LayoutError::IncompatibleShape); }

template <class T>
std::vector<std::array<T, 3>> tangent_rows(Ref& array, const char* name) {
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != 2) not_two_dimensional();
  return convert::rows<T, 3>(convert::view<T>(array), name);
}

std::uint64_t mode_count(const Residual& r) {
  return std::visit([](const auto& b) -> std::uint64_t { return b.modes.size(); }, r.basis);
}

std::uint64_t position_count(const Residual& r) {
  return std::visit([](const auto& b) -> std::uint64_t { return b.positions.size(); }, r.basis);
}

// ---- context -----------------------------------------------------------------

constexpr bind::Param kSpecParams[] = {{"multipoles"}, {"positions"}, {"modes"}, {"cylindrical", false}};
constexpr bind::Param kPushforwardParams[] = {{"positions"}, {"vectors"}};
constexpr bind::Signature kSpecSig{"PlaneExpansionContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromStateSig{"PlaneExpansionContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforwardSig{"PlaneExpansionContext.pushforward()", kPushforwardParams};
constexpr bind::Signature kPullbackSig{"PlaneExpansionContext.pullback()", records::kCotangentParams};

PyObject* PlaneExpansionContext_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, q_obj, w_obj, c_obj] = bind::fastcall<4>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("multipoles", [&] { return records::uint64(n_obj); });
    const std::uint64_t q = bind::argument("positions", [&] { return records::uint64(q_obj); });
    const std::uint64_t w = bind::argument("modes", [&] { return records::uint64(w_obj); });
    const bool cylindrical =
        c_obj != nullptr && bind::argument("cylindrical", [&] { return records::flag(c_obj); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(records::unwrap(Residual::state_size(n, q, w, cylindrical)));
  });
}

PyObject* state(PyObject* self, PyObject*) { return holder::state_method<Residual>(self); }

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<Residual>(PlaneExpansionContext_type, kFromStateSig, args, nargsf, kwnames);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [positions_obj, vectors_obj] = bind::fastcall<2>(kPushforwardSig, args, nargsf, kwnames);
    Ref positions = bind::argument("positions", [&] { return convert::real_tangent_array(positions_obj); });
    Ref vectors = bind::argument("vectors", [&] { return convert::cotangent_array(vectors_obj); });
    quorix_core::fpenv::Restore guard;
    const auto dr = tangent_rows<double>(positions, "position tangent");
    const auto dk = tangent_rows<Complex>(vectors, "wavevector tangent");
    positions = Ref();
    vectors = Ref();
    const Residual& r = ContextObject::get(self);
    convert::Matrix out = context::detached([&] { return r.pushforward(dr, dk); });
    return convert::owned_matrix(std::move(out)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = ContextObject::get(self);
    const convert::Matrix g = convert::matrix_cotangent(cotangent, mode_count(r), r.vectors.size());
    cotangent = Ref();
    core::ExpansionGradient out = context::detached([&] { return r.pullback(g); });
    Ref positions = convert::real_rows<3>(out.positions);
    Ref vectors = complex_rows(out.vectors);
    return records::pair(std::move(positions), std::move(vectors)).release();
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kContextMethods[] = {
    {"_state_spec", QX_FASTCALL(state_spec) | METH_STATIC,
     "_state_spec(multipoles, positions, modes, cylindrical=False)\n--\n\n"},
    {"_state", state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_FASTCALL(from_state) | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(pushforward), "pushforward($self, positions, vectors)\n--\n\n"},
    {"pullback", QX_FASTCALL(pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kContextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ContextObject::dealloc)},
    {Py_tp_methods, kContextMethods},
    {0, nullptr},
};
PyType_Spec kContextSpec = {"quorixfast._native.PlaneExpansionContext", sizeof(ContextObject), 0,
                            registry::kContextFlags, kContextSlots};

// ---- module functions --------------------------------------------------------

constexpr bind::Param kRecordParams[] = {{"modes"},         {"positions"}, {"vectors"},
                                         {"polarizations"}, {"helicity"},  {"fixed_vectors"}};
constexpr bind::Signature kSphericalSig{"plane_expansion()", kRecordParams};
constexpr bind::Signature kCylindricalSig{"cylindrical_plane_expansion()", kRecordParams};

template <class Mode, class ModeItem>
PyObject* expansion_record(const bind::Signature& sig, ModeItem&& mode_item, PyObject* const* args,
                           Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [modes, positions, vectors, pols, helicity_obj, fixed_obj] = bind::fastcall<6>(sig, args, nargsf, kwnames);
    quorix_core::basis::Basis<Mode> basis;
    auto real = [](PyObject* o) { return records::real_number(o); };
    basis.modes = bind::argument("modes", [&] { return records::sequence(modes, mode_item); });
    basis.positions = bind::argument("positions", [&] {
      return records::sequence(positions, [&](PyObject* o) { return records::fixed<3>(o, real); });
    });
    std::vector<core::Vector3> k = bind::argument("vectors", [&] { return wave_vectors(vectors); });
    std::vector<std::uint8_t> p = bind::argument("polarizations", [&] { return polarization_bytes(pols); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    const bool fixed_vectors = bind::argument("fixed_vectors", [&] { return records::flag(fixed_obj); });
    quorix_core::fpenv::Restore guard;
    core::Expansion result = context::detached([&] {
      return core::expansion(quorix_core::basis::MultipoleBasis(std::move(basis)), std::move(k), std::move(p),
                             helicity, fixed_vectors);
    });
    return finish_plane_expansion(std::move(result.values), std::move(result.residual)).release();
  });
}

PyObject* plane_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return expansion_record<quorix_core::sw::Mode>(kSphericalSig, spherical_mode, args, nargsf, kwnames);
}

PyObject* cylindrical_plane_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return expansion_record<quorix_core::cw::Mode>(kCylindricalSig, cylindrical_mode, args, nargsf, kwnames);
}

}  // namespace

Ref complex_rows(const std::vector<core::Vector3>& rows) {
  convert::Matrix m(3, static_cast<Eigen::Index>(rows.size()));
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t c = 0; c < 3; ++c) m(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(j)) = rows[j][c];
  }
  const npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), 3};
  const npy_intp strides[2] = {3, 1};
  return convert::owned_strided(std::move(m), dims, strides);
}

const registry::ClassSpec kPlaneExpansionContextClass{"PlaneExpansionContext", &kContextSpec,
                                                      &PlaneExpansionContext_type};

Ref finish_plane_expansion(quorix_core::numerics::memory::Matrix&& values, core::ExpansionResidual&& residual) {
  Ref array = convert::owned_matrix(std::move(values));
  Ref ctx = ContextObject::wrap(registry::type_object(kPlaneExpansionContextClass), std::move(residual));
  return records::pair(std::move(array), std::move(ctx));
}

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
