// smatrix_illuminate / smatrix_illuminate_value: the fields above, below and
// between two stacked S-matrices under up- and down-going illumination, with
// SMatrixIlluminateContext.
#include <optional>
#include <utility>

#include "core/smatrix/illuminate.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace il = quorix_core::smatrix::illuminate;
using Residual = il::IlluminateResidual;
using Object = holder::Object<Residual>;

// The sizes _state_spec takes, in the order Residual::state_size reads them: n, the block order,
// and columns, the column count of up and down.
constexpr bind::Param kSizeParams[] = {{"n"}, {"columns"}};
// The order every entry point here uses. take reads o[0] to o[3] in exactly this order.
constexpr bind::Param kParams[] = {{"lower"}, {"upper"}, {"up"}, {"down"}};
constexpr bind::Signature kSpec{"SMatrixIlluminateContext._state_spec()", kSizeParams};
constexpr bind::Signature kFromState{"SMatrixIlluminateContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"SMatrixIlluminateContext.pushforward()", kParams};
constexpr bind::Signature kPullback{"SMatrixIlluminateContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"smatrix_illuminate()", kParams};
constexpr bind::Signature kValue{"smatrix_illuminate_value()", kParams};

PyObject* context_type = nullptr;

// The four arguments as read-only arrays of the right dtype and rank.
struct Taken {
  Ref lower, upper, up, down;
};

// Each argument is converted under its own name, so a failure reports which one was wrong. lower
// and upper must be S-matrix arrays, and up and down rank-2 complex arrays.
Taken take(PyObject* const* o) {
  Taken t;
  t.lower = bind::argument("lower", [&] { return smatrix_argument(o[0]); });
  t.upper = bind::argument("upper", [&] { return smatrix_argument(o[1]); });
  t.up = bind::argument("up", [&] { return convert::typed_array<Complex>(o[2], 2); });
  t.down = bind::argument("down", [&] { return convert::typed_array<Complex>(o[3], 2); });
  return t;
}

// The blocks of both S-matrices, lent (borrowed when contiguous) for the call.
struct LentBlocks {
  // Slots 0 to 3 hold the four blocks of lower and slots 4 to 7 those of upper. Each slot is an
  // optional so it can be emplaced from its view after the array exists.
  std::array<std::optional<convert::LentMatrix>, 8> lent;

  // The views may borrow from t.lower and t.upper, so both must stay alive for as long as this
  // object is used. The callers keep t in scope for this reason.
  LentBlocks(Taken& t) {
    const auto l = block_views(convert::view<Complex>(t.lower), "lower");
    const auto u = block_views(convert::view<Complex>(t.upper), "upper");
    for (std::size_t k = 0; k < 4; ++k) {
      lent[k].emplace(l[k]);
      lent[4 + k].emplace(u[k]);
    }
  }
  // s = 0 gives lower's four blocks and s = 1 gives upper's. For example, side(1) reads slots 4,
  // 5, 6 and 7.
  il::BlockViews side(std::size_t s) const {
    return {core_view(*lent[4 * s]), core_view(*lent[4 * s + 1]), core_view(*lent[4 * s + 2]),
            core_view(*lent[4 * s + 3])};
  }
};

// Slab k of a (4, r, c) view as an owned matrix.
Matrix slab(const convert::View<Complex>& v, std::size_t k) {
  // The 2-D view starts k outer strides past v.data and keeps the shape and strides of axes 1 and
  // 2. For a (4, 3, 5) view, slab 2 is a 3×5 matrix two outer strides in, then copied.
  convert::View<Complex> s;
  s.data = v.data + static_cast<std::ptrdiff_t>(k) * v.strides[0];
  s.shape = {v.shape[1], v.shape[2]};
  s.strides = {v.strides[1], v.strides[2]};
  return convert::matrix_from_view(s);
}

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(
      kSpec, kSizeParams, [](auto d) { return Residual::state_size(d[0], d[1]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [l_obj, u_obj, up_obj, down_obj] = bind::fastcall<4>(kPushforward, args, nargsf, kwnames);
    Ref tl = bind::argument("lower", [&] { return convert::cotangent_array(l_obj); });
    Ref tu = bind::argument("upper", [&] { return convert::cotangent_array(u_obj); });
    Ref tup = bind::argument("up", [&] { return convert::cotangent_array(up_obj); });
    Ref tdown = bind::argument("down", [&] { return convert::cotangent_array(down_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // Block tangents must be n×n, and the up and down tangents n×cols.
    const std::size_t n = r.order(), cols = r.columns();
    const Blocks dl = tangent_blocks(tl, n, n);
    const Blocks du = tangent_blocks(tu, n, n);
    const std::size_t shape[2] = {n, cols};
    const Matrix dup = convert::matrix_from_view(convert::finite_tangent<Complex>(tup, shape));
    const Matrix ddown = convert::matrix_from_view(convert::finite_tangent<Complex>(tdown, shape));
    // The four field tangents come back as one Fields, which fields_array stacks into one array.
    il::Fields t = context::detached([&] { return r.pushforward(dl, du, dup, ddown); });
    return fields_array(std::move(t)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [c_obj] = bind::fastcall<1>(kPullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(c_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // The cotangent has one (n, cols) slab per field. The slabs are read 0 to 3 in the order
    // Fields holds its matrices.
    const std::size_t shape[3] = {4, r.order(), r.columns()};
    const convert::View<Complex> v = convert::finite_cotangent(c, shape);
    const il::Fields g{slab(v, 0), slab(v, 1), slab(v, 2), slab(v, 3)};
    // The cotangent array is dropped once its four slabs are copied, before the core call.
    c = Ref();
    il::IlluminateGradient grad = context::detached([&] { return r.pullback(g); });
    Ref lower = blocks_array(std::move(grad.lower));
    Ref upper = blocks_array(std::move(grad.upper));
    Ref up = convert::owned_matrix(std::move(grad.up));
    Ref down = convert::owned_matrix(std::move(grad.down));
    // The tuple follows the parameter order (lower, upper, up, down), matching pushforward's
    // arguments.
    return check(PyTuple_Pack(4, lower.get(), upper.get(), up.get(), down.get())).release();
  });
}

QX_SAVED_CONTEXT_TYPE(SMatrixIlluminateContext, Residual, state_spec, "_state_spec(n, columns)", from_state,
                      pushforward, "pushforward($self, lower, upper, up, down)", pullback)

PyObject* smatrix_illuminate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Taken t = take(bind::fastcall<4>(kRecord, args, nargsf, kwnames).data());
    quorix_core::fpenv::Restore guard;
    const LentBlocks blocks(t);
    // up and down are moved out of t into the illumination. lower and upper must stay in t,
    // because blocks may still borrow from them.
    il::Illuminations light{convert::from_array(std::move(t.up), "up"), convert::from_array(std::move(t.down), "down")};
    auto [fields, residual] =
        context::detached([&] { return il::illuminate(blocks.side(0), blocks.side(1), std::move(light)); });
    Ref array = fields_array(std::move(fields));
    // The context is wrapped directly and paired with the fields array, rather than built through
    // record.
    Ref ctx = Object::wrap(registry::type_object(kSMatrixIlluminateContextClass), std::move(residual));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

PyObject* smatrix_illuminate_value(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Taken t = take(bind::fastcall<4>(kValue, args, nargsf, kwnames).data());
    quorix_core::fpenv::Restore guard;
    const LentBlocks blocks(t);
    // This path also lends up and down as views, and makes no residual or context; it returns the
    // fields array alone.
    const convert::LentMatrix up(convert::view<Complex>(t.up));
    const convert::LentMatrix down(convert::view<Complex>(t.down));
    il::Fields fields = context::detached([&] {
      return il::illuminate_value(blocks.side(0), blocks.side(1), {core_view(up), core_view(down)});
    });
    return fields_array(std::move(fields)).release();
  });
}

}  // namespace

const registry::ClassSpec kSMatrixIlluminateContextClass{"SMatrixIlluminateContext", &kSMatrixIlluminateContextSpec,
                                                         &context_type};

PyMethodDef kSmatrixIlluminateDef{
    "smatrix_illuminate", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_illuminate)),
    METH_FASTCALL | METH_KEYWORDS,
    "smatrix_illuminate(lower, upper, up, down)\n--\n\nRecord the outgoing and internal fields of two stacked "
    "S-matrices: `smatrix::illuminate`."};

// Shares its argument checks with smatrix_illuminate through take and LentBlocks, so both accept
// the same inputs.
PyMethodDef kSmatrixIlluminateValueDef{
    "smatrix_illuminate_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&smatrix_illuminate_value)),
    METH_FASTCALL | METH_KEYWORDS,
    "smatrix_illuminate_value(lower, upper, up, down)\n--\n\nThe fields of `smatrix_illuminate` without a context: "
    "`smatrix::illuminate_value`."};

}  // namespace quorix_py::smatrix
