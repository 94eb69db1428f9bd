// The linalg group of the module: the dense solve, eigensystems, ordered
// eigenvalues and singular values, each returned with a context whose
// methods push tangents forward, pull cotangents back and save the state.
//
// Functions take complex128 two-dimensional NumPy arrays as they are (no
// conversion) and return C-ordered matrices; methods convert their tangents
// and cotangents and return Fortran-ordered matrices.
#include "py/linalg.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/linalg/eig.hpp"
#include "core/linalg/solve.hpp"
#include "core/linalg/svd.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"

namespace quorix_py::linalg {
namespace {

namespace core = quorix_core::linalg;
using convert::Complex;
using convert::Matrix;

// Fills the function-pointer and flags fields of a PyMethodDef for a fastcall function that takes
// keywords; it is undefined after kFunctionDefs.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

template <class R>
using ContextObject = holder::Object<R>;

// ---- conversions ---------------------------------------------------------------

Ref operator_array(PyObject* obj) { return convert::typed_array<Complex>(obj, 2); }

// Moves values into a new 1-D array of length values.size(); it is used for eigenvalues, singular
// values and their tangents.
template <class T>
Ref vector_array(std::vector<T>&& values) {
  const std::size_t shape[1] = {values.size()};
  return broadcast::shaped(std::move(values), shape);
}

// An exactly rows x cols finite tangent, copied: "tangent must be finite with shape [r, c]".
Matrix matrix_tangent(Ref& array, std::size_t rows, std::size_t cols) {
  const std::size_t shape[2] = {rows, cols};
  return convert::matrix_from_view(convert::finite_tangent<Complex>(array, shape));
}

// k finite reals: "cotangent must be finite with shape (k,)".
std::vector<double> real_vector_cotangent(Ref& array, std::size_t k) {
  // Fails on any rank other than 1, on a wrong length or on any non-finite entry. With k 3, a (3,
  // 1) array fails on rank, and the error names the shape (k,).
  const std::size_t shape[1] = {k};
  const convert::View<double> v = convert::view<double>(array);
  if (v.ndim() != 1 || v.shape[0] != k || !v.all_finite()) context::raise_cotangent_error(shape);
  return v.to_vector();
}


// ---- context methods --------------------------------------------------------------

constexpr bind::Param kNParams[] = {{"n"}};
// The state_spec lambdas below read the counts as d[0] and d[1] in this parameter order.
constexpr bind::Param kSolveSpecParams[] = {{"n"}, {"rhs"}};
constexpr bind::Param kSvdSpecParams[] = {{"m"}, {"n"}};
constexpr bind::Param kOperatorParams[] = {{"operator"}};
constexpr bind::Param kOperatorRhsParams[] = {{"operator"}, {"rhs"}};
constexpr bind::Param kEigPullbackParams[] = {{"eigenvalues"}, {"eigenvectors"}};
constexpr bind::Param kEigenvaluesParams[] = {{"eigenvalues"}};

// EigContext and EigvalsContext share the residual and its saved state.
constexpr bind::Signature kEigSpec{"EigContext._state_spec()", kNParams};
constexpr bind::Signature kEigFromState{"EigContext._from_state()", holder::kStateParams};
constexpr bind::Signature kEigPushforward{"EigContext.pushforward()", kOperatorParams};
constexpr bind::Signature kEigPullback{"EigContext.pullback()", kEigPullbackParams};
constexpr bind::Signature kEigvalsSpec{"EigvalsContext._state_spec()", kNParams};
constexpr bind::Signature kEigvalsFromState{"EigvalsContext._from_state()", holder::kStateParams};
constexpr bind::Signature kEigvalsPushforward{"EigvalsContext.pushforward()", kOperatorParams};
constexpr bind::Signature kEigvalsPullback{"EigvalsContext.pullback()", kEigenvaluesParams};
constexpr bind::Signature kSolveSpec{"SolveContext._state_spec()", kSolveSpecParams};
constexpr bind::Signature kSolveFromState{"SolveContext._from_state()", holder::kStateParams};
constexpr bind::Signature kSolvePushforward{"SolveContext.pushforward()", kOperatorRhsParams};
// records::kCotangentParams supplies the single cotangent parameter shared with the SVD pullback.
constexpr bind::Signature kSolvePullback{"SolveContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kSvdSpec{"SvdvalsContext._state_spec()", kSvdSpecParams};
constexpr bind::Signature kSvdFromState{"SvdvalsContext._from_state()", holder::kStateParams};
constexpr bind::Signature kSvdPushforward{"SvdvalsContext.pushforward()", kOperatorParams};
constexpr bind::Signature kSvdPullback{"SvdvalsContext.pullback()", records::kCotangentParams};

// Type objects, one per context class, reached through the ClassSpec entries below; from_state and
// wrap create instances with them.
PyObject* EigContext_type = nullptr;
PyObject* EigvalsContext_type = nullptr;
PyObject* SolveContext_type = nullptr;
PyObject* SvdvalsContext_type = nullptr;

// Both eigen contexts report the same state size, which depends only on the order n.
PyObject* eig_state_spec(const bind::Signature& sig, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(sig, kNParams, [](auto d) { return core::EigResidual::state_size(d[0]); }, a, n, k);
}
PyObject* EigContext_state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return eig_state_spec(kEigSpec, a, n, k);
}
PyObject* EigvalsContext_state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return eig_state_spec(kEigvalsSpec, a, n, k);
}
// The solve state size depends on n and on the number of rhs columns, as d[0] and d[1].
PyObject* SolveContext_state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSolveSpec, kSolveSpecParams,
                    [](auto d) { return core::SolveResidual::state_size(d[0], d[1]); }, a, n, k);
}
// The SVD state size depends on m and n, as d[0] and d[1].
PyObject* SvdvalsContext_state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSvdSpec, kSvdSpecParams, [](auto d) { return core::SvdvalsResidual::state_size(d[0], d[1]); },
                    a, n, k);
}

// Eig and Eigvals both restore an EigResidual, each into its own type object.
PyObject* EigContext_from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<core::EigResidual>(EigContext_type, kEigFromState, a, n, k);
}
PyObject* EigvalsContext_from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<core::EigResidual>(EigvalsContext_type, kEigvalsFromState, a, n, k);
}
PyObject* SolveContext_from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<core::SolveResidual>(SolveContext_type, kSolveFromState, a, n, k);
}
PyObject* SvdvalsContext_from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<core::SvdvalsResidual>(SvdvalsContext_type, kSvdFromState, a, n, k);
}

// pushforward(operator) of the eigen contexts: the operator tangent, n x n.
template <class Body>
PyObject* eigen_pushforward(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames, Body&& body) {
  // Shared by both eigen contexts: the tangent must be a finite n x n matrix, with n the recorded
  // order. The array reference is dropped before body runs, and body returns the Ref that is
  // released here.
  return guarded([&]() -> PyObject* {
    auto [operator_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref t = bind::argument("operator", [&] { return convert::cotangent_array(operator_obj); });
    quorix_core::fpenv::Restore guard;
    const core::EigResidual& r = ContextObject<core::EigResidual>::get(self);
    const std::size_t n = r.order();
    const Matrix da = matrix_tangent(t, n, n);
    t = Ref();
    return body(r, da).release();
  });
}

// Returns the eigenvalue tangents as a 1-D array and the eigenvector tangents as an owned matrix,
// as a pair.
PyObject* EigContext_pushforward(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return eigen_pushforward(kEigPushforward, self, a, n, k, [](const core::EigResidual& r, const Matrix& da) {
    auto [dl, dv] = context::detached([&] { return r.pushforward(da); });
    return records::pair(vector_array(std::move(dl)), convert::owned_matrix(std::move(dv)));
  });
}
// Returns only the eigenvalue tangents, as a 1-D array.
PyObject* EigvalsContext_pushforward(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return eigen_pushforward(kEigvalsPushforward, self, a, n, k, [](const core::EigResidual& r, const Matrix& da) {
    return vector_array(context::detached([&] { return r.pushforward_values(da); }));
  });
}

// Takes cotangents for both outputs, the eigenvalues as length n and the eigenvectors as n x n.
// Both references are dropped before the core step, and the operator cotangent is returned as an
// owned matrix.
PyObject* EigContext_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [values_obj, vectors_obj] = bind::fastcall<2>(kEigPullback, args, nargsf, kwnames);
    Ref cl = bind::argument("eigenvalues", [&] { return convert::cotangent_array(values_obj); });
    Ref cv = bind::argument("eigenvectors", [&] { return convert::cotangent_array(vectors_obj); });
    quorix_core::fpenv::Restore guard;
    const core::EigResidual& r = ContextObject<core::EigResidual>::get(self);
    const std::size_t n = r.order();
    std::vector<Complex> values = convert::vector_cotangent(cl, n);
    Matrix vectors = convert::matrix_cotangent(cv, n, n);
    cl = Ref();
    cv = Ref();
    Matrix ca = context::detached([&] { return r.pullback(values, std::move(vectors)); });
    return convert::owned_matrix(std::move(ca)).release();
  });
}
// Needs only an eigenvalue cotangent of length n; the result is the operator cotangent as an owned
// matrix.
PyObject* EigvalsContext_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [values_obj] = bind::fastcall<1>(kEigvalsPullback, args, nargsf, kwnames);
    Ref cl = bind::argument("eigenvalues", [&] { return convert::cotangent_array(values_obj); });
    quorix_core::fpenv::Restore guard;
    const core::EigResidual& r = ContextObject<core::EigResidual>::get(self);
    std::vector<Complex> values = convert::vector_cotangent(cl, r.order());
    cl = Ref();
    Matrix ca = context::detached([&] { return r.pullback_values(values); });
    return convert::owned_matrix(std::move(ca)).release();
  });
}

// Takes tangents for both inputs of operator X = rhs and returns the tangent of X.
PyObject* SolveContext_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [operator_obj, rhs_obj] = bind::fastcall<2>(kSolvePushforward, args, nargsf, kwnames);
    Ref ta = bind::argument("operator", [&] { return convert::cotangent_array(operator_obj); });
    Ref tb = bind::argument("rhs", [&] { return convert::cotangent_array(rhs_obj); });
    quorix_core::fpenv::Restore guard;
    const core::SolveResidual& r = ContextObject<core::SolveResidual>::get(self);
    // n and m come from the recorded solution: a 4 x 2 solution needs a 4 x 4 operator tangent and
    // a 4 x 2 rhs tangent.
    const auto n = static_cast<std::size_t>(r.solution.rows()), m = static_cast<std::size_t>(r.solution.cols());
    const Matrix da = matrix_tangent(ta, n, n);
    Matrix db = matrix_tangent(tb, n, m);
    ta = Ref();
    tb = Ref();
    // db is moved into the core call, while da is only read.
    Matrix dx = context::detached([&] { return r.pushforward(da, std::move(db)); });
    return convert::owned_matrix(std::move(dx)).release();
  });
}
// The cotangent must match the solution's shape; returns (operator cotangent, rhs cotangent) as
// owned matrices.
PyObject* SolveContext_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kSolvePullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const core::SolveResidual& r = ContextObject<core::SolveResidual>::get(self);
    Matrix cx = convert::matrix_cotangent(c, static_cast<std::size_t>(r.solution.rows()),
                                          static_cast<std::size_t>(r.solution.cols()));
    c = Ref();
    auto [ca, cb] = context::detached([&] { return r.pullback(std::move(cx)); });
    return records::pair(convert::owned_matrix(std::move(ca)), convert::owned_matrix(std::move(cb))).release();
  });
}

// Takes an operator tangent and returns the singular-value tangents as a real 1-D array.
PyObject* SvdvalsContext_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [operator_obj] = bind::fastcall<1>(kSvdPushforward, args, nargsf, kwnames);
    Ref t = bind::argument("operator", [&] { return convert::cotangent_array(operator_obj); });
    quorix_core::fpenv::Restore guard;
    const core::SvdvalsResidual& r = ContextObject<core::SvdvalsResidual>::get(self);
    // The operator tangent must have u's row count as rows and v's row count as columns.
    const Matrix da = matrix_tangent(t, static_cast<std::size_t>(r.u.rows()), static_cast<std::size_t>(r.v.rows()));
    t = Ref();
    return vector_array(context::detached([&] { return r.pushforward(da); })).release();
  });
}
PyObject* SvdvalsContext_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kSvdPullback, args, nargsf, kwnames);
    // A real cotangent array, whose length real_vector_cotangent then checks against the number of
    // singular values.
    Ref c = bind::argument("cotangent", [&] { return convert::real_cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const core::SvdvalsResidual& r = ContextObject<core::SvdvalsResidual>::get(self);
    std::vector<double> cs = real_vector_cotangent(c, r.values.size());
    c = Ref();
    Matrix ca = context::detached([&] { return r.pullback(cs); });
    return convert::owned_matrix(std::move(ca)).release();
  });
}

// Each macro declares a k<Name>Spec that the ClassSpec of the same name uses. The empty strings
// add no method text; only SvdvalsContext.pullback gets extra docs.
QX_SAVED_CONTEXT_TYPE_DOCS(EigContext, core::EigResidual, EigContext_state_spec, "_state_spec(n)",
                           EigContext_from_state, EigContext_pushforward, "pushforward($self, operator)", "",
                           EigContext_pullback, "pullback($self, eigenvalues, eigenvectors)", "")
QX_SAVED_CONTEXT_TYPE_DOCS(EigvalsContext, core::EigResidual, EigvalsContext_state_spec, "_state_spec(n)",
                           EigvalsContext_from_state, EigvalsContext_pushforward, "pushforward($self, operator)", "",
                           EigvalsContext_pullback, "pullback($self, eigenvalues)", "")
QX_SAVED_CONTEXT_TYPE(SolveContext, core::SolveResidual, SolveContext_state_spec, "_state_spec(n, rhs)",
                      SolveContext_from_state, SolveContext_pushforward, "pushforward($self, operator, rhs)",
                      SolveContext_pullback)
QX_SAVED_CONTEXT_TYPE_DOCS(SvdvalsContext, core::SvdvalsResidual, SvdvalsContext_state_spec, "_state_spec(m, n)",
                           SvdvalsContext_from_state, SvdvalsContext_pushforward, "pushforward($self, operator)", "",
                           SvdvalsContext_pullback, "pullback($self, cotangent)",
                           "The singular values are real, so only the real part of a complex\n"
                           "cotangent enters the real pairing.")

const registry::ClassSpec kEigContextClass{"EigContext", &kEigContextSpec, &EigContext_type};
const registry::ClassSpec kEigvalsContextClass{"EigvalsContext", &kEigvalsContextSpec, &EigvalsContext_type};
const registry::ClassSpec kSolveContextClass{"SolveContext", &kSolveContextSpec, &SolveContext_type};
const registry::ClassSpec kSvdvalsContextClass{"SvdvalsContext", &kSvdvalsContextSpec, &SvdvalsContext_type};

// ---- module functions ------------------------------------------------------------------

constexpr bind::Signature kEigSig{"eig()", kOperatorParams};
constexpr bind::Signature kEigvalsSig{"eigvals()", kOperatorParams};
constexpr bind::Signature kSolveSig{"solve()", kOperatorRhsParams};
constexpr bind::Signature kSvdvalsSig{"svdvals()", kOperatorParams};

// Moves the residual into a new context object of the class's registered type.
template <class R>
Ref wrap(const registry::ClassSpec& cls, R&& residual) {
  return ContextObject<R>::wrap(registry::type_object(cls), std::move(residual));
}

// The operator argument of a one-operator function, copied and checked finite.
template <class Body>
PyObject* operator_function(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                            Body&& body) {
  // The operator matrix is converted before body runs; body gets it by const reference and returns
  // the Ref that is released here.
  return guarded([&]() -> PyObject* {
    auto [operator_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref a = bind::argument("operator", [&] { return operator_array(operator_obj); });
    quorix_core::fpenv::Restore guard;
    const Matrix m = convert::from_array(std::move(a), "operator");
    return body(m).release();
  });
}

// Returns (values, vectors, context). The values are copied and the vectors converted while r is
// still local, because wrap then moves r into the context. PyTuple_Pack adds its own references,
// so the three Refs still release theirs.
PyObject* eig(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return operator_function(kEigSig, args, nargsf, kwnames, [](const Matrix& a) {
    core::EigResidual r = context::detached([&] { return core::eig(a); });
    Ref values = vector_array(std::vector<Complex>(r.values));
    Ref vectors = convert::matrix(r.vectors);
    Ref ctx = wrap(kEigContextClass, std::move(r));
    return Ref(check(PyTuple_Pack(3, values.get(), vectors.get(), ctx.get())));
  });
}

// The context keeps the whole EigResidual even though only the values are returned.
PyObject* eigvals(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return operator_function(kEigvalsSig, args, nargsf, kwnames, [](const Matrix& a) {
    core::EigResidual r = context::detached([&] { return core::eigvals(a); });
    Ref values = vector_array(std::vector<Complex>(r.values));
    return records::pair(std::move(values), wrap(kEigvalsContextClass, std::move(r)));
  });
}

// The singular values are copied into a real 1-D array before r moves into the context.
PyObject* svdvals(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return operator_function(kSvdvalsSig, args, nargsf, kwnames, [](const Matrix& a) {
    core::SvdvalsResidual r = context::detached([&] { return core::svdvals(a); });
    Ref values = vector_array(std::vector<double>(r.values));
    return records::pair(std::move(values), wrap(kSvdvalsContextClass, std::move(r)));
  });
}

// Both arguments must be 2-D complex128 arrays, and from_array names the failing argument in its
// error. solve_owned takes both matrices, and the solution is converted before r moves into the
// context.
PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [operator_obj, rhs_obj] = bind::fastcall<2>(kSolveSig, args, nargsf, kwnames);
    Ref a = bind::argument("operator", [&] { return operator_array(operator_obj); });
    Ref b = bind::argument("rhs", [&] { return operator_array(rhs_obj); });
    quorix_core::fpenv::Restore guard;
    Matrix am = convert::from_array(std::move(a), "operator");
    Matrix bm = convert::from_array(std::move(b), "rhs");
    core::SolveResidual r = context::detached([&] { return core::solve_owned(std::move(am), std::move(bm)); });
    Ref x = convert::matrix(r.solution);
    return records::pair(std::move(x), wrap(kSolveContextClass, std::move(r))).release();
  });
}

// Four entries with no terminator; each one is exported through its own pointer in kFunctions.
PyMethodDef kFunctionDefs[] = {
    {"eig", QX_FASTCALL(eig),
     "eig(operator)\n--\n\nRecord the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`."},
    {"eigvals", QX_FASTCALL(eigvals),
     "eigvals(operator)\n--\n\nRecord only the eigenvalues, retaining the eigensystem for their derivatives."},
    {"solve", QX_FASTCALL(solve),
     "solve(operator, rhs)\n--\n\nRecord the solution X of `operator X = rhs`: `linalg::solve_owned`."},
    {"svdvals", QX_FASTCALL(svdvals),
     "svdvals(operator)\n--\n\nRecord the singular values of a matrix: `linalg::svdvals`."},
};

#undef QX_FASTCALL

}  // namespace

// The four context classes of this group, in the same order as their ClassSpec definitions.
const registry::ClassSpec* const kClasses[4] = {&kEigContextClass, &kEigvalsContextClass, &kSolveContextClass,
                                                &kSvdvalsContextClass};
// One pointer to each function entry, in the order of kFunctionDefs.
PyMethodDef* const kFunctions[4] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2], &kFunctionDefs[3]};

}  // namespace quorix_py::linalg
