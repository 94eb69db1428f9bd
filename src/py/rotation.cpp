// A rotation's value goes to NumPy as a new C-ordered array; its pushforward
// is the core's column-major matrix adopted as a Fortran-ordered array.
#include "py/rotation.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/rotation/rotation.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"

namespace quorix_py::rotation {

namespace {

namespace core = quorix_core::rotation;
using Residual = core::RotationResidual;
using Object = holder::Object<Residual>;

// The type cell of RotationContext. It is filled by the first type_object request and also read by
// from_state.
PyObject* RotationContext_type = nullptr;

// `cylindrical` is optional, and when it is absent the sizes are spherical.
constexpr bind::Param kSpecParams[] = {{"destination"}, {"source"}, {"cylindrical", false}};
constexpr bind::Signature kSpecSig{"RotationContext._state_spec()", kSpecParams};

PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> a{};
    // Omitted optional arguments are left as nullptr in `a`.
    bind::fastcall(kSpecSig, args, nargsf, kwnames, a);
    const bool cylindrical =
        a[2] == nullptr ? false : bind::argument("cylindrical", [&] { return records::flag(a[2]); });
    // The flag chooses both how the two mode arguments are read and which state size the core
    // reports.
    if (cylindrical) {
      const auto d = bind::argument("destination", [&] { return modes::cylindrical_modes(a[0]); });
      const auto s = bind::argument("source", [&] { return modes::cylindrical_modes(a[1]); });
      quorix_core::fpenv::Restore guard;
      // An error result from the core is raised as the Python exception by unwrap.
      return PyLong_FromUnsignedLongLong(records::unwrap(Residual::cw_state_size(d, s)));
    }
    const auto d = bind::argument("destination", [&] { return modes::spherical_modes(a[0]); });
    const auto s = bind::argument("source", [&] { return modes::spherical_modes(a[1]); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(records::unwrap(Residual::sw_state_size(d, s)));
  });
}

constexpr bind::Signature kFromStateSig{"RotationContext._from_state()", holder::kStateParams};

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Rebuilds a context from saved state into the same type cell that the recording functions use.
  return holder::from_state_method<Residual>(RotationContext_type, kFromStateSig, args, nargsf, kwnames);
}

constexpr bind::Param kPushParams[] = {{"angles"}};
constexpr bind::Signature kPushSig{"RotationContext.pushforward()", kPushParams};

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [angles_obj] = bind::fastcall<1>(kPushSig, args, nargsf, kwnames);
    // Accepts only a 1-D float64 array.
    Ref angles = bind::argument("angles", [&] { return convert::typed_array<double>(angles_obj, 1); });
    quorix_core::fpenv::Restore guard;
    const std::size_t three[1] = {3};
    // The view holds exactly three elements, read through strides[0]. For example, a[::2] of a
    // length-6 array reads its elements 0, 2 and 4.
    const convert::View<double> v = convert::finite_tangent<double>(angles, three);
    const core::Angles t{v.data[0], v.data[v.strides[0]], v.data[2 * v.strides[0]]};
    // The array is released once its three values have been copied into `t`, before the core call.
    angles = Ref();
    const Residual& r = Object::get(self);
    // context::detached runs the core call and gives back its value, or raises its error.
    convert::Matrix out = context::detached([&] { return r.pushforward(t); });
    return convert::owned_matrix(std::move(out)).release();
  });
}

constexpr bind::Signature kPullSig{"RotationContext.pullback()", records::kCotangentParams};

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c] = bind::fastcall<1>(kPullSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(c); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // The cotangent must have the shape of the recorded matrix, rows by cols.
    convert::Matrix m = convert::matrix_cotangent(cotangent, static_cast<std::size_t>(r.matrix.rows()),
                                                  static_cast<std::size_t>(r.matrix.cols()));
    cotangent = Ref();
    const core::Angles g = context::detached([&] { return r.pullback(m); });
    // The three angle cotangents are returned as a list of floats, not as an array.
    // PyList_SET_ITEM takes over each new float.
    Ref out = check(PyList_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(out.get(), i, check(PyFloat_FromDouble(g[i])).release());
    return out.release();
  });
}

// Expands to the method table and type spec of RotationContext, which kRotationContextClass then
// points to.
QX_SAVED_CONTEXT_TYPE(RotationContext, Residual, state_spec, "_state_spec(destination, source, cylindrical=False)",
                      from_state, pushforward, "pushforward($self, angles)", pullback)
const registry::ClassSpec kRotationContextClass{"RotationContext", &kRotationContextSpec, &RotationContext_type};

// ---- module functions --------------------------------------------------------

constexpr bind::Param kParams[] = {
    {"destination"}, {"source"}, {"destination_positions"}, {"source_positions"}, {"angles"}};
// Both functions share the same parameters, and only the name used in messages differs.
constexpr bind::Signature kSphericalSig{"rotation()", kParams};
constexpr bind::Signature kCylindricalSig{"cylindrical_rotation()", kParams};

// Shared by the spherical and cylindrical entry points. `Mode` picks the basis type, and the two
// callables supply the mode conversion and the core rotation.
template <class Mode, class Convert, class Rotate>
PyObject* rotate(const bind::Signature& sig, Convert&& convert_modes, Rotate&& rotate_bases, PyObject* const* args,
                 Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind::fastcall<5>(sig, args, nargsf, kwnames);
    quorix_core::basis::Basis<Mode> destination, source;
    // Arguments are converted in parameter order, so the first bad one is the one named in the
    // error.
    destination.modes = bind::argument("destination", [&] { return convert_modes(a[0]); });
    source.modes = bind::argument("source", [&] { return convert_modes(a[1]); });
    destination.positions = bind::argument("destination_positions", [&] { return modes::positions(a[2]); });
    source.positions = bind::argument("source_positions", [&] { return modes::positions(a[3]); });
    const core::Angles angles = bind::argument("angles", [&] {
      // `angles` must be a sequence of exactly three real numbers. Any other length raises
      // ValueError.
      return records::fixed<3>(a[4], [](PyObject* o) { return records::real_number(o); });
    });
    quorix_core::fpenv::Restore guard;
    Residual r = context::detached([&] {
      auto out = rotate_bases(destination, source, angles);
      // The bases are cleared inside the detached call once the core has returned, so their memory
      // is freed before the result is wrapped.
      destination = {};
      source = {};
      return out;
    });
    // The values array is made from `r.matrix` before `r` is moved into the context.
    Ref values = convert::matrix(r.matrix);
    Ref ctx = Object::wrap(registry::type_object(kRotationContextClass), std::move(r));
    // Returns the tuple (values, context).
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

PyObject* rotation(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return rotate<quorix_core::sw::Mode>(kSphericalSig, modes::spherical_modes, core::sw_rotation, args, nargsf,
                                       kwnames);
}

PyObject* cylindrical_rotation(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return rotate<quorix_core::cw::Mode>(kCylindricalSig, modes::cylindrical_modes, core::cw_rotation, args, nargsf,
                                       kwnames);
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kFunctionDefs[] = {
    {"cylindrical_rotation", QX_FASTCALL(cylindrical_rotation),
     "cylindrical_rotation(destination, source, destination_positions, source_positions, angles)\n--\n\n"
     "Record the rotation matrix of a cylindrical basis: `rotation::cw_rotation`."},
    {"rotation", QX_FASTCALL(rotation),
     "rotation(destination, source, destination_positions, source_positions, angles)\n--\n\n"
     "Record the rotation matrix of a spherical basis: `rotation::sw_rotation`."},
};

#undef QX_FASTCALL

}  // namespace

const registry::ClassSpec* const kClasses[1] = {&kRotationContextClass};
// The order follows kFunctionDefs, so cylindrical_rotation comes first, as the row adds functions
// in table order.
PyMethodDef* const kFunctions[2] = {&kFunctionDefs[0], &kFunctionDefs[1]};

}  // namespace quorix_py::rotation
