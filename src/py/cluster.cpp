// The cluster group: `InteractionFactor`, one factor of I - T C shared by the
// Python object and every illumination recorded from it, and
// `IlluminateContext`, the derivative record of one illumination.
//
// Arrays given as inputs (local, coupling, incident) must already be
// two-dimensional complex128 arrays; tangents and cotangents are converted.
// Arguments are copied with the interpreter lock held; it is released only
// around the one core call.
#include "py/cluster.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cluster/interaction.hpp"
#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/state.hpp"

namespace quorix_py::cluster {
namespace {

namespace core = quorix_core::cluster::interaction;
using convert::Complex;
using convert::Matrix;

// The same cast as in the other groups: fastcall-with-keywords functions stored as PyCFunction
// together with their flags.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// What an InteractionFactor object holds.
struct Factor {
  // Shared so that every IlluminateResidual recorded from this object can keep the factor alive
  // after the Python object is gone; record copies this pointer into the residual.
  std::shared_ptr<const core::InteractionFactor> factor;
  // True for factors built from separate blocks or passed in through wrap_interaction_factor, and
  // false for the dense constructor. Each context inherits the flag, and it decides which of the
  // paired pushforward and pullback methods the context accepts.
  bool block_local;
};

// What an IlluminateContext holds.
struct Illumination {
  // The recorded residual; its factor pointer is the one shared with the InteractionFactor it came
  // from.
  core::IlluminateResidual residual;
  // Copied from the factor at record time and saved as the last state byte, so a restored context
  // keeps the same method pairing.
  bool block_local;
};

using FactorObject = holder::Object<Factor>;
using IlluminationObject = holder::Object<Illumination>;

// Their addresses go to the ClassSpecs below; wrap_interaction_factor, record and _from_state read
// them to create objects.
PyObject* InteractionFactor_type = nullptr;
PyObject* IlluminateContext_type = nullptr;

// A two-dimensional complex128 array copied into a matrix: "<name> must be finite".
Matrix input_matrix(const char* name, PyObject* obj) {
  // Type and rank are checked before any copy; from_array then takes over the reference and makes
  // the owned copy.
  Ref a = bind::argument(name, [&] { return convert::typed_array<Complex>(obj, 2); });
  return convert::from_array(std::move(a), name);
}

// The factor moves into a shared pointer before the Python object exists, so a failed tp_alloc
// only destroys that pointer. The object then holds a heap Factor, and FactorObject::dealloc is
// registered as its deallocator.
Ref wrap_factor(core::InteractionFactor&& factor, bool block_local, PyTypeObject* type) {
  auto shared = std::make_shared<const core::InteractionFactor>(std::move(factor));
  Ref self = check(type->tp_alloc(type, 0));
  reinterpret_cast<FactorObject*>(self.get())->value = new Factor{std::move(shared), block_local};
  return self;
}

}  // namespace

// Every item must be a two-dimensional complex128 array. The references are kept in item order,
// and an empty sequence gives an empty vector.
std::vector<Ref> local_list(PyObject* obj) {
  Ref items = records::items_of(obj);
  std::vector<Ref> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    out.push_back(convert::typed_array<Complex>(PyTuple_GET_ITEM(items.get(), i), 2));
  }
  return out;
}

// Both arrays are checked for finite values before their shapes are checked. The shape check runs
// through context::held, and only after it are the owned copies made.
std::pair<Matrix, Matrix> dense_pair(Ref& local_array, Ref& coupling_array) {
  const convert::View<Complex> lv = convert::view<Complex>(local_array);
  convert::check_finite(lv, "local");
  const convert::View<Complex> cv = convert::view<Complex>(coupling_array);
  convert::check_finite(cv, "coupling");
  context::held([&] { return core::check_dense_shapes(lv.shape[0], lv.shape[1], cv.shape[0], cv.shape[1]); });
  std::pair<Matrix, Matrix> out{convert::matrix_from_view(lv), convert::matrix_from_view(cv)};
  // The references are dropped once copied, while the lock is still held, so the caller's detached
  // factorization never depends on the arrays.
  local_array = Ref();
  coupling_array = Ref();
  return out;
}

// Wraps a factor built elsewhere in the cluster group. It is always marked block-local and always
// gets the InteractionFactor type itself.
Ref wrap_interaction_factor(quorix_core::cluster::interaction::InteractionFactor&& factor) {
  return wrap_factor(std::move(factor), true, reinterpret_cast<PyTypeObject*>(InteractionFactor_type));
}

namespace {

const Factor& factor_of(PyObject* self) { return FactorObject::get(self); }

std::size_t dimension_of(const Factor& f) { return static_cast<std::size_t>(f.factor->dimension()); }

// ---- InteractionFactor ---------------------------------------------------------------

constexpr bind::Param kFactorParams[] = {{"local"}, {"coupling"}};
constexpr bind::Signature kFactorSig{"InteractionFactor()", kFactorParams};

// The Python constructor takes one dense local matrix and one coupling matrix. The result is
// marked dense, so its contexts accept pushforward and pullback and reject the _blocks variants.
PyObject* InteractionFactor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // tp_new receives a positional tuple and a keyword dict, so it uses tuple_call rather than
    // fastcall.
    auto [local_obj, coupling_obj] = bind::tuple_call<2>(kFactorSig, args, kwargs);
    Ref local_array = bind::argument("local", [&] { return convert::typed_array<Complex>(local_obj, 2); });
    Ref coupling_array = bind::argument("coupling", [&] { return convert::typed_array<Complex>(coupling_obj, 2); });
    quorix_core::fpenv::Restore guard;
    auto [local, coupling] = dense_pair(local_array, coupling_array);
    // Splitting the dense local matrix and factoring both happen without the lock; QX_TRY_ASSIGN
    // returns early with the first failed Result.
    core::InteractionFactor f = context::detached([&]() -> quorix_core::Result<core::InteractionFactor> {
      QX_TRY_ASSIGN(core::LocalMatrix t, core::LocalMatrix::from_dense(std::move(local)));
      return core::InteractionFactor::factorize(std::move(t), std::move(coupling));
    });
    // Uses the type passed to tp_new, whereas the other constructors always use
    // InteractionFactor_type.
    return wrap_factor(std::move(f), false, type).release();
  });
}

constexpr bind::Param kFromBlocksParams[] = {{"local"}, {"coupling"}};
constexpr bind::Signature kFromBlocks{"InteractionFactor.from_blocks()", kFromBlocksParams};

// Static constructor from a sequence of local blocks and one coupling matrix; the blocks reach
// LocalMatrix::from_blocks in the same order as in the sequence.
PyObject* InteractionFactor_from_blocks(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, coupling_obj] = bind::fastcall<2>(kFromBlocks, args, nargsf, kwnames);
    std::vector<Ref> local_arrays = bind::argument("local", [&] { return local_list(local_obj); });
    Ref coupling_array = bind::argument("coupling", [&] { return convert::typed_array<Complex>(coupling_obj, 2); });
    quorix_core::fpenv::Restore guard;
    core::Blocks blocks;
    // Each block is copied and checked under the name "local" while the lock is held; this
    // consumes the list's references.
    for (Ref& a : local_arrays) blocks.push_back(convert::from_array(std::move(a), "local"));
    Matrix coupling = convert::from_array(std::move(coupling_array), "coupling");
    core::InteractionFactor f = context::detached([&]() -> quorix_core::Result<core::InteractionFactor> {
      QX_TRY_ASSIGN(core::LocalMatrix t, core::LocalMatrix::from_blocks(std::move(blocks)));
      return core::InteractionFactor::factorize(std::move(t), std::move(coupling));
    });
    return wrap_factor(std::move(f), true, reinterpret_cast<PyTypeObject*>(InteractionFactor_type)).release();
  });
}

PyObject* InteractionFactor_dimension(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyLong_FromSize_t(dimension_of(factor_of(self))); });
}

constexpr bind::Param kIncidentParams[] = {{"incident"}};
constexpr bind::Signature kSolve{"InteractionFactor.solve()", kIncidentParams};
constexpr bind::Signature kRecord{"InteractionFactor.record()", kIncidentParams};
constexpr bind::Signature kPullbackIncident{"InteractionFactor.pullback_incident()", records::kCotangentParams};

// Solves for the incident columns without recording anything. It validates the incident shape
// against the local blocks, applies the local blocks, then solves the system with the factor.
PyObject* InteractionFactor_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [incident_obj] = bind::fastcall<1>(kSolve, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    // The incident matrix is copied before the lock is released, so the core call never touches
    // the Python array.
    Matrix a = input_matrix("incident", incident_obj);
    const core::InteractionFactor& f = *factor_of(self).factor;
    Matrix x = context::detached([&]() -> quorix_core::Result<Matrix> {
      QX_TRY(core::InteractionFactor::validate(f.local.blocks, a));
      QX_TRY_ASSIGN(Matrix t, core::LocalMatrix::apply(f.local.blocks, a, false));
      return f.solve_system(std::move(t));
    });
    return convert::owned_matrix(std::move(x)).release();
  });
}

// Cotangent of the incident field through a fixed factor. The column count comes from the
// cotangent itself, so any number of columns is accepted as long as the row count equals the
// dimension.
PyObject* InteractionFactor_pullback_incident(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackIncident, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const core::InteractionFactor& f = *factor_of(self).factor;
    auto* array = reinterpret_cast<PyArrayObject*>(c.get());
    // With fewer than two dimensions the column count is taken as zero, and matrix_cotangent
    // checks the array against that shape.
    const std::size_t m = PyArray_NDIM(array) >= 2 ? static_cast<std::size_t>(PyArray_DIM(array, 1)) : 0;
    Matrix g = convert::matrix_cotangent(c, static_cast<std::size_t>(f.dimension()), m);
    // The array is released before the lock is, since g already holds the copied values.
    c = Ref();
    Matrix ga = context::detached([&] { return f.pullback_incident(g); });
    return convert::owned_matrix(std::move(ga)).release();
  });
}

// Solves and records in one step, returning (scattered coefficients, IlluminateContext).
PyObject* InteractionFactor_record(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [incident_obj] = bind::fastcall<1>(kRecord, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    Matrix a = input_matrix("incident", incident_obj);
    const Factor& holder = factor_of(self);
    // A copy of the shared pointer moves into the residual, so the context keeps the factor alive
    // on its own, apart from this object.
    std::shared_ptr<const core::InteractionFactor> shared = holder.factor;
    core::IlluminateResidual r = context::detached(
        [&] { return core::InteractionFactor::record(std::move(shared), std::move(a)); });
    // Built from the residual before the residual moves into the context on the next line.
    Ref x = convert::matrix(r.scattered);
    // The context inherits this factor's block-local flag.
    Ref ctx = IlluminationObject::wrap(IlluminateContext_type, Illumination{std::move(r), holder.block_local});
    return records::pair(std::move(x), std::move(ctx)).release();
  });
}

// Null-terminated method table; from_blocks is static, and the others bind self.
PyMethodDef kInteractionFactorMethods[] = {
    {"from_blocks", QX_FASTCALL(InteractionFactor_from_blocks) | METH_STATIC,
     "from_blocks(local, coupling)\n--\n\n"
     "Factor `I - T C` of separate local blocks: `cluster::InteractionFactor::from_blocks`."},
    {"solve", QX_FASTCALL(InteractionFactor_solve),
     "solve($self, incident)\n--\n\nThe scattered coefficients of each incident column, without a context."},
    {"pullback_incident", QX_FASTCALL(InteractionFactor_pullback_incident),
     "pullback_incident($self, cotangent)\n--\n\n"
     "Incident-field cotangent for a fixed factor, without recording any fields."},
    {"record", QX_FASTCALL(InteractionFactor_record),
     "record($self, incident)\n--\n\nThe scattered coefficients of each incident column and their context."},
    {nullptr, nullptr, 0, nullptr},
};

// dimension is read-only, since no setter is given.
PyGetSetDef kInteractionFactorGetSet[] = {
    {"dimension", &InteractionFactor_dimension, nullptr, "The number of rows of `I - T C`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kInteractionFactorSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&InteractionFactor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&FactorObject::dealloc)},
    {Py_tp_methods, kInteractionFactorMethods},
    {Py_tp_getset, kInteractionFactorGetSet},
    {Py_tp_doc, const_cast<char*>("InteractionFactor(local, coupling)\n--\n\n"
                                  "A factor of `I - T C` that solves for requested illuminations:\n"
                                  "`cluster::InteractionFactor`.")},
    {0, nullptr},
};
// Default flags only, so the type cannot be subclassed from Python; the instance size is that of
// the holder object.
PyType_Spec kInteractionFactorSpec = {"quorixfast._native.InteractionFactor", sizeof(FactorObject), 0,
                                      Py_TPFLAGS_DEFAULT, kInteractionFactorSlots};

// ---- IlluminateContext ------------------------------------------------------------------

const Illumination& illumination_of(PyObject* self) { return IlluminationObject::get(self); }

// Parameters of _state_spec: the size of each local block and the number of incident columns.
constexpr bind::Param kSpecParams[] = {{"local_sizes"}, {"columns"}};
constexpr bind::Signature kSpec{"IlluminateContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromState{"IlluminateContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"local"}, {"coupling"}, {"incident"}};
constexpr bind::Signature kPushforward{"IlluminateContext.pushforward()", kTangentParams};
constexpr bind::Signature kPushforwardBlocks{"IlluminateContext.pushforward_blocks()", kTangentParams};
constexpr bind::Signature kPullback{"IlluminateContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kPullbackBlocks{"IlluminateContext.pullback_blocks()", records::kCotangentParams};

// The state size is the residual's size plus one byte for the block-local flag. A residual size at
// the 64-bit maximum is rejected, because adding that byte would wrap to zero.
PyObject* IlluminateContext_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [sizes_obj, columns_obj] = bind::fastcall<2>(kSpec, args, nargsf, kwnames);
    // Any sequence of unsigned 64-bit integers is accepted; an empty sequence passes an empty
    // vector to state_size.
    std::vector<std::uint64_t> sizes = bind::argument("local_sizes", [&] {
      Ref items = records::items_of(sizes_obj);
      std::vector<std::uint64_t> out;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        out.push_back(records::uint64(PyTuple_GET_ITEM(items.get(), i)));
      }
      return out;
    });
    const std::uint64_t columns = bind::argument("columns", [&] { return records::uint64(columns_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(core::IlluminateResidual::state_size(sizes, columns));
    if (size == std::numeric_limits<std::uint64_t>::max()) {
      PyErr_SetString(PyExc_ValueError, "cluster derivative state is too large");
      throw PythonError{};
    }
    // A residual size of 100, for example, is reported as 101.
    return PyLong_FromUnsignedLongLong(size + 1);
  });
}

// The residual's state followed by the block-local flag byte.
PyObject* IlluminateContext_state(PyObject* self, PyObject*) {
  // save_state runs without the lock, and the flag byte is appended afterwards (1 for block-local,
  // 0 for dense). A 100-byte residual state thus becomes a 101-byte array.
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    const Illumination& ctx = illumination_of(self);
    context::Bytes bytes = context::detached([&] { return ctx.residual.save_state(); });
    bytes.push_back(ctx.block_local ? 1 : 0);
    return context::bytes_array(std::move(bytes)).release();
  });
}

[[noreturn]] void value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw PythonError{};
}

// The inverse of _state: the last byte is the block-local flag, and the bytes before it are the
// residual's state.
PyObject* IlluminateContext_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [state_obj] = bind::fastcall<1>(kFromState, args, nargsf, kwnames);
    Ref state = bind::argument("state", [&] { return context::state_argument(state_obj); });
    quorix_core::fpenv::Restore guard;
    // An empty state is rejected first, because bytes.back() below needs at least one byte.
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(state.get())) == 0) {
      value_error("empty cluster derivative state");
    }
    const std::span<const std::uint8_t> bytes = context::state_bytes(state);
    const std::uint8_t flag = bytes.back();
    // _state writes only 0 and 1 as flag values.
    if (flag > 1) value_error("invalid cluster derivative state");
    core::IlluminateResidual r = records::unwrap(core::IlluminateResidual::from_state(bytes.first(bytes.size() - 1)));
    // bytes views the array's memory and is not read after this point, so the array can be
    // released here.
    state = Ref();
    // A dense context must rest on a factor with exactly one local block, because the dense
    // pushforward builds one block tangent and the dense pullback takes one block gradient.
    if (flag == 0 && r.factor->local.blocks.size() != 1) value_error("dense factor requires one local matrix");
    return IlluminationObject::wrap(IlluminateContext_type, Illumination{std::move(r), flag == 1}).release();
  });
}

}  // namespace

// Copies a tangent after finite_tangent checks it against the shape rows x cols.
Matrix matrix_tangent(Ref& array, std::size_t rows, std::size_t cols) {
  const std::size_t shape[2] = {rows, cols};
  return convert::matrix_from_view(convert::finite_tangent<Complex>(array, shape));
}

// One owned tangent per recorded block, each of its block's shape.
core::Blocks block_tangents(std::vector<Ref>& tangents, const core::Blocks& blocks) {
  // A count mismatch is reported before any block is read; the tangent for block k must have block
  // k's rows and columns.
  if (tangents.size() != blocks.size()) value_error("require one tangent per recorded local block");
  core::Blocks out;
  out.reserve(blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto n = static_cast<std::size_t>(blocks[k].rows());
    out.push_back(matrix_tangent(tangents[k], n, static_cast<std::size_t>(blocks[k].cols())));
  }
  return out;
}

namespace {

// Shared by both pushforwards. The coupling tangent must be n x n and the incident tangent n x m,
// where n x m is the shape of the recorded scattered matrix.
Ref pushforward_of(const Illumination& ctx, core::Blocks&& dt, Ref& coupling, Ref& incident) {
  const core::IlluminateResidual& r = ctx.residual;
  const auto n = static_cast<std::size_t>(r.scattered.rows()), m = static_cast<std::size_t>(r.scattered.cols());
  const Matrix dc = matrix_tangent(coupling, n, n);
  const Matrix da = matrix_tangent(incident, n, m);
  // Both arrays are dropped while the lock is held, before the core call releases it.
  coupling = Ref();
  incident = Ref();
  Matrix dx = context::detached([&] { return r.pushforward(dt, dc, da); });
  return convert::owned_matrix(std::move(dx));
}

// Dense variant: one local tangent of shape n x n, wrapped as the single block the residual
// expects.
PyObject* IlluminateContext_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, coupling_obj, incident_obj] = bind::fastcall<3>(kPushforward, args, nargsf, kwnames);
    Ref local = bind::argument("local", [&] { return convert::cotangent_array(local_obj); });
    Ref coupling = bind::argument("coupling", [&] { return convert::cotangent_array(coupling_obj); });
    Ref incident = bind::argument("incident", [&] { return convert::cotangent_array(incident_obj); });
    quorix_core::fpenv::Restore guard;
    const Illumination& ctx = illumination_of(self);
    if (ctx.block_local) value_error("use pushforward_blocks for block-local factors");
    const auto n = static_cast<std::size_t>(ctx.residual.scattered.rows());
    core::Blocks dt;
    dt.push_back(matrix_tangent(local, n, n));
    local = Ref();
    return pushforward_of(ctx, std::move(dt), coupling, incident).release();
  });
}

// Block variant: one tangent per recorded block, in block order, each with its block's shape.
PyObject* IlluminateContext_pushforward_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, coupling_obj, incident_obj] = bind::fastcall<3>(kPushforwardBlocks, args, nargsf, kwnames);
    std::vector<Ref> local = bind::argument("local", [&] { return convert::cotangent_list(local_obj); });
    Ref coupling = bind::argument("coupling", [&] { return convert::cotangent_array(coupling_obj); });
    Ref incident = bind::argument("incident", [&] { return convert::cotangent_array(incident_obj); });
    quorix_core::fpenv::Restore guard;
    const Illumination& ctx = illumination_of(self);
    if (!ctx.block_local) value_error("use pushforward for dense-local factors");
    core::Blocks dt = block_tangents(local, ctx.residual.factor->local.blocks);
    // Drops the tangent arrays' references once block_tangents has copied them.
    local.clear();
    return pushforward_of(ctx, std::move(dt), coupling, incident).release();
  });
}

// (block cotangents, coupling cotangent, incident cotangent) of a cotangent of x.
std::tuple<core::Blocks, Matrix, Matrix> gradient(const core::IlluminateResidual& r, Ref& cotangent) {
  // The cotangent must match the scattered matrix's shape, and the array is dropped before the
  // pullback runs without the lock.
  Matrix g = convert::matrix_cotangent(cotangent, static_cast<std::size_t>(r.scattered.rows()),
                                       static_cast<std::size_t>(r.scattered.cols()));
  cotangent = Ref();
  return context::detached([&] { return r.pullback(g); });
}

// Blocks selects the variant at compile time. A context whose flag differs is rejected, so dense
// contexts go through pullback and block-local ones through pullback_blocks.
template <bool Blocks>
PyObject* pullback_method(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Illumination& ctx = illumination_of(self);
    if (ctx.block_local != Blocks) {
      value_error(Blocks ? "use pullback for dense-local factors" : "use pullback_blocks for block-local factors");
    }
    auto [tb, cb, ab] = gradient(ctx.residual, c);
    Ref local;
    if constexpr (Blocks) {
      // One array per block, in block order; PyList_SET_ITEM takes over each released reference.
      local = check(PyList_New(static_cast<Py_ssize_t>(tb.size())));
      for (std::size_t k = 0; k < tb.size(); ++k) {
        PyList_SET_ITEM(local.get(), static_cast<Py_ssize_t>(k), convert::owned_matrix(std::move(tb[k])).release());
      }
    } else {
      // The dense gradient is the last block gradient; an empty list raises a ValueError instead
      // of being read.
      if (tb.empty()) value_error("missing local matrix gradient");
      local = convert::owned_matrix(std::move(tb.back()));
    }
    Ref coupling = convert::owned_matrix(std::move(cb));
    Ref incident = convert::owned_matrix(std::move(ab));
    // PyTuple_Pack adds its own references, so the three Refs keep theirs and drop them later.
    return check(PyTuple_Pack(3, local.get(), coupling.get(), incident.get())).release();
  });
}

PyObject* IlluminateContext_pullback(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return pullback_method<false>(kPullback, self, a, n, k);
}
PyObject* IlluminateContext_pullback_blocks(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return pullback_method<true>(kPullbackBlocks, self, a, n, k);
}

// _state_spec and _from_state are static; the other methods bind self to a context.
PyMethodDef kIlluminateContextMethods[] = {
    {"_state_spec", QX_FASTCALL(IlluminateContext_state_spec) | METH_STATIC,
     "_state_spec(local_sizes, columns)\n--\n\n"},
    {"_state", &IlluminateContext_state, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_FASTCALL(IlluminateContext_from_state) | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(IlluminateContext_pushforward),
     "pushforward($self, local, coupling, incident)\n--\n\n"},
    {"pushforward_blocks", QX_FASTCALL(IlluminateContext_pushforward_blocks),
     "pushforward_blocks($self, local, coupling, incident)\n--\n\n"},
    {"pullback", QX_FASTCALL(IlluminateContext_pullback), "pullback($self, cotangent)\n--\n\n"},
    {"pullback_blocks", QX_FASTCALL(IlluminateContext_pullback_blocks), "pullback_blocks($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
QX_CONTEXT_TYPE_SPEC(IlluminateContext, Illumination)

#undef QX_FASTCALL

const registry::ClassSpec kIlluminateContextClass{"IlluminateContext", &kIlluminateContextSpec,
                                                  &IlluminateContext_type};
// Member names handed to the registry; only InteractionFactor supplies such a list here.
constexpr const char* kInteractionFactorMembers[] = {"from_blocks", "dimension", "solve", "pullback_incident",
                                                    "record"};
const registry::ClassSpec kInteractionFactorClass{"InteractionFactor", &kInteractionFactorSpec,
                                                  &InteractionFactor_type, kInteractionFactorMembers};

}  // namespace

// The five classes of the cluster group, in alphabetical order of their names.
const registry::ClassSpec* const kClasses[5] = {&kIlluminateContextClass, &kInteractionContextClass,
                                                &kInteractionFactorClass, &kParticleClusterContextClass,
                                                &kSphereClusterClass};
// The five functions of the group, ordered by their variable names.
PyMethodDef* const kFunctions[5] = {&kCylindricalParticleClusterFunction, &kInteractionFunction,
                                    &kParticleClusterFunction, &kSphereClusterFunction,
                                    &kSphereClusterFactorFunction};

}  // namespace quorix_py::cluster
