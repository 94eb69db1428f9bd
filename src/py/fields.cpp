// field, cylindrical_field, field_operator and cylindrical_field_operator,
// with the contexts that keep their sampled states. The operator reaches
// NumPy over the core's column-major buffer as a (P, 3, M) array with
// strides 48, 16 and 48P bytes: each mode's samples stay contiguous.
#include "py/fields.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/fields/sampled.hpp"
#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/context.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"

namespace quorix_py::fields {

namespace {

namespace core = quorix_core::fields;
using convert::Complex;
using FieldObject = holder::Object<core::FieldResidual>;
using OperatorObject = holder::Object<core::OperatorResidual>;

// Same cast as in the fast-path files: fastcall functions have a signature PyCFunction does not
// describe, so they reach the PyMethodDef slot through void*.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Type object slots handed by address to kFieldClass and kOperatorClass; this file reads the types
// only through registry::type_object.
PyObject* field_type = nullptr;
PyObject* operator_type = nullptr;
// Declared ahead because the functions below wrap their results in these classes, while the
// definitions need the method tables generated further down.
extern const registry::ClassSpec kFieldClass;
extern const registry::ClassSpec kOperatorClass;

// ---- arguments -------------------------------------------------------------------

struct Common {
  quorix_core::basis::MultipoleBasis basis;
  std::array<Complex, 2> ks{};
  bool helicity = false;
  bool singular = false;
};

// Converts modes with the per-item reader item (spherical or cylindrical), then positions; each
// step runs under bind::argument with its parameter name, so a failure is reported against modes
// or positions. The typed Basis is then moved into the type-erased MultipoleBasis.
template <class Mode, class ModeItem>
quorix_core::basis::MultipoleBasis basis_argument(PyObject* modes_obj, PyObject* positions_obj, ModeItem&& item) {
  quorix_core::basis::Basis<Mode> b;
  b.modes = bind::argument("modes", [&] { return records::sequence(modes_obj, item); });
  b.positions = bind::argument("positions", [&] { return modes::positions(positions_obj); });
  return quorix_core::basis::MultipoleBasis(std::move(b));
}

// Reads a 2-D double array as rows of three coordinates, one Point per row, with errors naming
// points.
std::vector<core::Point> points_rows(Ref& points) {
  return convert::rows<double, 3>(convert::view<double>(points), "points");
}

// ks must hold exactly two complex numbers; a longer or shorter sequence is refused under the name
// ks.
std::array<Complex, 2> ks_argument(PyObject* obj) {
  return bind::argument("ks", [&] { return records::fixed<2>(obj, records::complex_number); });
}

// ---- field ------------------------------------------------------------------------

constexpr bind::Param kFieldParams[] = {{"modes"}, {"positions"}, {"coefficients"}, {"points"},
                                        {"ks"},    {"helicity"},  {"singular"}};
// field and cylindrical_field share one parameter list and differ only in the name used in
// messages and in the mode type.
constexpr bind::Signature kFieldSig{"field()", kFieldParams};
constexpr bind::Signature kCylindricalFieldSig{"cylindrical_field()", kFieldParams};

// Shared body of field and cylindrical_field. Every argument is converted first, under its own
// name, and only then is the floating-point guard built. The points array is copied to rows and
// its reference dropped, the core record is computed inside context::detached, and the result
// becomes a (P, 3) complex array paired with a new context object that holds the residual.
template <class Mode, class ModeItem>
PyObject* field_function(const bind::Signature& sig, ModeItem&& item, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [m_obj, q_obj, c_obj, p_obj, ks_obj, h_obj, s_obj] = bind::fastcall<7>(sig, args, nargsf, kwnames);
    auto basis = basis_argument<Mode>(m_obj, q_obj, item);
    std::vector<Complex> coefficients = bind::argument("coefficients", [&] { return records::complex_array(c_obj); });
    Ref points = bind::argument("points", [&] { return convert::typed_array<double>(p_obj, 2); });
    const std::array<Complex, 2> ks = ks_argument(ks_obj);
    const bool helicity = bind::argument("helicity", [&] { return records::flag(h_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(s_obj); });
    quorix_core::fpenv::Restore guard;
    std::vector<core::Point> rows = points_rows(points);
    // Drops the points array now that rows holds the coordinates, so the computation below runs
    // without it.
    points = Ref();
    core::FieldRecord record = context::detached([&] {
      // basis, coefficients and rows are moved into the core call and must not be read afterwards.
      return core::field_record(std::move(basis), std::move(coefficients), std::move(rows), ks, helicity, singular);
    });
    std::vector<Complex> flat;
    // Flattens the fields point by point, three complex components each: 4 points give 12 numbers
    // shaped (4, 3), with point i at entries 3i to 3i+2.
    flat.reserve(3 * record.values.size());
    for (const core::Field& f : record.values) flat.insert(flat.end(), f.begin(), f.end());
    const std::size_t shape[2] = {record.values.size(), 3};
    Ref array = broadcast::shaped(std::move(flat), shape);
    // The residual moves into the context object, and FieldObject::get hands it back to the
    // context methods below.
    Ref ctx = FieldObject::wrap(registry::type_object(kFieldClass), std::move(record.residual));
    // release hands the pair's reference to the caller, since a Python entry must return a new
    // reference.
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

PyObject* field(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return field_function<quorix_core::sw::Mode>(kFieldSig, modes::spherical_mode, args, nargsf, kwnames);
}

PyObject* cylindrical_field(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return field_function<quorix_core::cw::Mode>(kCylindricalFieldSig, modes::cylindrical_mode, args, nargsf, kwnames);
}

// ---- operator ---------------------------------------------------------------------

constexpr bind::Param kOperatorParams[] = {{"modes"}, {"positions"}, {"points"},
                                           {"ks"},    {"helicity"},  {"singular"}};
constexpr bind::Signature kOperatorSig{"field_operator()", kOperatorParams};
constexpr bind::Signature kCylindricalOperatorSig{"cylindrical_field_operator()", kOperatorParams};

// The 3P x M matrix as (P, 3, M) over the same buffer.
Ref operator_array(core::Matrix&& m, std::size_t points, std::size_t modes) {
  const auto p = static_cast<npy_intp>(points);
  constexpr npy_intp item = sizeof(Complex);
  const npy_intp dims[3] = {p, 3, static_cast<npy_intp>(modes)}, strides[3] = {3 * item, item, 3 * item * p};
  return convert::owned_array(std::move(m), dims, strides);
}

// Shared body of field_operator and cylindrical_field_operator, with the same steps as
// field_function but no coefficients. P and M are read back from the residual rather than from the
// inputs, so the array shape follows what the core recorded.
template <class Mode, class ModeItem>
PyObject* operator_function(const bind::Signature& sig, ModeItem&& item, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [m_obj, q_obj, p_obj, ks_obj, h_obj, s_obj] = bind::fastcall<6>(sig, args, nargsf, kwnames);
    auto basis = basis_argument<Mode>(m_obj, q_obj, item);
    Ref points = bind::argument("points", [&] { return convert::typed_array<double>(p_obj, 2); });
    const std::array<Complex, 2> ks = ks_argument(ks_obj);
    const bool helicity = bind::argument("helicity", [&] { return records::flag(h_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(s_obj); });
    quorix_core::fpenv::Restore guard;
    std::vector<core::Point> rows = points_rows(points);
    points = Ref();
    core::OperatorRecord record = context::detached(
        [&] { return core::operator_record(std::move(basis), std::move(rows), ks, helicity, singular); });
    const std::size_t p = record.residual.points().size(), m = record.residual.waves().mode_count();
    Ref array = operator_array(std::move(record.values), p, m);
    Ref ctx = OperatorObject::wrap(registry::type_object(kOperatorClass), std::move(record.residual));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

PyObject* field_operator(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return operator_function<quorix_core::sw::Mode>(kOperatorSig, modes::spherical_mode, args, nargsf, kwnames);
}

PyObject* cylindrical_field_operator(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return operator_function<quorix_core::cw::Mode>(kCylindricalOperatorSig, modes::cylindrical_mode, args, nargsf,
                                                  kwnames);
}


// ---- derivatives ------------------------------------------------------------------

// The geometry part of a tangent: points (P, 3), positions (N, 3), ks (2,)
// and, in the axial form, kz (M,).
struct GeometryTangent {
  std::vector<core::Point> points;
  std::vector<quorix_core::basis::Position> positions;
  std::array<Complex, 2> ks{};
  std::vector<double> kz;
};

// The geometry arguments at objs[0..], extracted in signature order.
template <bool Axial>
struct GeometryArguments {
  Ref points, positions, ks, kz;

  // Only converts, in signature order, each argument under its own name; shapes are checked later
  // in tangent, once the residual supplies P, N and M. Without Axial, kz stays an empty Ref.
  explicit GeometryArguments(PyObject* const* objs) {
    points = bind::argument("points", [&] { return convert::real_tangent_array(objs[0]); });
    positions = bind::argument("positions", [&] { return convert::real_tangent_array(objs[1]); });
    ks = bind::argument("ks", [&] { return convert::cotangent_array(objs[2]); });
    if constexpr (Axial) kz = bind::argument("kz", [&] { return convert::real_tangent_array(objs[3]); });
  }

  // Shapes and finiteness against P points, N positions and M modes.
  GeometryTangent tangent(std::size_t p, std::size_t n, std::size_t m) {
    GeometryTangent t;
    const std::size_t point_shape[2] = {p, 3}, position_shape[2] = {n, 3};
    // points must be (P, 3) and finite, with P the residual's point count; positions likewise (N,
    // 3).
    t.points = convert::rows<double, 3>(convert::finite_tangent<double>(points, point_shape), "points");
    t.positions = convert::rows<double, 3>(convert::finite_tangent<double>(positions, position_shape), "positions");
    // ks must have length 2 and, in the axial form, kz must have length M.
    const std::vector<Complex> k = convert::vector_tangent<Complex>(ks, 2);
    t.ks = {k[0], k[1]};
    if constexpr (Axial) t.kz = convert::vector_tangent<double>(kz, m);
    return t;
  }
};

// Same point-by-point flattening as in field_function, giving a (P, 3) complex array.
Ref field_rows(std::vector<core::Field>&& rows) {
  std::vector<Complex> flat;
  flat.reserve(3 * rows.size());
  for (const core::Field& f : rows) flat.insert(flat.end(), f.begin(), f.end());
  const std::size_t shape[2] = {rows.size(), 3};
  return broadcast::shaped(std::move(flat), shape);
}

// The point, position and wavenumber cotangents as arrays.
std::array<Ref, 3> geometry_arrays(core::FieldGradient& g) {
  Ref points = convert::real_rows<3>(g.points);
  Ref positions = convert::real_rows<3>(g.positions);
  const std::size_t two[1] = {2};
  // The two wavenumber cotangents become a complex array of shape (2,).
  Ref ks = broadcast::shaped(std::vector<Complex>{g.wavenumbers[0], g.wavenumbers[1]}, two);
  return {std::move(points), std::move(positions), std::move(ks)};
}

Ref axial_array(std::vector<double>&& axial) {
  const std::size_t shape[1] = {axial.size()};
  return broadcast::shaped(std::move(axial), shape);
}

// The pushforwards take the coefficient tangent first and the geometry tangents after it; the
// pullbacks share one cotangent parameter list.
constexpr bind::Param kFieldPushParams[] = {{"coefficients"}, {"points"}, {"positions"}, {"ks"}};
constexpr bind::Param kFieldPushAxialParams[] = {{"coefficients"}, {"points"}, {"positions"}, {"ks"}, {"kz"}};
constexpr bind::Signature kFieldPushSig{"FieldContext.pushforward()", kFieldPushParams};
constexpr bind::Signature kFieldPushAxialSig{"FieldContext.pushforward_axial()", kFieldPushAxialParams};
constexpr bind::Signature kFieldPullSig{"FieldContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kFieldPullAxialSig{"FieldContext.pullback_axial()", records::kCotangentParams};

// Tangent of field at the recorded state: dc must have one entry per mode, and the geometry
// tangents must match the residual's P points and N positions. The axial form also takes a kz
// tangent of length M. Returns a (P, 3) complex array of field tangents.
template <bool Axial>
PyObject* field_push(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr std::size_t kArgs = Axial ? 5 : 4;
    auto objs = bind::fastcall<kArgs>(Axial ? kFieldPushAxialSig : kFieldPushSig, args, nargsf, kwnames);
    Ref dc = bind::argument("coefficients", [&] { return convert::cotangent_array(objs[0]); });
    // The geometry readers start at objs[1], after the coefficients.
    GeometryArguments<Axial> geometry(&objs[1]);
    quorix_core::fpenv::Restore guard;
    const core::FieldResidual& r = FieldObject::get(self);
    const std::size_t m = r.waves().mode_count();
    const std::vector<Complex> c = convert::vector_tangent<Complex>(dc, m);
    const GeometryTangent t = geometry.tangent(r.points().size(), r.waves().position_count(), m);
    // Only the branch chosen by Axial is compiled, and both must yield the vector of per-point
    // fields held in out.
    std::vector<core::Field> out = context::detached([&] {
      if constexpr (Axial) return r.pushforward_axial(c, t.points, t.positions, t.ks, t.kz);
      else return r.pushforward(c, t.points, t.positions, t.ks);
    });
    return field_rows(std::move(out)).release();
  });
}

// The cotangent must have the (P, 3) shape of the field output and is read as a P x 3 matrix, then
// split into one Field per point. The result is a tuple of coefficients (M,), points (P, 3),
// positions (N, 3) and ks (2,), plus the axial part in the axial form.
template <bool Axial>
PyObject* field_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(Axial ? kFieldPullAxialSig : kFieldPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const core::FieldResidual& r = FieldObject::get(self);
    const std::size_t p = r.points().size();
    const std::size_t shape[2] = {p, 3};
    const convert::Matrix g = convert::merged_cotangent(cot, shape, p, 3);
    // The cotangent array is dropped once its values are in g.
    cot = Ref();
    std::vector<core::Field> rows(p);
    for (std::size_t i = 0; i < p; ++i) rows[i] = {g(i, 0), g(i, 1), g(i, 2)};
    const std::size_t m_shape[1] = {r.waves().mode_count()};
    if constexpr (Axial) {
      core::AxialGradient out = context::detached([&] { return r.pullback_axial(rows); });
      Ref coefficients = broadcast::shaped(std::move(out.gradient.coefficients), m_shape);
      auto [points, positions, ks] = geometry_arrays(out.gradient);
      Ref kz = axial_array(std::move(out.axial));
      // PyTuple_Pack adds its own reference to each item, so the local Refs still release theirs;
      // check raises if the tuple cannot be built.
      return check(PyTuple_Pack(5, coefficients.get(), points.get(), positions.get(), ks.get(), kz.get())).release();
    } else {
      core::FieldGradient out = context::detached([&] { return r.pullback(rows); });
      Ref coefficients = broadcast::shaped(std::move(out.coefficients), m_shape);
      auto [points, positions, ks] = geometry_arrays(out);
      return check(PyTuple_Pack(4, coefficients.get(), points.get(), positions.get(), ks.get())).release();
    }
  });
}

constexpr bind::Param kOperatorPushParams[] = {{"points"}, {"positions"}, {"ks"}};
constexpr bind::Param kOperatorPushAxialParams[] = {{"points"}, {"positions"}, {"ks"}, {"kz"}};
constexpr bind::Signature kOperatorPushSig{"FieldOperatorContext.pushforward()", kOperatorPushParams};
constexpr bind::Signature kOperatorPushAxialSig{"FieldOperatorContext.pushforward_axial()", kOperatorPushAxialParams};
constexpr bind::Signature kOperatorPullSig{"FieldOperatorContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kOperatorPullAxialSig{"FieldOperatorContext.pullback_axial()", records::kCotangentParams};

// Tangent of the recorded matrix for geometry tangents only; it returns a (P, 3, M) array with the
// same layout as field_operator.
template <bool Axial>
PyObject* operator_push(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr std::size_t kArgs = Axial ? 4 : 3;
    auto objs = bind::fastcall<kArgs>(Axial ? kOperatorPushAxialSig : kOperatorPushSig, args, nargsf, kwnames);
    // With no coefficient tangent, the geometry readers start at objs[0].
    GeometryArguments<Axial> geometry(&objs[0]);
    quorix_core::fpenv::Restore guard;
    const core::OperatorResidual& r = OperatorObject::get(self);
    const std::size_t m = r.waves().mode_count();
    const GeometryTangent t = geometry.tangent(r.points().size(), r.waves().position_count(), m);
    core::Matrix out = context::detached([&] {
      if constexpr (Axial) return r.pushforward_axial(t.points, t.positions, t.ks, t.kz);
      else return r.pushforward(t.points, t.positions, t.ks);
    });
    return operator_array(std::move(out), r.points().size(), m).release();
  });
}

// The cotangent has the (P, 3, M) shape of the operator output and is read as a 3P x M matrix,
// matching the layout of operator_array. There is no coefficient gradient, so the tuple holds
// points, positions and ks, plus the axial part in the axial form.
template <bool Axial>
PyObject* operator_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(Axial ? kOperatorPullAxialSig : kOperatorPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const core::OperatorResidual& r = OperatorObject::get(self);
    const std::size_t p = r.points().size(), m = r.waves().mode_count();
    const std::size_t shape[3] = {p, 3, m};
    const convert::Matrix g = convert::merged_cotangent(cot, shape, 3 * p, m);
    cot = Ref();
    if constexpr (Axial) {
      core::AxialGradient out = context::detached([&] { return r.pullback_axial(g); });
      auto [points, positions, ks] = geometry_arrays(out.gradient);
      Ref kz = axial_array(std::move(out.axial));
      return check(PyTuple_Pack(4, points.get(), positions.get(), ks.get(), kz.get())).release();
    } else {
      core::FieldGradient out = context::detached([&] { return r.pullback(g); });
      auto [points, positions, ks] = geometry_arrays(out);
      return check(PyTuple_Pack(3, points.get(), positions.get(), ks.get())).release();
    }
  });
}

// ---- saved states -----------------------------------------------------------------

constexpr bind::Param kSpecParams[] = {{"modes"}, {"positions"}, {"points"}, {"cylindrical"}};

// Length of a saved sampled state, plus 16 bytes per mode of coefficients.
PyObject* state_spec(const bind::Signature& sig, bool coefficients, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [m_obj, q_obj, p_obj, c_obj] = bind::fastcall<4>(sig, args, nargsf, kwnames);
    // The three counts are read as unsigned 64-bit integers and the flag as a bool, each under its
    // parameter name.
    const std::uint64_t m = bind::argument("modes", [&] { return records::uint64(m_obj); });
    const std::uint64_t q = bind::argument("positions", [&] { return records::uint64(q_obj); });
    const std::uint64_t p = bind::argument("points", [&] { return records::uint64(p_obj); });
    const bool cylindrical = bind::argument("cylindrical", [&] { return records::flag(c_obj); });
    quorix_core::fpenv::Restore guard;
    // Both context types start from the operator's state size for the same m, q, p and cylindrical
    // flag.
    std::uint64_t size = records::unwrap(core::OperatorResidual::state_size(m, q, p, cylindrical));
    // The field context also saves its coefficients, one 16-byte complex number per mode, so m =
    // 10 adds 160 bytes. StateSize sums the two, and total() gives a result that is unwrapped like
    // the first.
    if (coefficients) {
      quorix_core::saved::StateSize total;
      total.add(size).add(m, 16);
      size = records::unwrap(total.total());
    }
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

constexpr bind::Signature kFieldSpecSig{"FieldContext._state_spec()", kSpecParams};
constexpr bind::Signature kOperatorSpecSig{"FieldOperatorContext._state_spec()", kSpecParams};
constexpr bind::Signature kFieldFromStateSig{"FieldContext._from_state()", holder::kStateParams};
constexpr bind::Signature kOperatorFromStateSig{"FieldOperatorContext._from_state()", holder::kStateParams};

// The field state carries coefficients, so it passes true.
PyObject* field_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return state_spec(kFieldSpecSig, true, args, nargsf, kwnames);
}

PyObject* operator_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return state_spec(kOperatorSpecSig, false, args, nargsf, kwnames);
}

// Restores a FieldContext from saved bytes through the shared holder helper, given the class's
// type object and signature.
PyObject* field_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<core::FieldResidual>(registry::type_object(kFieldClass), kFieldFromStateSig, args,
                                                        nargsf, kwnames, true);
}

PyObject* operator_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<core::OperatorResidual>(registry::type_object(kOperatorClass),
                                                           kOperatorFromStateSig, args, nargsf, kwnames, true);
}

// Generates a context type's method table: two static methods for saved states, _state on an
// instance, and the four tangent methods instantiated for the plain and axial forms. The nullptr
// row ends the table, as Python requires; QX_CONTEXT_TYPE_SPEC then defines the k##Name##Spec that
// the ClassSpecs below point at.
#define QX_FIELD_CONTEXT_TYPE(Name, Residual, spec_fn, from_state_fn, push, pull, push_doc, push_axial_doc)        \
  PyMethodDef k##Name##Methods[] = {                                                                            \
      {"_state_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&spec_fn)),                         \
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(modes, positions, points, cylindrical)\n--\n\n"}, \
      {"_state", &::quorix_py::holder::state_noargs<Residual>, METH_NOARGS, "_state($self)\n--\n\n"},            \
      {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&from_state_fn)),                   \
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},                              \
      {"pushforward", QX_FASTCALL(push<false>), push_doc "\n--\n\n"},                                          \
      {"pushforward_axial", QX_FASTCALL(push<true>), push_axial_doc "\n--\n\n"},                               \
      {"pullback", QX_FASTCALL(pull<false>), "pullback($self, cotangent)\n--\n\n"},                            \
      {"pullback_axial", QX_FASTCALL(pull<true>), "pullback_axial($self, cotangent)\n--\n\n"},                 \
      {nullptr, nullptr, 0, nullptr},                                                                           \
  };                                                                                                            \
  QX_CONTEXT_TYPE_SPEC(Name, Residual)

// FieldContext pairs with field_push and field_pull, FieldOperatorContext with operator_push and
// operator_pull; the docstrings give their text signatures.
QX_FIELD_CONTEXT_TYPE(FieldContext, core::FieldResidual, field_state_spec, field_from_state, field_push, field_pull,
                      "pushforward($self, coefficients, points, positions, ks)",
                      "pushforward_axial($self, coefficients, points, positions, ks, kz)")
QX_FIELD_CONTEXT_TYPE(FieldOperatorContext, core::OperatorResidual, operator_state_spec, operator_from_state,
                      operator_push, operator_pull, "pushforward($self, points, positions, ks)",
                      "pushforward_axial($self, points, positions, ks, kz)")

#undef QX_FIELD_CONTEXT_TYPE

const registry::ClassSpec kFieldClass{"FieldContext", &kFieldContextSpec, &field_type};
const registry::ClassSpec kOperatorClass{"FieldOperatorContext", &kFieldOperatorContextSpec, &operator_type};

// No sentinel row: the table is exported entry by entry through kFunctions rather than as a whole.
PyMethodDef kFunctionDefs[] = {
    {"cylindrical_field", QX_FASTCALL(cylindrical_field),
     "cylindrical_field(modes, positions, coefficients, points, ks, helicity, singular)\n--\n\n"
     "Record the electric field of cylindrical-wave coefficients at points: `fields::field`."},
    {"cylindrical_field_operator", QX_FASTCALL(cylindrical_field_operator),
     "cylindrical_field_operator(modes, positions, points, ks, helicity, singular)\n--\n\n"
     "Record the matrix from cylindrical-wave coefficients to field samples: `fields::operator`."},
    {"field", QX_FASTCALL(field),
     "field(modes, positions, coefficients, points, ks, helicity, singular)\n--\n\n"
     "Record the electric field of spherical-wave coefficients at points: `fields::field`."},
    {"field_operator", QX_FASTCALL(field_operator),
     "field_operator(modes, positions, points, ks, helicity, singular)\n--\n\n"
     "Record the matrix from spherical-wave coefficients to field samples: `fields::operator`."},
};

#undef QX_FASTCALL

}  // namespace

// Exposes both context classes outside the anonymous namespace.
const registry::ClassSpec* const kClasses[2] = {&kFieldClass, &kOperatorClass};
// One pointer per row of kFunctionDefs; a new function needs a row there, an entry here and a
// larger count.
PyMethodDef* const kFunctions[4] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2], &kFunctionDefs[3]};

}  // namespace quorix_py::fields
