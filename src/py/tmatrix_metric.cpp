// Helicity metrics of a T-matrix in record / context form: `tmatrix_metric`
// returns (value, TMatrixMetricContext); the context's derivatives contract
// with the gradient recorded by the core.
#include <string_view>

#include "core/fpenv/restore.hpp"
#include "core/tmatrix/metric/metric.hpp"
#include "py/records.hpp"
#include "py/tmatrix.hpp"

namespace quorix_py::tmatrix {

namespace {

namespace met = quorix_core::tmatrix::metric;
using met::MetricResidual;
using records::Complex;
using MetricObject = holder::Object<MetricResidual>;

// Type-object slot that kMetricClass holds by address.
PyObject* metric_type = nullptr;

constexpr bind::Param kStateSpecParams[] = {{"dimension"}};
constexpr bind::Signature kStateSpecSig{"TMatrixMetricContext._state_spec()", kStateSpecParams};
constexpr bind::Signature kFromStateSig{"TMatrixMetricContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"operator"}, {"ks"}};
constexpr bind::Signature kPushforwardSig{"TMatrixMetricContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"TMatrixMetricContext.pullback()", records::kCotangentParams};

// Returns the saved-state size of a metric context for an operator of the given dimension, or
// raises the core's error through unwrap.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj] = bind::fastcall<1>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("dimension", [&] { return records::uint64(n_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(MetricResidual::state_size(n));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// kMetricClass is declared in tmatrix.hpp, so no forward accessor is needed here.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(kMetricClass);
    return holder::from_state_method<MetricResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

// Directional derivative of the metric value: the operator tangent is complex, and the ks tangent
// is a real pair.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [op_obj, ks_obj] = bind::fastcall<2>(kPushforwardSig, args, nargsf, kwnames);
    Ref dop = bind::argument("operator", [&] { return convert::cotangent_array(op_obj); });
    Ref dks = bind::argument("ks", [&] { return convert::real_tangent_array(ks_obj); });
    const MetricResidual& residual = MetricObject::get(self);
    quorix_core::fpenv::Restore guard;
    const std::size_t n = residual.dimension;
    // The operator tangent must be square with the recorded dimension, e.g. (4, 4) for a context
    // recorded from a 4 x 4 operator.
    const std::size_t shape[2] = {n, n};
    const met::Matrix dt = convert::matrix_from_view(convert::finite_tangent<Complex>(dop, shape));
    const std::size_t pair[1] = {2};
    const convert::View<double> k = convert::finite_tangent<double>(dks, pair);
    // The ks tangent must hold exactly two entries. The second is read at data[strides[0]], so the
    // view's strides count elements, and a strided slice still reads the right value.
    const met::Wavenumbers tk{k.data[0], k.data[k.strides[0]]};
    // The result is a single double, returned as a Python float.
    const double value = context::detached([&] { return residual.pushforward(dt, tk); });
    return check(PyFloat_FromDouble(value)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::real_cotangent_array(cotangent_obj); });
    const MetricResidual& residual = MetricObject::get(self);
    quorix_core::fpenv::Restore guard;
    auto* array = reinterpret_cast<PyArrayObject*>(cotangent.get());
    // Data is read only when the array is zero-dimensional, so a wrongly shaped cotangent is never
    // dereferenced; otherwise a holds a placeholder 0.0.
    const double a = PyArray_NDIM(array) == 0 ? *static_cast<const double*>(PyArray_DATA(array)) : 0.0;
    // An array of shape (1,) is rejected too, so only a finite 0-d cotangent passes.
    if (PyArray_NDIM(array) != 0 || !std::isfinite(a)) context::raise_cotangent_error({});
    auto [g, gk] = context::detached([&] { return residual.pullback(a); });
    Ref out = check(PyTuple_New(2));
    // owned_matrix hands the operator gradient g to NumPy, and the two ks gradients are copied
    // into a two-element vector.
    PyTuple_SET_ITEM(out.get(), 0, convert::owned_matrix(std::move(g)).release());
    PyTuple_SET_ITEM(out.get(), 1, records::vector_array(std::vector<double>{gk[0], gk[1]}).release());
    return out.release();
  });
}

QX_SAVED_CONTEXT_TYPE(TMatrixMetricContext, MetricResidual, state_spec, "_state_spec(dimension)",
                      from_state, pushforward, "pushforward($self, operator, ks)", pullback)

constexpr bind::Param kMetricParams[] = {{"operator"}, {"polarizations"}, {"ks"}, {"kind"}};
constexpr bind::Signature kMetricSig{"tmatrix_metric()", kMetricParams};

// Maps the metric name to the core's code: cd to 0, db to 1, chi to 2. Any other text, including a
// different case such as "CD", raises ValueError.
std::uint8_t kind_code(std::string_view kind) {
  if (kind == "cd") return 0;
  if (kind == "db") return 1;
  if (kind == "chi") return 2;
  PyErr_SetString(PyExc_ValueError, "T-matrix metric must be cd, db or chi");
  throw PythonError{};
}

// Returns (value, TMatrixMetricContext) for a complex operator, polarization bytes, a pair of
// wavenumbers and a metric name.
PyObject* tmatrix_metric(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [op_obj, pol_obj, ks_obj, kind_obj] = bind::fastcall<4>(kMetricSig, args, nargsf, kwnames);
    // The operator must be a two-dimensional complex array.
    Ref op = bind::argument("operator", [&] { return convert::typed_array<Complex>(op_obj, 2); });
    const std::vector<std::uint8_t> polarizations =
        bind::argument("polarizations", [&] { return records::byte_values(pol_obj); });
    const std::array<double, 2> ks =
        bind::argument("ks", [&] { return records::fixed<2>(ks_obj, records::real_number); });
    const std::string_view kind_text = bind::argument("kind", [&] { return records::text(kind_obj); });
    quorix_core::fpenv::Restore guard;
    // The kind is checked after every argument is converted, so a conversion error on any argument
    // is reported before an unknown kind.
    const std::uint8_t kind = kind_code(kind_text);
    // Values, then the dimensions (the core's test), then the copy.
    const convert::View<Complex> ov = convert::view<Complex>(op);
    convert::check_finite(ov, "operator");
    // The core's shape check runs with the lock held and compares the operator's rows and columns
    // with the number of polarizations.
    context::held([&] { return met::check_shape(ov.shape[0], ov.shape[1], polarizations.size()); });
    const met::Matrix t = convert::matrix_from_view(ov);
    // The operator reference is dropped once it is copied into t, so the detached evaluation works
    // only on the copy.
    op = Ref();
    met::Metric result = context::detached([&] { return met::metric(t, polarizations, ks, kind); });
    Ref value = check(PyFloat_FromDouble(result.value));
    // The residual moves into the context object returned beside the value.
    Ref object = MetricObject::wrap(registry::type_object(kMetricClass), std::move(result.residual));
    return records::pair(std::move(value), std::move(object)).release();
  });
}

}  // namespace

const registry::ClassSpec kMetricClass{"TMatrixMetricContext", &kTMatrixMetricContextSpec, &metric_type};
PyMethodDef kMetricFunction = {"tmatrix_metric", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&tmatrix_metric)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "tmatrix_metric(operator, polarizations, ks, kind)\n--\n\n"
                               "Record the helicity metric cd, db or chi of a T-matrix: `tmatrix::metric`."};

}  // namespace quorix_py::tmatrix
