// smatrix_tr / smatrix_tr_value: transmitted and reflected powers of
// illumination columns of an S-matrix, with SMatrixTrContext.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/smatrix/tr/power.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace tr = quorix_core::smatrix::tr;
using Residual = tr::TrResidual;
using Object = holder::Object<Residual>;

// Binds to Python the transmitted and reflected powers of illumination columns of an S-matrix. It
// has a recording form with SMatrixTrContext and a value form without a context. Both entry points
// read the shared arguments through take into a Taken, then use tr_blocks to select the
// transmission and reflection blocks for the chosen direction. smatrix_tr copies incident, runs
// tr::tr with the lock handed over and returns the (2, columns) powers paired with a context
// owning the residual. smatrix_tr_value reads incident in place and writes the powers straight
// into a new array. The context's pullback takes a real (2, columns) cotangent and returns five
// gradients.
constexpr bind::Param kSizeParams[] = {{"n"}, {"columns"}, {"groups"}};
constexpr bind::Param kTangentParams[] = {{"matrices"}, {"incident"}, {"ks"}, {"zs"}, {"q"}};
constexpr bind::Param kValueParams[] = {{"matrices"}, {"incident"}, {"ks"},        {"zs"},       {"q"},
                                        {"modes"},    {"axis"},     {"helicity"}, {"direction"}};
constexpr bind::Param kRecordParams[] = {{"matrices"}, {"incident"}, {"ks"},        {"zs"},        {"q"},
                                         {"modes"},    {"axis"},     {"helicity"}, {"direction"}, {"fixed_q"}};
constexpr bind::Signature kSpec{"SMatrixTrContext._state_spec()", kSizeParams};
constexpr bind::Signature kFromState{"SMatrixTrContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"SMatrixTrContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullback{"SMatrixTrContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"smatrix_tr()", kRecordParams};
constexpr bind::Signature kValue{"smatrix_tr_value()", kValueParams};

// Written through the address kept in kSMatrixTrContextClass; from_state reads it.
PyObject* context_type = nullptr;

// (group, polarisation): a tuple of two non-negative integers, the polarisation below 256.
tr::Mode mode(PyObject* obj) {
  // Anything but a tuple is refused before either path, with a TypeError.
  if (!PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a mode must be a tuple (group, polarization)");
    throw PythonError{};
  }
  // Only exact ints take the fast path; bool and other int subclasses go through records::uint64
  // below.
  if (PyTuple_GET_SIZE(obj) == 2 && PyLong_CheckExact(PyTuple_GET_ITEM(obj, 0)) &&
      PyLong_CheckExact(PyTuple_GET_ITEM(obj, 1))) {
    // The common (int, int): read directly; out-of-range values take the general path and its errors.
    const unsigned long long g = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(obj, 0));
    // If the group failed to convert, p is forced to 256 so the fast path is abandoned without
    // reading the polarisation; a failed polarisation read gives the all-ones value, which is also
    // above 255.
    const unsigned long long p = g == static_cast<unsigned long long>(-1) && PyErr_Occurred()
                                     ? 256
                                     : PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(obj, 1));
    if (p <= 255) return {g, static_cast<std::uint8_t>(p)};
    // Clears any conversion error from the fast path, so the general path starts clean and raises
    // its own error; for (3, 300) nothing was set and the general path raises the OverflowError.
    PyErr_Clear();
  }
  const auto gp = records::fixed<2>(obj, records::uint64);
  // The polarisation is stored in 8 bits, so 256 and above are refused rather than truncated.
  if (gp[1] > 255) {
    PyErr_SetString(PyExc_OverflowError, "polarization out of range");
    throw PythonError{};
  }
  return {gp[0], static_cast<std::uint8_t>(gp[1])};
}

// The arguments both functions share, taken and checked before the core runs.
struct Taken {
  // Kept as a Python array: it is only viewed later, in with_blocks or smatrix_tr_value.
  Ref matrices;
  Ref incident;
  tr::TrPorts ports;
};

// Reads o[0] to o[8] in signature order; a failed read stops the rest, so the earliest bad
// argument is the one reported.
Taken take(PyObject* const* o) {
  Taken t;
  t.matrices = bind::argument("matrices", [&] { return smatrix_argument(o[0]); });
  // incident must be a two-dimensional complex array.
  t.incident = bind::argument("incident", [&] { return convert::typed_array<Complex>(o[1], 2); });
  const Pairs ks = bind::argument("ks", [&] { return complex_pairs(o[2]); });
  const Pair zs = bind::argument("zs", [&] { return complex_pair(o[3]); });
  t.ports.q = bind::argument("q", [&] { return records::sequence(o[4], real_pair); });
  t.ports.modes = bind::argument("modes", [&] { return records::sequence(o[5], mode); });
  t.ports.axis = bind::argument("axis", [&] { return records::uint64(o[6]); });
  t.ports.helicity = bind::argument("helicity", [&] { return records::flag(o[7]); });
  t.ports.direction = bind::argument("direction", [&] { return records::uint64(o[8]); });
  t.ports.ks = ks;
  t.ports.zs = zs;
  return t;
}

// Selects and lends the two used blocks, copies `incident`, then runs `body`.
template <class Body>
PyObject* with_blocks(Taken& t, Body&& body) {
  const convert::View<Complex> v = convert::view<Complex>(t.matrices);
  // direction picks which two of the stacked blocks act as transmission and reflection.
  const auto used = tr_blocks(v, t.ports.direction);
  // trans and refl lend the selected blocks; the core views made from them are valid only while
  // body runs, since both are locals here.
  const convert::LentMatrix trans(used[0]);
  const convert::LentMatrix refl(used[1]);
  // incident is moved out of t and copied into an owned Matrix, so body may move it on into the
  // core.
  Matrix incident = convert::from_array(std::move(t.incident), "incident");
  return body(core_view(trans), core_view(refl), std::move(incident));
}

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(
      kSpec, kSizeParams, [](auto d) { return Residual::state_size(d[0], d[1], d[2]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [m_obj, a_obj, ks_obj, zs_obj, q_obj] = bind::fastcall<5>(kPushforward, args, nargsf, kwnames);
    Ref tm = bind::argument("matrices", [&] { return convert::cotangent_array(m_obj); });
    Ref ta = bind::argument("incident", [&] { return convert::cotangent_array(a_obj); });
    Ref tks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref tzs = bind::argument("zs", [&] { return convert::cotangent_array(zs_obj); });
    Ref tq = bind::argument("q", [&] { return convert::real_tangent_array(q_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // Shapes come from the stored residual: n rows of incident and cols illumination columns.
    const std::size_t n = static_cast<std::size_t>(r.incident.rows());
    const std::size_t cols = static_cast<std::size_t>(r.incident.cols());
    const std::size_t q_shape[2] = {r.ports.q.size(), 2};
    // The q tangent has one real pair per stored q entry, so its shape is (len(q), 2).
    const auto dq = convert::rows<double, 2>(convert::finite_tangent<double>(tq, q_shape), "transverse tangent");
    const Blocks dm = tangent_blocks(tm, n, n);
    const std::size_t a_shape[2] = {n, cols};
    const Matrix da = convert::matrix_from_view(convert::finite_tangent<Complex>(ta, a_shape));
    const Pairs dks = pairs_tangent(tks);
    const Pair dzs = pair_tangent(tzs);
    // The 2 by 2 ks tangent is flattened row-major as k00, k01, k10, k11.
    const std::array<Complex, 4> flat{dks[0][0], dks[0][1], dks[1][0], dks[1][1]};
    tr::PowerMatrix dp = context::detached([&] { return r.pushforward(dm, da, flat, dzs, dq); });
    return convert::owned_matrix(std::move(dp)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c_obj] = bind::fastcall<1>(kPullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::real_cotangent_array(c_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    const std::size_t cols = static_cast<std::size_t>(r.incident.cols());
    const std::size_t shape[2] = {2, cols};
    const convert::View<double> v = convert::view<double>(c);
    // Only a finite real (2, cols) array is accepted; anything else raises with the expected
    // shape, for example (2, 3) for three columns.
    if (v.ndim() != 2 || v.shape[0] != 2 || v.shape[1] != cols || !v.all_finite()) {
      context::raise_cotangent_error(shape);
    }
    tr::PowerMatrix g(2, static_cast<Eigen::Index>(cols));
    std::size_t k = 0;
    // k counts elements in row-major order: with cols = 3, k = 4 lands at row 1, column 1.
    v.for_each([&](double x) {  // row-major walk of the (2, cols) view
      g(static_cast<Eigen::Index>(k / cols), static_cast<Eigen::Index>(k % cols)) = x;
      ++k;
    });
    // The cotangent is dropped while the lock is held, after g has taken all its values.
    c = Ref();
    tr::TrGradient grad = context::detached([&] { return r.pullback(g); });
    Ref m = blocks_array(std::move(grad.matrices));
    Ref a = convert::owned_matrix(std::move(grad.incident));
    Ref ks = pairs_array(grad.ks.data());
    Ref zs = pair_array(grad.zs.data());
    Ref q = convert::real_rows<2>(grad.q);
    // Five gradients, in pushforward's argument order: matrices, incident, ks, zs, q.
    return check(PyTuple_Pack(5, m.get(), a.get(), ks.get(), zs.get(), q.get())).release();
  });
}

QX_SAVED_CONTEXT_TYPE_DOCS(SMatrixTrContext, Residual, state_spec, "_state_spec(n, columns, groups)", from_state,
                           pushforward, "pushforward($self, matrices, incident, ks, zs, q)", "", pullback,
                           "pullback($self, cotangent)", "The powers are real, so only the real part of a "
                           "complex cotangent\nenters the real pairing.")

PyObject* smatrix_tr(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto o = bind::fastcall<10>(kRecord, args, nargsf, kwnames);
    Taken t = take(o.data());
    // fixed_q is the one argument beyond the nine shared with smatrix_tr_value, read after take.
    const bool fixed_q = bind::argument("fixed_q", [&] { return records::flag(o[9]); });
    quorix_core::fpenv::Restore guard;
    return with_blocks(t, [&](auto trans, auto refl, Matrix incident) {
      Residual residual = context::detached(
          [&] { return tr::tr(trans, refl, std::move(incident), std::move(t.ports), fixed_q); });
      // The powers are copied out before the residual is moved into the context on the next line.
      Ref powers = convert::owned_matrix(tr::PowerMatrix(residual.forward.powers));
      Ref ctx = Object::wrap(registry::type_object(kSMatrixTrContextClass), std::move(residual));
      return records::pair(std::move(powers), std::move(ctx)).release();
    });
  });
}

PyObject* smatrix_tr_value(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto o = bind::fastcall<9>(kValue, args, nargsf, kwnames);
    Taken t = take(o.data());
    quorix_core::fpenv::Restore guard;
    // matrices is viewed as a four-dimensional complex array and its two used blocks are lent, so
    // the matrices are not copied.
    const auto used = tr_blocks(convert::fixed_view<Complex, 4>(t.matrices), t.ports.direction);
    const convert::LentMatrix trans(used[0]);
    const convert::LentMatrix refl(used[1]);
    // `incident` is read in place (the core copies it only when it is not column-major).
    const auto a = convert::fixed_view<Complex, 2>(t.incident);
    // An axis of stride 0 (a broadcast view) repeats one slice: its first index decides, so a huge
    // broadcast is not walked element by element before the shape checks.
    const std::size_t rows = a.strides[0] == 0 ? std::min<std::size_t>(a.shape[0], 1) : a.shape[0];
    // Example: incident of shape (1000000, 4) broadcast along rows has strides[0] == 0, so rows =
    // 1 and only its 4 first-row elements are checked; a zero-length axis gives 0 and nothing is
    // checked.
    const std::size_t cols = a.strides[1] == 0 ? std::min<std::size_t>(a.shape[1], 1) : a.shape[1];
    bool finite = true;
    // Walks column by column; after the first non-finite element, && skips the remaining is_finite
    // calls.
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < rows; ++i) finite = finite && convert::is_finite(a(i, j));
    if (!finite) {
      PyErr_SetString(PyExc_ValueError, "incident must be finite");
      throw PythonError{};
    }
    // The powers go straight into a new Fortran-ordered (2, columns) array.
    const npy_intp dims[2] = {2, static_cast<npy_intp>(a.shape[1])};
    // Allocated while the lock is held, before any detached work, since creating a NumPy array
    // needs the interpreter.
    Ref powers = check(PyArray_New(&PyArray_Type, 2, const_cast<npy_intp*>(dims), NPY_FLOAT64, nullptr, nullptr, 0,
                                   NPY_ARRAY_F_CONTIGUOUS, nullptr));
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(powers.get())));
    // The core view keeps the full shape and the original strides, stride 0 included.
    const quorix_core::smatrix::View incident{a.data, a.shape[0], a.shape[1], a.strides[0], a.strides[1]};
    auto work = [&] { return tr::tr_value_into(core_view(trans), core_view(refl), incident, t.ports, out); };
    // A few plane modes take microseconds: the lock is kept rather than handed over.
    if (incident.rows <= 8 && incident.rows * incident.cols <= 64) {
      context::held(work);
    } else {
      context::detached(work);
    }
    return powers.release();
  });
}

}  // namespace

const registry::ClassSpec kSMatrixTrContextClass{"SMatrixTrContext", &kSMatrixTrContextSpec, &context_type};

PyMethodDef kSmatrixTrDef{
    "smatrix_tr", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_tr)), METH_FASTCALL | METH_KEYWORDS,
    "smatrix_tr(matrices, incident, ks, zs, q, modes, axis, helicity, direction, fixed_q)\n--\n\nRecord the "
    "transmitted and reflected powers of illuminations: `smatrix::tr`."};

PyMethodDef kSmatrixTrValueDef{
    "smatrix_tr_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_tr_value)),
    METH_FASTCALL | METH_KEYWORDS,
    "smatrix_tr_value(matrices, incident, ks, zs, q, modes, axis, helicity, direction)\n--\n\nThe powers of "
    "`smatrix_tr` without a context: `smatrix::tr_value`."};

}  // namespace quorix_py::smatrix
