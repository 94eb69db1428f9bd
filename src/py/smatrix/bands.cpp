// bands: the Bloch wavenumbers and eigenvectors of a periodic stack, with
// BandsContext over their residual.
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/smatrix/periodic.hpp"
#include "py/bind.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

using Residual = quorix_core::smatrix::periodic::BandsResidual;
using Object = holder::Object<Residual>;

constexpr bind::Param kNParams[] = {{"n"}};
// bands() and pushforward() share these names, so a tangent is passed under the same keyword as
// its value.
constexpr bind::Param kValueParams[] = {{"smats"}, {"period"}};
// The cotangent names match the two array outputs of bands().
constexpr bind::Param kCotangentParams[] = {{"wavenumbers"}, {"eigenvectors"}};
constexpr bind::Signature kSpec{"BandsContext._state_spec()", kNParams};
constexpr bind::Signature kFromState{"BandsContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"BandsContext.pushforward()", kValueParams};
constexpr bind::Signature kPullback{"BandsContext.pullback()", kCotangentParams};
constexpr bind::Signature kBands{"bands()", kValueParams};

PyObject* context_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSpec, kNParams, [](auto d) { return Residual::state_size(d[0]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [smats_obj, period_obj] = bind::fastcall<2>(kPushforward, args, nargsf, kwnames);
    Ref t = bind::argument("smats", [&] { return convert::cotangent_array(smats_obj); });
    Ref tp = bind::argument("period", [&] { return convert::real_tangent_array(period_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // An empty shape asks for a finite scalar tangent, and its single value is read. For example,
    // a period tangent of 0.5 gives dp = 0.5.
    const double dp = *convert::finite_tangent<double>(tp, {}).data;
    const std::size_t n = r.order();
    // Each S-matrix tangent must be finite with shape (2, 2, n, n), where n is the residual's
    // order.
    const Blocks ds = tangent_blocks(t, n, n);
    t = Ref();
    tp = Ref();
    // Returns the tangents of the wavenumbers and of the eigenvector matrix, in the same order as
    // the outputs of bands().
    auto [dk, dv] = context::detached([&] { return r.pushforward(ds, dp); });
    Ref k = records::vector_array(std::move(dk));
    return records::pair(std::move(k), convert::owned_matrix(std::move(dv))).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k_obj, v_obj] = bind::fastcall<2>(kPullback, args, nargsf, kwnames);
    Ref ck = bind::argument("wavenumbers", [&] { return convert::cotangent_array(k_obj); });
    Ref cv = bind::argument("eigenvectors", [&] { return convert::cotangent_array(v_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // There are twice as many wavenumbers as the order. For example, blocks of order 3 give 6
    // wavenumbers and a 6 × 6 eigenvector cotangent.
    const std::size_t m = 2 * r.order();
    std::vector<Complex> gk = convert::vector_cotangent(ck, m);
    Matrix gv = convert::matrix_cotangent(cv, m, m);
    ck = Ref();
    cv = Ref();
    // The eigenvector cotangent is moved into the core. The result is the cotangent of the
    // S-matrix blocks plus a scalar period cotangent.
    auto [gs, gp] = context::detached([&] { return r.pullback(gk, std::move(gv)); });
    Ref s = blocks_array(std::move(gs));
    // The period cotangent comes back as a Python float, because period was given as a real
    // number.
    return records::pair(std::move(s), check(PyFloat_FromDouble(gp))).release();
  });
}

// This variant of the macro carries explicit docstring signatures for both pushforward and
// pullback.
QX_SAVED_CONTEXT_TYPE_DOCS(BandsContext, Residual, state_spec, "_state_spec(n)", from_state, pushforward,
                           "pushforward($self, smats, period)", "", pullback,
                           "pullback($self, wavenumbers, eigenvectors)", "")

PyObject* bands(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [smats_obj, period_obj] = bind::fastcall<2>(kBands, args, nargsf, kwnames);
    Ref smats = bind::argument("smats", [&] { return smatrix_argument(smats_obj); });
    // The period is parsed as a real number before the guard, so a bad value is reported under the
    // name "period".
    const double period = bind::argument("period", [&] { return records::real_number(period_obj); });
    quorix_core::fpenv::Restore guard;
    Blocks s = blocks(smats, "smats");
    smats = Ref();
    Residual residual =
        context::detached([&] { return quorix_core::smatrix::periodic::bands(std::move(s), period); });
    // The wavenumbers are copied rather than moved, because the residual keeps them; it is moved
    // whole into the context below.
    std::vector<Complex> k = residual.wavenumbers;
    Ref wavenumbers = records::vector_array(std::move(k));
    // The eigenvectors are converted while the residual is still in this scope, before it is
    // moved.
    Ref vectors = convert::matrix(residual.eigensystem.vectors);
    Ref ctx = Object::wrap(registry::type_object(kBandsContextClass), std::move(residual));
    // PyTuple_SET_ITEM steals each reference, so each Ref is released into its slot. The order is
    // wavenumbers, eigenvectors, context.
    Ref out = check(PyTuple_New(3));
    PyTuple_SET_ITEM(out.get(), 0, wavenumbers.release());
    PyTuple_SET_ITEM(out.get(), 1, vectors.release());
    PyTuple_SET_ITEM(out.get(), 2, ctx.release());
    return out.release();
  });
}

}  // namespace

const registry::ClassSpec kBandsContextClass{"BandsContext", &kBandsContextSpec, &context_type};

PyMethodDef kBandsDef{"bands", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&bands)),
                      METH_FASTCALL | METH_KEYWORDS,
                      "bands(smats, period)\n--\n\nRecord the Bloch wavenumbers and eigenvectors of a periodic stack: "
                      "`smatrix::bands`."};

}  // namespace quorix_py::smatrix
