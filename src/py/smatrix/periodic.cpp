// smatrix_periodic: the transfer matrix of one period, with
// SMatrixPeriodicContext over its residual.
#include <utility>

#include "core/fpenv/restore.hpp"
#include "core/smatrix/periodic.hpp"
#include "py/bind.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

using Residual = quorix_core::smatrix::periodic::PeriodicResidual;
using Object = holder::Object<Residual>;

// Binds the one-period transfer matrix of an S-matrix stack to Python, together with a saved
// context class over the core's periodic residual. smatrix_periodic reads the stack and runs
// periodic::periodic with the lock handed over. It returns the transfer matrix paired with a new
// SMatrixPeriodicContext that owns the residual. The context's pushforward turns n-by-n tangent
// blocks into a transfer-matrix tangent, and its pullback turns a 2n-by-2n cotangent back into
// blocks, n being the residual's order.
constexpr bind::Param kNParams[] = {{"n"}};
constexpr bind::Param kSmatsParams[] = {{"smats"}};
constexpr bind::Signature kSpec{"SMatrixPeriodicContext._state_spec()", kNParams};
constexpr bind::Signature kFromState{"SMatrixPeriodicContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"SMatrixPeriodicContext.pushforward()", kSmatsParams};
constexpr bind::Signature kPullback{"SMatrixPeriodicContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kPeriodic{"smatrix_periodic()", kSmatsParams};

// Type object of the context, written through the address kept in kSMatrixPeriodicContextClass; it
// stays null until something writes there, and from_state reads it.
PyObject* context_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  // The one parsed argument, d[0], is the order n that Residual::state_size turns into the state
  // size.
  return records::state_spec(kSpec, kNParams, [](auto d) { return Residual::state_size(d[0]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [smats_obj] = bind::fastcall<1>(kPushforward, args, nargsf, kwnames);
    Ref t = bind::argument("smats", [&] { return convert::cotangent_array(smats_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    const std::size_t n = r.order();
    // Every tangent block is read as n by n: order 3 means 3x3 blocks.
    const Blocks ds = tangent_blocks(t, n, n);
    // The Python array is released while the lock is still held, so no reference count changes
    // inside the detached call below.
    t = Ref();
    return convert::owned_matrix(context::detached([&] { return r.pushforward(ds); })).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // The cotangent must match the transfer matrix, twice the order on each side: order 3 requires
    // a 6 by 6 array.
    const Matrix g = convert::matrix_cotangent(c, 2 * r.order(), 2 * r.order());
    c = Ref();
    return blocks_array(context::detached([&] { return r.pullback(g); })).release();
  });
}

QX_SAVED_CONTEXT_TYPE(SMatrixPeriodicContext, Residual, state_spec, "_state_spec(n)", from_state, pushforward,
                      "pushforward($self, smats)", pullback)

PyObject* smatrix_periodic(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [smats_obj] = bind::fastcall<1>(kPeriodic, args, nargsf, kwnames);
    Ref smats = bind::argument("smats", [&] { return smatrix_argument(smats_obj); });
    quorix_core::fpenv::Restore guard;
    Blocks s = blocks(smats, "smats");
    smats = Ref();
    auto [t, residual] = context::detached([&] { return quorix_core::smatrix::periodic::periodic(std::move(s)); });
    Ref transfer = convert::owned_matrix(std::move(t));
    // The residual is moved into the new context object, so the returned pair owns it from here
    // on.
    Ref ctx = Object::wrap(registry::type_object(kSMatrixPeriodicContextClass), std::move(residual));
    return records::pair(std::move(transfer), std::move(ctx)).release();
  });
}

}  // namespace

const registry::ClassSpec kSMatrixPeriodicContextClass{"SMatrixPeriodicContext", &kSMatrixPeriodicContextSpec,
                                                       &context_type};

PyMethodDef kSmatrixPeriodicDef{"smatrix_periodic",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_periodic)),
                                METH_FASTCALL | METH_KEYWORDS,
                                "smatrix_periodic(smats)\n--\n\nRecord the transfer matrix of one period of a stack: "
                                "`smatrix::periodic`."};

}  // namespace quorix_py::smatrix
