// smatrix_from_array: the S-matrix of a periodic particle array from its
// response and channels, with SMatrixFromArrayContext over its residual.
#include <utility>

#include "core/fpenv/restore.hpp"
#include "core/smatrix/array.hpp"
#include "py/bind.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

using Residual = quorix_core::smatrix::array::FromArrayResidual;
using Object = holder::Object<Residual>;

// The two sizes _state_spec takes, passed to Residual::state_size in this order: d[0] is
// multipoles and d[1] is modes.
constexpr bind::Param kSizeParams[] = {{"multipoles"}, {"modes"}};
constexpr bind::Param kValueParams[] = {{"response"}, {"channels"}};
constexpr bind::Signature kSpec{"SMatrixFromArrayContext._state_spec()", kSizeParams};
constexpr bind::Signature kFromState{"SMatrixFromArrayContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"SMatrixFromArrayContext.pushforward()", kValueParams};
constexpr bind::Signature kPullback{"SMatrixFromArrayContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kFromArray{"smatrix_from_array()", kValueParams};

PyObject* context_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSpec, kSizeParams, [](auto d) { return Residual::state_size(d[0], d[1]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [response_obj, channels_obj] = bind::fastcall<2>(kPushforward, args, nargsf, kwnames);
    Ref tr = bind::argument("response", [&] { return convert::cotangent_array(response_obj); });
    Ref tc = bind::argument("channels", [&] { return convert::cotangent_array(channels_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // v is the row count and m the column count of the first channel block. The response tangent
    // must be v×v and each channel tangent block v×m; for example, blocks of 6×4 need a 6×6
    // response tangent.
    const auto v = static_cast<std::size_t>(r.channels[0].rows()), m = static_cast<std::size_t>(r.channels[0].cols());
    const std::size_t shape[2] = {v, v};
    const Matrix dr = convert::matrix_from_view(convert::finite_tangent<Complex>(tr, shape));
    const Blocks dc = tangent_blocks(tc, v, m);
    // The tangent arrays are dropped once copied into dr and dc, so their memory is not held
    // through the core call.
    tr = Ref();
    tc = Ref();
    return blocks_array(context::detached([&] { return r.pushforward(dr, dc); })).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // The S-matrix cotangent blocks are square and sized by the channel columns m, not by the
    // response size v.
    const auto m = static_cast<std::size_t>(r.channels[0].cols());
    const Blocks g = cotangent_blocks(c, m, m);
    c = Ref();
    // gr is the response gradient and gc the gradient of each channel block.
    auto [gr, gc] = context::detached([&] { return r.pullback(g); });
    Ref response = convert::owned_matrix(std::move(gr));
    // The pair keeps the argument order (response, channels), matching pushforward.
    return records::pair(std::move(response), blocks_array(std::move(gc))).release();
  });
}

QX_SAVED_CONTEXT_TYPE(SMatrixFromArrayContext, Residual, state_spec, "_state_spec(multipoles, modes)", from_state,
                      pushforward, "pushforward($self, response, channels)", pullback)

PyObject* smatrix_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [response_obj, channels_obj] = bind::fastcall<2>(kFromArray, args, nargsf, kwnames);
    // The response must be a rank-2 complex array. Channels go through smatrix_argument, the same
    // reader the illuminate face uses for S-matrices.
    Ref response = bind::argument("response", [&] { return convert::typed_array<Complex>(response_obj, 2); });
    Ref channels = bind::argument("channels", [&] { return smatrix_argument(channels_obj); });
    quorix_core::fpenv::Restore guard;
    // Values and shapes (the core's test of the dimensions) before the copies.
    const convert::View<Complex> rv = convert::view<Complex>(response);
    convert::check_finite(rv, "response");
    const convert::View<Complex> cv = convert::view<Complex>(channels);
    // The first two axes must form a 2×2 grid of blocks. The remaining two axes are read as
    // multipoles and plane modes.
    if (cv.shape[0] != 2 || cv.shape[1] != 2) {
      PyErr_SetString(PyExc_ValueError, "channels require shape (2, 2, multipoles, plane modes)");
      throw PythonError{};
    }
    context::held([&] {
      // The four sizes are passed in this order. For example, a (8, 8) response with (2, 2, 8, 5)
      // channels is tested as check_shapes(8, 8, 8, 5).
      return quorix_core::smatrix::array::check_shapes(rv.shape[0], rv.shape[1], cv.shape[2], cv.shape[3]);
    });
    // Each input is copied, and its array reference is dropped right after, so at most one source
    // array and its copy are held at once.
    Matrix r = convert::matrix_from_view(rv);
    response = Ref();
    Blocks c = copies(cv);
    channels = Ref();
    auto [s, residual] = context::detached(
        [&] { return quorix_core::smatrix::array::from_array(std::move(r), std::move(c)); });
    return record(kSMatrixFromArrayContextClass, std::move(s), std::move(residual)).release();
  });
}

}  // namespace

// The registry is given this file's context_type slot, which from_state depends on.
const registry::ClassSpec kSMatrixFromArrayContextClass{"SMatrixFromArrayContext", &kSMatrixFromArrayContextSpec,
                                                        &context_type};

PyMethodDef kSmatrixFromArrayDef{
    "smatrix_from_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_from_array)),
    METH_FASTCALL | METH_KEYWORDS,
    "smatrix_from_array(response, channels)\n--\n\nRecord the S-matrix of a periodic array from its response and "
    "channels: `smatrix::from_array`."};

}  // namespace quorix_py::smatrix
