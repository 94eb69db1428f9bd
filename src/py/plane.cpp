// Plane-wave functions of the module: plane_polarization, plane_field with
// PlaneFieldContext and plane_phases with PlanePhasesContext; the group's
// lists, with the expansions and permutations of their own files.
#include "py/plane.hpp"

#include "core/pw/field.hpp"
#include "core/pw/polarization.hpp"
#include "py/plane_expansion.hpp"
#include "py/plane_permutation.hpp"
#include "py/records.hpp"
#include "py/state.hpp"

namespace quorix_py::plane {

namespace {

namespace pol = quorix_core::pw::polarization;
namespace pf = quorix_core::pw::field;
using convert::Complex;
using records::Shape;

// Expands to two PyMethodDef fields: the fastcall function cast through void* to PyCFunction, and
// the flags that make CPython call it with the (args, nargsf, kwnames) signature.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// bind::fastcall<3> unpacks the call into one object per parameter, in exactly this order.
constexpr bind::Param kPolarizationParams[] = {{"vector"}, {"pol"}, {"helicity"}};
constexpr bind::Signature kPolarizationSig{"plane_polarization()", kPolarizationParams};

// The three Cartesian components of one polarization vector, as a list.
PyObject* plane_polarization(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // guarded runs the body and, following the PythonError convention, turns a thrown error into a
  // null return with the Python exception still set.
  return guarded([&]() -> PyObject* {
    auto [vector_obj, pol_obj, helicity_obj] = bind::fastcall<3>(kPolarizationSig, args, nargsf, kwnames);
    // Each conversion runs inside bind::argument under its parameter name, in declaration order,
    // so the first argument that fails stops the call.
    const auto k = bind::argument("vector", [&] { return records::fixed<3>(vector_obj, records::complex_number); });
    const std::uint8_t p = bind::argument("pol", [&] { return records::uint8(pol_obj); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    // The floating-point Restore guard is scoped to this lambda, so it covers only the core call
    // and has ended before any Python objects are built.
    quorix_core::Result<pol::Vector3> vector = [&] {
      quorix_core::fpenv::Restore guard;
      return pol::polarization(k, p, helicity);
    }();
    // unwrap either yields the vector or throws, so from here on v holds three components.
    const pol::Vector3 v = records::unwrap(std::move(vector));
    Ref list = check(PyList_New(3));
    for (Py_ssize_t c = 0; c < 3; ++c) {
      // check throws on a null complex; otherwise release hands the reference to PyList_SET_ITEM,
      // which steals it. If a later item fails, the list Ref frees the partly filled list.
      PyObject* item = check(PyComplex_FromDoubles(v[c].real(), v[c].imag())).release();
      PyList_SET_ITEM(list.get(), c, item);
    }
    return list.release();
  });
}

// ---- shared conversions ---------------------------------------------------------

// Rows of a (N, 3) array argument already checked for dtype and dimension.
template <class T>
std::vector<std::array<T, 3>> triples(Ref& array, const char* name) {
  return convert::rows<T, 3>(convert::view<T>(array), name);
}

// A tangent that must be two-dimensional before its rows are taken.
template <class T>
std::vector<std::array<T, 3>> tangent_rows(Ref& array, const char* name) {
  // The tangent converters take no rank argument, unlike typed_array(..., 2), so a 1-D or 3-D
  // tangent is refused here before its rows are read.
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != 2) {
    convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
  }
  return triples<T>(array, name);
}

// Flattens rows in C order into an (N, 3) float64 array; two rows give flat = {x0, y0, z0, x1, y1,
// z1}, and an empty input gives shape (0, 3).
Ref real_rows(const std::vector<pf::Point>& rows) {
  std::vector<double> flat;
  flat.reserve(3 * rows.size());
  for (const pf::Point& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::size_t shape[2] = {rows.size(), 3};
  return broadcast::shaped(std::move(flat), shape);
}

// The complex counterpart of real_rows, with the same row-major (N, 3) layout.
Ref complex_rows(const std::vector<pf::WaveVector>& rows) {
  std::vector<Complex> flat;
  flat.reserve(3 * rows.size());
  for (const pf::WaveVector& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::size_t shape[2] = {rows.size(), 3};
  return broadcast::shaped(std::move(flat), shape);
}

// A failed size Result becomes a Python exception through unwrap; otherwise the size is returned
// as an int.
Ref state_spec_result(quorix_core::Result<std::uint64_t>&& size) {
  return check(PyLong_FromUnsignedLongLong(records::unwrap(std::move(size))));
}

// The two context classes of this file, defined with their method tables below.
extern const registry::ClassSpec kFieldClass;
extern const registry::ClassSpec kPhasesClass;

// ---- plane_field ------------------------------------------------------------------

using FieldObject = holder::Object<pf::FieldResidual>;
// Starts null; its address is stored in kFieldClass below.
PyObject* field_type = nullptr;

// The core's 3P x C matrix as (P, 3) or, for the operator, (P, 3, M) with
// strides 48, 16 and 48P bytes over the same buffer.
Ref field_array(pf::Matrix&& m, const pf::FieldResidual& r) {
  const auto p = static_cast<npy_intp>(r.points()), modes = static_cast<npy_intp>(r.modes());
  constexpr npy_intp item = sizeof(Complex);
  // Weighted, with P = 4: dims (4, 3) and strides (48, 16), so element (i, c) is entry 3i + c of
  // the single 3P-long column.
  if (r.weighted()) {
    const npy_intp dims[2] = {p, 3}, strides[2] = {3 * item, item};
    return convert::owned_array(std::move(m), dims, strides);
  }
  // Operator, with P = 4 and M = 2: strides (48, 16, 192), so element (i, c, j) is entry 3i + c +
  // 12j, which is row 3i + c of column j in the 3P x M matrix.
  const npy_intp dims[3] = {p, 3, modes}, strides[3] = {3 * item, item, 3 * item * p};
  return convert::owned_array(std::move(m), dims, strides);
}

// Mirrors the dims chosen by field_array; pullback checks the cotangent against this shape.
Shape field_shape(const pf::FieldResidual& r) {
  if (r.weighted()) return {r.points(), 3};
  return {r.points(), 3, r.modes()};
}

constexpr bind::Param kFieldParams[] = {{"vectors"},      {"polarizations"}, {"points"},
                                        {"coefficients"}, {"helicity"},      {"fixed_vectors"}};
constexpr bind::Signature kFieldSig{"plane_field()", kFieldParams};

PyObject* plane_field(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vectors_obj, pols_obj, points_obj, coefficients_obj, helicity_obj, fixed_obj] =
        bind::fastcall<6>(kFieldSig, args, nargsf, kwnames);
    Ref vectors = bind::argument("vectors", [&] { return convert::typed_array<Complex>(vectors_obj, 2); });
    std::vector<std::uint8_t> pols = bind::argument("polarizations", [&] { return records::byte_values(pols_obj); });
    Ref points = bind::argument("points", [&] { return convert::typed_array<double>(points_obj, 2); });
    std::optional<std::vector<Complex>> coefficients;
    // None is passed on as an empty optional and is not converted.
    if (coefficients_obj != Py_None) {
      coefficients = bind::argument("coefficients", [&] { return records::complex_array(coefficients_obj); });
    }
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    const bool fixed = bind::argument("fixed_vectors", [&] { return records::flag(fixed_obj); });
    // This guard lives until the function returns, so it spans the row copies, the core call and
    // the building of the results.
    quorix_core::fpenv::Restore guard;
    // The rows are copied into owned vectors before context::detached, because another thread may
    // write the arrays while the lock is released (see phases_pullback).
    std::vector<pf::WaveVector> k = triples<Complex>(vectors, "vectors");
    std::vector<pf::Point> r = triples<double>(points, "points");
    auto result = context::detached([&] {
      return pf::field(std::move(k), std::move(pols), std::move(r), std::move(coefficients), helicity, fixed);
    });
    // This must come before the next line: field_array reads points, modes and weighted from
    // result.second, which wrap then moves into the context object.
    Ref array = field_array(std::move(result.first), result.second);
    Ref ctx = FieldObject::wrap(registry::type_object(kFieldClass), std::move(result.second));
    // Returns the array together with the context that holds the residual for the later
    // pushforward and pullback calls.
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

constexpr bind::Param kFieldPushParams[] = {{"coefficients"}, {"points"}, {"vectors"}};
constexpr bind::Signature kFieldPushSig{"PlaneFieldContext.pushforward()", kFieldPushParams};

PyObject* field_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c_obj, p_obj, v_obj] = bind::fastcall<3>(kFieldPushSig, args, nargsf, kwnames);
    // Argument order is coefficients, points, vectors; the two complex tangents share the
    // cotangent converter.
    Ref dc = bind::argument("coefficients", [&] { return convert::cotangent_array(c_obj); });
    Ref dp = bind::argument("points", [&] { return convert::real_tangent_array(p_obj); });
    Ref dv = bind::argument("vectors", [&] { return convert::cotangent_array(v_obj); });
    quorix_core::fpenv::Restore guard;
    const pf::FieldResidual& r = FieldObject::get(self);
    // A weighted context expects one coefficient tangent per mode (for example, 5 modes gives 5
    // entries). An unweighted one expects length 0.
    const std::vector<Complex> coefficients = convert::vector_tangent<Complex>(dc, r.weighted() ? r.modes() : 0);
    const std::vector<pf::Point> points = tangent_rows<double>(dp, "point tangent");
    const std::vector<pf::WaveVector> vectors = tangent_rows<Complex>(dv, "wavevector tangent");
    // r is borrowed from self, which the call keeps alive; every input to the detached call is an
    // owned vector.
    pf::Matrix out = context::detached([&] { return r.pushforward(coefficients, points, vectors); });
    // The tangent output uses the same layout as the forward result, (P, 3) or (P, 3, M).
    return field_array(std::move(out), r).release();
  });
}

constexpr bind::Signature kFieldPullSig{"PlaneFieldContext.pullback()", records::kCotangentParams};

PyObject* field_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(kFieldPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const pf::FieldResidual& r = FieldObject::get(self);
    const Shape shape = field_shape(r);
    // The cotangent is checked against the forward shape and merged into a 3P-row matrix. With P =
    // 4 and M = 2 unweighted, a (4, 3, 2) cotangent becomes a 12 x 2 matrix; a weighted one gives
    // 12 x 1.
    const pf::Matrix g = convert::merged_cotangent(cot, shape, 3 * r.points(), r.weighted() ? 1 : r.modes());
    // Once g owns the data, the array reference is dropped here while the lock is still held,
    // rather than at the end of the call.
    cot = Ref();
    pf::FieldCotangents out = context::detached([&] { return r.pullback(g); });
    // When the context is unweighted, the coefficient cotangent comes back as an empty shape-(0,)
    // array.
    Ref coefficients = broadcast::shaped(std::move(out.coefficients), Shape{r.weighted() ? r.modes() : 0});
    Ref points = real_rows(out.points);
    Ref vectors = complex_rows(out.vectors);
    // PyTuple_Pack takes its own references, so the three Refs still release theirs on return.
    return check(PyTuple_Pack(3, coefficients.get(), points.get(), vectors.get())).release();
  });
}

PyObject* field_state(PyObject* self, PyObject*) { return holder::state_method<pf::FieldResidual>(self); }

constexpr bind::Signature kFieldFromStateSig{"PlaneFieldContext._from_state()", holder::kStateParams};

// A static method: it builds a new context of this class from a saved state, and self is ignored.
PyObject* field_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<pf::FieldResidual>(registry::type_object(kFieldClass), kFieldFromStateSig, args,
                                                      nargsf, kwnames);
}

constexpr bind::Param kFieldSpecParams[] = {{"points"}, {"modes"}, {"weighted"}};
constexpr bind::Signature kFieldSpecSig{"PlaneFieldContext._state_spec()", kFieldSpecParams};

// A static query: it reports the core's state size for the given dimensions without needing an
// instance.
PyObject* field_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [p_obj, m_obj, w_obj] = bind::fastcall<3>(kFieldSpecSig, args, nargsf, kwnames);
    const std::uint64_t p = bind::argument("points", [&] { return records::uint64(p_obj); });
    const std::uint64_t m = bind::argument("modes", [&] { return records::uint64(m_obj); });
    const bool weighted = bind::argument("weighted", [&] { return records::flag(w_obj); });
    quorix_core::fpenv::Restore guard;
    return state_spec_result(pf::FieldResidual::state_size(p, m, weighted)).release();
  });
}

// The text after "\n--\n\n" is the text signature CPython exposes. The two static entries take no
// instance, which is why field_state_spec and field_from_state ignore their first argument.
PyMethodDef kFieldMethods[] = {
    {"_state_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&field_state_spec)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(points, modes, weighted)\n--\n\n"},
    {"_state", &field_state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&field_from_state)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(field_pushforward), "pushforward($self, coefficients, points, vectors)\n--\n\n"},
    {"pullback", QX_FASTCALL(field_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// Only deallocation and the methods are supplied; instances are made by FieldObject::wrap in
// plane_field.
PyType_Slot kFieldSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&FieldObject::dealloc)},
    {Py_tp_methods, kFieldMethods},
    {0, nullptr},
};
// The type's qualified name, with an instance size equal to the holder object that embeds the
// residual.
PyType_Spec kFieldSpec = {"quorixfast._native.PlaneFieldContext", sizeof(FieldObject), 0, registry::kContextFlags,
                          kFieldSlots};
// Ties the public name, the type spec and the field_type slot together for registry::type_object.
const registry::ClassSpec kFieldClass{"PlaneFieldContext", &kFieldSpec, &field_type};

// ---- plane_phases -----------------------------------------------------------------

using PhasesObject = holder::Object<pf::PhasesResidual>;
// Starts null; its address is stored in kPhasesClass below.
PyObject* phases_type = nullptr;

constexpr bind::Param kPhasesParams[] = {{"points"}, {"vectors"}};
constexpr bind::Signature kPhasesSig{"plane_phases()", kPhasesParams};

PyObject* plane_phases(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [points_obj, vectors_obj] = bind::fastcall<2>(kPhasesSig, args, nargsf, kwnames);
    Ref points = bind::argument("points", [&] { return convert::typed_array<double>(points_obj, 2); });
    Ref vectors = bind::argument("vectors", [&] { return convert::typed_array<Complex>(vectors_obj, 2); });
    quorix_core::fpenv::Restore guard;
    // The rows are copied here, before the lock is released by context::detached, as in
    // plane_field.
    std::vector<pf::Point> r = triples<double>(points, "points");
    std::vector<pf::WaveVector> k = triples<Complex>(vectors, "vectors");
    auto result = context::detached([&] { return pf::phases(std::move(r), std::move(k)); });
    // The phase matrix comes back as a plain 2-D array, without the point-by-3 regrouping used for
    // fields.
    Ref array = convert::owned_matrix(std::move(result.first));
    Ref ctx = PhasesObject::wrap(registry::type_object(kPhasesClass), std::move(result.second));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

// Reuses the constructor's parameter list, so pushforward also takes points first and then
// vectors.
constexpr bind::Signature kPhasesPushSig{"PlanePhasesContext.pushforward()", kPhasesParams};

PyObject* phases_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [p_obj, v_obj] = bind::fastcall<2>(kPhasesPushSig, args, nargsf, kwnames);
    Ref dp = bind::argument("points", [&] { return convert::real_tangent_array(p_obj); });
    Ref dv = bind::argument("vectors", [&] { return convert::cotangent_array(v_obj); });
    quorix_core::fpenv::Restore guard;
    const pf::PhasesResidual& r = PhasesObject::get(self);
    const std::vector<pf::Point> points = tangent_rows<double>(dp, "point tangent");
    const std::vector<pf::WaveVector> vectors = tangent_rows<Complex>(dv, "wavevector tangent");
    pf::Matrix out = context::detached([&] { return r.pushforward(points, vectors); });
    return convert::owned_matrix(std::move(out)).release();
  });
}

constexpr bind::Signature kPhasesPullSig{"PlanePhasesContext.pullback()", records::kCotangentParams};

PyObject* phases_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(kPhasesPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const pf::PhasesResidual& r = PhasesObject::get(self);
    // The cotangent must match the forward phases, one row per point and one column per vector.
    const std::size_t shape[2] = {r.points(), r.vectors()};
    // An owned copy: another Python thread may write the array while the
    // interpreter lock is released.
    const pf::Matrix g = convert::matrix_from_view(convert::finite_cotangent(cot, shape));
    // The source array is no longer needed once g holds the copy.
    cot = Ref();
    // With points as rows and vectors as columns, strides 1 and P read g column by column; for P =
    // 3, element (1, 2) is g[7].
    const pf::MatrixView view{g.data(), r.points(), r.vectors(), 1, static_cast<std::ptrdiff_t>(r.points())};
    pf::PhaseCotangents out = context::detached([&] { return r.pullback(view); });
    Ref points = real_rows(out.points);
    Ref vectors = complex_rows(out.vectors);
    return check(PyTuple_Pack(2, points.get(), vectors.get())).release();
  });
}

PyObject* phases_state(PyObject* self, PyObject*) { return holder::state_method<pf::PhasesResidual>(self); }

constexpr bind::Signature kPhasesFromStateSig{"PlanePhasesContext._from_state()", holder::kStateParams};

PyObject* phases_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<pf::PhasesResidual>(registry::type_object(kPhasesClass), kPhasesFromStateSig, args,
                                                       nargsf, kwnames);
}

// The second dimension is named modes here, as it stands, and is passed to state_size beside the
// point count.
constexpr bind::Param kPhasesSpecParams[] = {{"points"}, {"modes"}};
constexpr bind::Signature kPhasesSpecSig{"PlanePhasesContext._state_spec()", kPhasesSpecParams};

PyObject* phases_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [p_obj, m_obj] = bind::fastcall<2>(kPhasesSpecSig, args, nargsf, kwnames);
    const std::uint64_t p = bind::argument("points", [&] { return records::uint64(p_obj); });
    const std::uint64_t m = bind::argument("modes", [&] { return records::uint64(m_obj); });
    quorix_core::fpenv::Restore guard;
    return state_spec_result(pf::PhasesResidual::state_size(p, m)).release();
  });
}

PyMethodDef kPhasesMethods[] = {
    {"_state_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&phases_state_spec)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(points, modes)\n--\n\n"},
    {"_state", &phases_state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&phases_from_state)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(phases_pushforward), "pushforward($self, points, vectors)\n--\n\n"},
    {"pullback", QX_FASTCALL(phases_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kPhasesSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&PhasesObject::dealloc)},
    {Py_tp_methods, kPhasesMethods},
    {0, nullptr},
};
PyType_Spec kPhasesSpec = {"quorixfast._native.PlanePhasesContext", sizeof(PhasesObject), 0,
                           registry::kContextFlags, kPhasesSlots};
const registry::ClassSpec kPhasesClass{"PlanePhasesContext", &kPhasesSpec, &phases_type};

// Three separate entries with no null sentinel; each one is referenced on its own through
// kFunctions.
PyMethodDef kFunctionDefs[] = {
    {"plane_field", QX_FASTCALL(plane_field),
     "plane_field(vectors, polarizations, points, coefficients, helicity, fixed_vectors)\n--\n\n"
     "Record weighted plane-wave fields at points, or their operator: `pw::field`."},
    {"plane_phases", QX_FASTCALL(plane_phases),
     "plane_phases(points, vectors)\n--\n\n"
     "Record the phases `exp(i k.r)` of plane waves at points: `pw::phases`."},
    {"plane_polarization", QX_FASTCALL(plane_polarization),
     "plane_polarization(vector, pol, helicity)\n--\n\n"
     "The polarization vector of one plane wave: `pw::polarization`."},
};

#undef QX_FASTCALL

}  // namespace

// The group's four context classes: two come from the expansion and permutation files, and two are
// defined in this file.
const registry::ClassSpec* const kClasses[4] = {&kPlaneExpansionContextClass, &kFieldClass,
                                                &kPlanePermutationContextClass, &kPhasesClass};
// Six single PyMethodDef pointers, mixing this file's three functions with the expansion and
// permutation entries.
PyMethodDef* const kFunctions[6] = {&kCylindricalPlaneExpansionDef, &kPlaneExpansionDef, &kFunctionDefs[0],
                                    &kPlanePermutationDef,          &kFunctionDefs[1],  &kFunctionDefs[2]};

}  // namespace quorix_py::plane
