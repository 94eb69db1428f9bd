// chirality_density with ChiralityDensityContext and oriented_chirality with
// OrientedChiralityContext: the chirality forms of plane modes as (3, n)
// Fortran-ordered complex arrays (the three forms of one mode adjacent).
#include "core/smatrix/chirality/chirality.hpp"
#include "py/records.hpp"
#include "py/smatrix/faces.hpp"
#include "py/state.hpp"

namespace quorix_py::smatrix {

namespace {

namespace ch = quorix_core::smatrix::chirality;
using convert::Complex;

// Expands to two PyMethodDef initializers, the function pointer and its flags. The cast goes
// through void* because a fastcall function's signature differs from PyCFunction.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS
// Adding METH_STATIC lets _state_spec and _from_state be called on the class itself, with no
// instance.
#define QX_STATIC_FASTCALL(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS | METH_STATIC

// The 3 x n column-major forms as a (3, n) array over the same buffer: the
// C-ordered (n, 3) array of the buffer, transposed.
Ref forms_array(ch::Forms&& forms) {
  // For example, with n = 2 the values are a0 b0 c0 a1 b1 c1. The (2, 3) C-ordered view puts a0 b0
  // c0 in row 0, so after the transpose they form column 0 of the (3, 2) result.
  const std::size_t shape[2] = {forms.cols, 3};
  Ref rows = broadcast::shaped(std::move(forms.values), shape);
  // A null permutation makes NumPy reverse the axes, turning (n, 3) into (3, n).
  return check(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(rows.get()), nullptr));
}

// The (3, n) cotangent as the core's column-major matrix record.
ch::Forms forms_cotangent(Ref& array, std::size_t n) {
  // The (3, n) cotangent is copied into column-major order, which is the same layout that
  // forms_array reads, so the 3n entries line up with the forms one for one.
  const convert::Matrix m = convert::matrix_cotangent(array, 3, n);
  return ch::Forms{std::vector<Complex>(m.data(), m.data() + 3 * n), 3, n};
}

ch::Interval interval_argument(PyObject* obj) {
  // interval must be a sequence of exactly two real numbers.
  return bind::argument("interval", [&] { return records::fixed<2>(obj, records::real_number); });
}

ch::Interval interval_tangent(Ref& array) {
  const std::size_t shape[1] = {2};
  const convert::View<double> v = convert::finite_tangent<double>(array, shape);
  // The second element is reached through the stride, so a non-contiguous length-2 tangent is also
  // read correctly.
  return {v.data[0], v.data[v.strides[0]]};
}

// Copies the complex entries into a new vector, so the array can be dropped afterwards.
std::vector<Complex> complex_values(Ref& array) { return convert::view<Complex>(array).to_vector(); }

// The interval cotangent is returned as a new length-2 float array.
Ref real_pair(const ch::Interval& z) { return records::vector_array(std::vector<double>{z[0], z[1]}); }

// 32 n + 24 and 33 n + 32 bytes, n >= 1, without wrapping in 64 bits.
Ref state_size(PyObject* obj, std::uint64_t per_mode, std::uint64_t fixed) {
  const std::uint64_t n = bind::argument("n", [&] { return records::uint64(obj); });
  // n = 0 is rejected, and so is any n for which per_mode·n + fixed would exceed 2^64 − 1. For
  // example, with per_mode 32 and fixed 24, the largest n accepted is 576460752303423487.
  if (n == 0 || n > (~std::uint64_t{0} - fixed) / per_mode) context::raise(quorix_core::saved::invalid());
  return check(PyLong_FromUnsignedLongLong(per_mode * n + fixed));
}

// Both context types' _state_spec take only n, the number of modes.
constexpr bind::Param kSpecParams[] = {{"n"}};

// ---- chirality_density ----------------------------------------------------------

using DensityObject = holder::Object<ch::ChiralityDensityResidual>;
// Its address goes into kChiralityDensityContextClass. density_from_state looks the type up
// through that class spec instead.
PyObject* density_type = nullptr;

constexpr bind::Param kDensityParams[] = {{"ks"}, {"normal"}, {"interval"}};
constexpr bind::Signature kDensitySig{"chirality_density()", kDensityParams};

PyObject* chirality_density(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, normal_obj, interval_obj] = bind::fastcall<3>(kDensitySig, args, nargsf, kwnames);
    // ks and normal must both be one-dimensional complex arrays.
    Ref ks = bind::argument("ks", [&] { return convert::typed_array<Complex>(ks_obj, 1); });
    Ref normal = bind::argument("normal", [&] { return convert::typed_array<Complex>(normal_obj, 1); });
    const ch::Interval z = interval_argument(interval_obj);
    quorix_core::fpenv::Restore guard;
    std::vector<Complex> k = complex_values(ks), q = complex_values(normal);
    // result.first holds the 3 × n forms and result.second the residual.
    auto result = context::detached([&] { return ch::chirality_density(std::move(k), std::move(q), z); });
    // The input arrays are released only after the core call; the core itself works on the copies
    // k and q.
    ks = Ref();
    normal = Ref();
    Ref array = forms_array(std::move(result.first));
    // The residual is moved into a new ChiralityDensityContext, which becomes the second element
    // of the returned pair.
    Ref ctx = DensityObject::wrap(registry::type_object(kChiralityDensityContextClass), std::move(result.second));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

constexpr bind::Signature kDensityPushSig{"ChiralityDensityContext.pushforward()", kDensityParams};

PyObject* density_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k_obj, q_obj, z_obj] = bind::fastcall<3>(kDensityPushSig, args, nargsf, kwnames);
    // Complex tangents go through the cotangent converter, while the interval tangent goes through
    // the real converter.
    Ref dk = bind::argument("ks", [&] { return convert::cotangent_array(k_obj); });
    Ref dq = bind::argument("normal", [&] { return convert::cotangent_array(q_obj); });
    Ref dz = bind::argument("interval", [&] { return convert::real_tangent_array(z_obj); });
    quorix_core::fpenv::Restore guard;
    const ch::ChiralityDensityResidual& r = DensityObject::get(self);
    // Both tangents must have one entry per mode, so normal's tangent is sized by r.ks.size() as
    // well.
    const std::vector<Complex> k = convert::vector_tangent<Complex>(dk, r.ks.size());
    const std::vector<Complex> q = convert::vector_tangent<Complex>(dq, r.ks.size());
    const ch::Interval z = interval_tangent(dz);
    // The tangent of the forms comes back in the same (3, n) layout as the value.
    return forms_array(context::detached([&] { return r.pushforward(k, q, z); })).release();
  });
}

constexpr bind::Signature kDensityPullSig{"ChiralityDensityContext.pullback()", records::kCotangentParams};

PyObject* density_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(kDensityPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const ch::ChiralityDensityResidual& r = DensityObject::get(self);
    // The cotangent must have shape (3, n), where n is the number of modes in the residual.
    const ch::Forms c = forms_cotangent(cot, r.ks.size());
    cot = Ref();
    auto g = context::detached([&] { return r.pullback(c); });
    Ref ks = records::vector_array(std::move(g.ks));
    Ref normal = records::vector_array(std::move(g.normal));
    Ref interval = real_pair(g.interval);
    // PyTuple_Pack takes its own reference to each item, so the three Refs still release theirs
    // when the scope ends.
    return check(PyTuple_Pack(3, ks.get(), normal.get(), interval.get())).release();
  });
}

// A METH_NOARGS method: the second argument is always unused.
PyObject* density_state(PyObject* self, PyObject*) {
  return holder::state_method<ch::ChiralityDensityResidual>(self);
}

constexpr bind::Signature kDensityFromStateSig{"ChiralityDensityContext._from_state()", holder::kStateParams};

PyObject* density_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<ch::ChiralityDensityResidual>(
      registry::type_object(kChiralityDensityContextClass), kDensityFromStateSig, args, nargsf, kwnames);
}

constexpr bind::Signature kDensitySpecSig{"ChiralityDensityContext._state_spec()", kSpecParams};

PyObject* density_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj] = bind::fastcall<1>(kDensitySpecSig, args, nargsf, kwnames);
    // 32 bytes per mode plus 24 fixed bytes. For example, n = 2 gives 88.
    return state_size(n_obj, 32, 24).release();
  });
}

// The null entry terminates the table, as CPython requires.
PyMethodDef kDensityMethods[] = {
    {"_state_spec", QX_STATIC_FASTCALL(density_state_spec), "_state_spec(n)\n--\n\n"},
    {"_state", &density_state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_STATIC_FASTCALL(density_from_state), "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(density_pushforward), "pushforward($self, ks, normal, interval)\n--\n\n"},
    {"pullback", QX_FASTCALL(density_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// The holder's dealloc frees the owned residual together with the object.
PyType_Slot kDensitySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&DensityObject::dealloc)},
    {Py_tp_methods, kDensityMethods},
    {0, nullptr},
};
// Each instance is sized as a holder Object around the residual; the item size is 0 because the
// size is fixed.
PyType_Spec kDensitySpec = {"quorixfast._native.ChiralityDensityContext", sizeof(DensityObject), 0,
                            registry::kContextFlags, kDensitySlots};

// ---- oriented_chirality ---------------------------------------------------------

using OrientedObject = holder::Object<ch::OrientedChiralityResidual>;
PyObject* oriented_type = nullptr;

constexpr bind::Param kOrientedParams[] = {{"transverse"}, {"normal"}, {"polarizations"}, {"axis"}, {"interval"}};
constexpr bind::Signature kOrientedSig{"oriented_chirality()", kOrientedParams};

PyObject* oriented_chirality(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [t_obj, q_obj, p_obj, axis_obj, z_obj] = bind::fastcall<5>(kOrientedSig, args, nargsf, kwnames);
    // transverse must be a two-dimensional float64 array; it is split into (x, y) rows below.
    Ref transverse = bind::argument("transverse", [&] { return convert::typed_array<double>(t_obj, 2); });
    Ref normal = bind::argument("normal", [&] { return convert::typed_array<Complex>(q_obj, 1); });
    // polarizations are read as bytes and axis as an unsigned 64-bit integer; both are moved into
    // the core call unchanged.
    std::vector<std::uint8_t> pols = bind::argument("polarizations", [&] { return records::byte_values(p_obj); });
    const std::uint64_t axis = bind::argument("axis", [&] { return records::uint64(axis_obj); });
    const ch::Interval z = interval_argument(z_obj);
    quorix_core::fpenv::Restore guard;
    // rows<double, 2> reports errors under the label "transverse".
    std::vector<ch::RealPair> t = convert::rows<double, 2>(convert::view<double>(transverse), "transverse");
    std::vector<Complex> q = complex_values(normal);
    auto result = context::detached(
        [&] { return ch::oriented_chirality(std::move(t), std::move(q), std::move(pols), axis, z); });
    transverse = Ref();
    normal = Ref();
    Ref array = forms_array(std::move(result.first));
    Ref ctx = OrientedObject::wrap(registry::type_object(kOrientedChiralityContextClass), std::move(result.second));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

constexpr bind::Param kOrientedPushParams[] = {{"transverse"}, {"normal"}, {"interval"}};
constexpr bind::Signature kOrientedPushSig{"OrientedChiralityContext.pushforward()", kOrientedPushParams};

PyObject* oriented_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [t_obj, q_obj, z_obj] = bind::fastcall<3>(kOrientedPushSig, args, nargsf, kwnames);
    Ref dt = bind::argument("transverse", [&] { return convert::real_tangent_array(t_obj); });
    Ref dq = bind::argument("normal", [&] { return convert::cotangent_array(q_obj); });
    Ref dz = bind::argument("interval", [&] { return convert::real_tangent_array(z_obj); });
    quorix_core::fpenv::Restore guard;
    const ch::OrientedChiralityResidual& r = OrientedObject::get(self);
    // The number of modes is taken from the residual's normal vector, so the transverse tangent
    // must have shape (n, 2). For example, 3 modes require (3, 2).
    const std::size_t n = r.normal.size();
    const std::size_t shape[2] = {n, 2};
    const std::vector<ch::RealPair> t =
        convert::rows<double, 2>(convert::finite_tangent<double>(dt, shape), "transverse tangent");
    const std::vector<Complex> q = convert::vector_tangent<Complex>(dq, n);
    const ch::Interval z = interval_tangent(dz);
    // Returns the tangent of the forms in the same (3, n) layout as oriented_chirality's value.
    return forms_array(context::detached([&] { return r.pushforward(t, q, z); })).release();
  });
}

constexpr bind::Signature kOrientedPullSig{"OrientedChiralityContext.pullback()", records::kCotangentParams};

PyObject* oriented_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cot_obj] = bind::fastcall<1>(kOrientedPullSig, args, nargsf, kwnames);
    Ref cot = bind::argument("cotangent", [&] { return convert::cotangent_array(cot_obj); });
    quorix_core::fpenv::Restore guard;
    const ch::OrientedChiralityResidual& r = OrientedObject::get(self);
    // The cotangent shape is (3, n), where n is the number of normals stored in the residual.
    const ch::Forms c = forms_cotangent(cot, r.normal.size());
    cot = Ref();
    auto g = context::detached([&] { return r.pullback(c); });
    // The transverse cotangent returns as a real (n, 2) array of rows, mirroring the input.
    Ref transverse = convert::real_rows<2>(g.transverse);
    Ref normal = records::vector_array(std::move(g.normal));
    Ref interval = real_pair(g.interval);
    return check(PyTuple_Pack(3, transverse.get(), normal.get(), interval.get())).release();
  });
}

PyObject* oriented_state(PyObject* self, PyObject*) {
  return holder::state_method<ch::OrientedChiralityResidual>(self);
}

constexpr bind::Signature kOrientedFromStateSig{"OrientedChiralityContext._from_state()", holder::kStateParams};

PyObject* oriented_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<ch::OrientedChiralityResidual>(
      registry::type_object(kOrientedChiralityContextClass), kOrientedFromStateSig, args, nargsf, kwnames);
}

constexpr bind::Signature kOrientedSpecSig{"OrientedChiralityContext._state_spec()", kSpecParams};

PyObject* oriented_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj] = bind::fastcall<1>(kOrientedSpecSig, args, nargsf, kwnames);
    // 33 bytes per mode plus 32 fixed bytes. For example, n = 1 gives 65.
    return state_size(n_obj, 33, 32).release();
  });
}

PyMethodDef kOrientedMethods[] = {
    {"_state_spec", QX_STATIC_FASTCALL(oriented_state_spec), "_state_spec(n)\n--\n\n"},
    {"_state", &oriented_state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_STATIC_FASTCALL(oriented_from_state), "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(oriented_pushforward), "pushforward($self, transverse, normal, interval)\n--\n\n"},
    {"pullback", QX_FASTCALL(oriented_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kOrientedSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&OrientedObject::dealloc)},
    {Py_tp_methods, kOrientedMethods},
    {0, nullptr},
};
PyType_Spec kOrientedSpec = {"quorixfast._native.OrientedChiralityContext", sizeof(OrientedObject), 0,
                             registry::kContextFlags, kOrientedSlots};

}  // namespace

// Each class spec links a Python-visible class name to its PyType_Spec and to the slot for its
// type object.
const registry::ClassSpec kChiralityDensityContextClass{"ChiralityDensityContext", &kDensitySpec, &density_type};
const registry::ClassSpec kOrientedChiralityContextClass{"OrientedChiralityContext", &kOrientedSpec,
                                                         &oriented_type};

// Exposed as a module-level fastcall function that accepts keyword arguments.
PyMethodDef kChiralityDensityDef = {
    "chirality_density", QX_FASTCALL(chirality_density),
    "chirality_density(ks, normal, interval)\n--\n\n"
    "Record the chirality-density coefficients of plane modes: `smatrix::chirality_density`."};
// Takes five arguments; only transverse, normal and interval have tangents in pushforward.
PyMethodDef kOrientedChiralityDef = {
    "oriented_chirality", QX_FASTCALL(oriented_chirality),
    "oriented_chirality(transverse, normal, polarizations, axis, interval)\n--\n\n"
    "Record the signed helicity forms of plane modes for any normal: `smatrix::oriented_chirality`."};

#undef QX_FASTCALL
#undef QX_STATIC_FASTCALL

}  // namespace quorix_py::smatrix
