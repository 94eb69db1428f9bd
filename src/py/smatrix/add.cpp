// smatrix_add: the star product of two S-matrices, with SMatrixAddContext
// over the stacking residual.
#include <utility>

#include "core/fpenv/restore.hpp"
#include "core/smatrix/compose.hpp"
#include "py/bind.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

using Residual = quorix_core::smatrix::compose::AddResidual;
using Object = holder::Object<Residual>;

// The single parameter n of _state_spec() is the order that is handed to Residual::state_size.
constexpr bind::Param kNParams[] = {{"n"}};
// pushforward() and smatrix_add() take the same two names, lower then upper.
constexpr bind::Param kPairParams[] = {{"lower"}, {"upper"}};
constexpr bind::Signature kSpec{"SMatrixAddContext._state_spec()", kNParams};
constexpr bind::Signature kFromState{"SMatrixAddContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"SMatrixAddContext.pushforward()", kPairParams};
constexpr bind::Signature kPullback{"SMatrixAddContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kAdd{"smatrix_add()", kPairParams};

// Starts null. Its address goes into kSMatrixAddContextClass, and from_state() uses it as the type
// of the contexts it rebuilds.
PyObject* context_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  // d[0] is the parsed n; the lambda maps it to the state size of a residual of that order.
  return records::state_spec(kSpec, kNParams, [](auto d) { return Residual::state_size(d[0]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Both tangent arrays are converted before the guard is created, so argument errors are
    // reported under the parameter's own name.
    auto [lower_obj, upper_obj] = bind::fastcall<2>(kPushforward, args, nargsf, kwnames);
    Ref tl = bind::argument("lower", [&] { return convert::cotangent_array(lower_obj); });
    Ref tu = bind::argument("upper", [&] { return convert::cotangent_array(upper_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    const std::size_t n = r.order();
    // The tangent for each S-matrix must be finite with shape (2, 2, n, n), where n is the
    // residual's order. For example, order 3 requires (2, 2, 3, 3).
    const Blocks dl = tangent_blocks(tl, n, n);
    const Blocks du = tangent_blocks(tu, n, n);
    // The arrays are dropped once copied, so only the owned Blocks reach the detached core call.
    tl = Ref();
    tu = Ref();
    Blocks ds = context::detached([&] { return r.pushforward(dl, du); });
    return blocks_array(std::move(ds)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // blocks_pullback checks the (2, 2, n, n) cotangent and hands the copied blocks to the lambda,
  // which returns the cotangents of lower and upper.
  return blocks_pullback<Residual>(
      kPullback, self, args, nargsf, kwnames, [](const Residual& r) { return r.order(); },
      [](const Residual& r, const Blocks& cs) {
        auto [cl, cu] = context::detached([&] { return r.pullback(cs); });
        // lower is converted into its own Ref first, because the order in which function arguments
        // are evaluated is unspecified; this keeps the two conversions in sequence.
        Ref lower = blocks_array(std::move(cl));
        return records::pair(std::move(lower), blocks_array(std::move(cu)));
      });
}

QX_SAVED_CONTEXT_TYPE(SMatrixAddContext, Residual, state_spec, "_state_spec(n)", from_state, pushforward,
                      "pushforward($self, lower, upper)", pullback)

PyObject* smatrix_add(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [lower_obj, upper_obj] = bind::fastcall<2>(kAdd, args, nargsf, kwnames);
    Ref lower = bind::argument("lower", [&] { return smatrix_argument(lower_obj); });
    Ref upper = bind::argument("upper", [&] { return smatrix_argument(upper_obj); });
    quorix_core::fpenv::Restore guard;
    // Shapes are checked here, with errors naming lower or upper; finiteness is left to the core.
    Blocks l = blocks(lower, "lower");
    Blocks u = blocks(upper, "upper");
    lower = Ref();
    upper = Ref();
    // add() takes ownership of both block sets and returns the stacked S-matrix together with its
    // residual.
    auto [s, residual] = context::detached(
        [&] { return quorix_core::smatrix::compose::add(std::move(l), std::move(u)); });
    // The S-matrix array comes first, then a new SMatrixAddContext that owns the residual.
    return record(kSMatrixAddContextClass, std::move(s), std::move(residual)).release();
  });
}

}  // namespace

const registry::ClassSpec kSMatrixAddContextClass{"SMatrixAddContext", &kSMatrixAddContextSpec, &context_type};

// The fastcall function is cast through void* to the PyCFunction type that PyMethodDef stores; the
// flags tell Python its real signature.
PyMethodDef kSmatrixAddDef{
    "smatrix_add", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_add)), METH_FASTCALL | METH_KEYWORDS,
    "smatrix_add(lower, upper)\n--\n\nRecord the S-matrix of `upper` stacked on `lower`: `smatrix::add`."};

}  // namespace quorix_py::smatrix
