// layer_stack: the S-matrices of a planar stack of media, one per transverse
// channel, with LayerStackContext. The value is C-ordered (c, 2, 2, 2, 2):
// [k, i, j, r, s] is row r, column s of block (i, j) of channel k.
#include <limits>
#include <utility>
#include <vector>

#include "core/smatrix/layers.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace layers = quorix_core::smatrix::layers;
using layers::KPair;
using layers::QPair;
using quorix_core::Result;
using quorix_core::saved::ByteView;
using quorix_core::saved::Bytes;

// One message covers every rejected saved state: empty bytes, a flag byte other than 0 or 1, or a
// scalar flag with a media count other than 3.
constexpr const char* kInvalidStackState = "invalid layer-stack state";

// The residual and whether the thickness was given as a zero-dimensional
// array (then its cotangent has shape ()); saved as the residual's state
// followed by that flag as one byte.
struct Stack {
  // Owned by the context object and moved in when the context is wrapped.
  layers::LayerStackResidual residual;
  bool scalar_thickness = false;

  // Stack is move-only in practice. Only the move operations are declared besides this
  // constructor, and the destructor releases the channel records.
  Stack(layers::LayerStackResidual r, bool scalar) : residual(std::move(r)), scalar_thickness(scalar) {}
  Stack(Stack&&) = default;
  Stack& operator=(Stack&&) = default;
  // The channels' records are many small blocks of memory, most of them
  // allocated by the workers that built them: released in pieces on the pool.
  ~Stack() { convert::release(residual.channels, 16); }

  // The media count is the number of ks pairs and the channel count the number of q pairs. Both
  // set the tangent and cotangent shapes below.
  std::size_t media() const noexcept { return residual.ks.size(); }
  std::size_t channels() const noexcept { return residual.q.size(); }

  // The output is the residual's bytes followed by one flag byte, 1 for a scalar thickness and 0
  // otherwise. If the residual cannot be saved, its error is returned unchanged.
  Result<Bytes> save_state() const {
    Result<Bytes> bytes = residual.save_state();
    if (!bytes.ok()) return bytes;
    Bytes out = std::move(bytes).value();
    out.push_back(scalar_thickness ? 1 : 0);
    return out;
  }
  static Result<Stack> from_state(ByteView bytes) {
    // Empty bytes cannot hold even the flag byte.
    if (bytes.empty()) return quorix_core::Error::invalid_input(kInvalidStackState);
    // Every byte but the last goes to the residual, and the last byte is the flag.
    Result<layers::LayerStackResidual> r = layers::LayerStackResidual::from_state(bytes.first(bytes.size() - 1));
    if (!r.ok()) return std::move(r).error();
    Stack out{std::move(r).value(), bytes.back() == 1};
    // The flag is only valid as 0 or 1. A scalar thickness is only valid with 3 media, because
    // interior(3) = 1 is the only count where one thickness can have shape ().
    if (bytes.back() > 1 || (out.scalar_thickness && out.media() != 3)) {
      return quorix_core::Error::invalid_input(kInvalidStackState);
    }
    return out;
  }
};
using Object = holder::Object<Stack>;

// The sizes _state_spec takes, passed to state_size as d[0] for media and d[1] for channels.
constexpr bind::Param kSpecParams[] = {{"media"}, {"channels"}};
// axis and fixed_q have no tangents, so pushforward takes only these four.
constexpr bind::Param kTangentParams[] = {{"ks"}, {"zs"}, {"q"}, {"thickness"}};
constexpr bind::Param kRecordParams[] = {{"ks"}, {"zs"}, {"q"}, {"thickness"}, {"axis"}, {"fixed_q"}};
constexpr bind::Signature kSpec{"LayerStackContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromState{"LayerStackContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"LayerStackContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullback{"LayerStackContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"layer_stack()", kRecordParams};

PyObject* context_type = nullptr;

// The channels' S-matrices as one C-ordered (c, 2, 2, 2, 2) array. Each
// channel's matrices are released once copied; for many channels copies and
// releases run in pieces on the worker pool, each piece on its own channels.
Ref stack_array(std::vector<Blocks>&& s) {
  // Each channel takes 16 complex entries: four 2×2 blocks of four entries each.
  const npy_intp dims[5] = {static_cast<npy_intp>(s.size()), 2, 2, 2, 2};
  Ref out = convert::allocated(PyArray_SimpleNew(5, dims, NPY_COMPLEX128), 16 * s.size(), sizeof(Complex));
  auto* data = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  // Each piece covers channels [lo, hi) and writes only their own 16-entry slots, so pieces never
  // write to the same memory.
  convert::split(s.size(), 64, 16 * s.size(), [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t k = lo; k < hi; ++k) {
      // Channel k starts 16k entries in; for example, k = 3 starts at entry 48.
      Complex* to = data + 16 * k;
      // Blocks are written in the order s[k] holds them, so block b lands at (i, j) = (b / 2, b %
      // 2), the same mapping pullback uses to read them.
      for (const Matrix& m : s[k]) {
        for (Eigen::Index r = 0; r < 2; ++r) {
          for (Eigen::Index c = 0; c < 2; ++c) *to++ = m(r, c);
        }
      }
      // The channel's matrices are released as soon as they are copied, inside the same piece that
      // copied them.
      s[k] = {};
    }
  });
  // The now-empty channel records are released too, since the caller handed the vector over.
  s.clear();
  return out;
}

// Rows of an (n, 2) tangent as pairs.
template <class T>
std::vector<std::array<T, 2>> pair_rows(Ref& array, std::size_t n) {
  // The tangent must be a finite (n, 2) array. For example, 4 media need a (4, 2) ks tangent.
  const std::size_t shape[2] = {n, 2};
  const convert::View<T> v = convert::finite_tangent<T>(array, shape);
  std::vector<std::array<T, 2>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {v(i, 0), v(i, 1)};
  return out;
}

template <class T>
Ref rows_array(const std::vector<std::array<T, 2>>& rows) {
  // Rows are laid out one after another into a (rows, 2) array, the same shape pair_rows reads.
  std::vector<T> flat;
  flat.reserve(2 * rows.size());
  for (const auto& p : rows) flat.insert(flat.end(), p.begin(), p.end());
  const std::size_t shape[2] = {rows.size(), 2};
  return broadcast::shaped(std::move(flat), shape);
}

// The thickness count is two less than the media count, floored at 0 so the unsigned subtraction
// cannot wrap. For example, 5 media give 3 and 1 medium gives 0.
std::size_t interior(std::size_t media) { return media >= 2 ? media - 2 : 0; }

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSpec, kSpecParams, [](auto d) -> Result<std::uint64_t> {
    Result<std::uint64_t> size = layers::LayerStackResidual::state_size(d[0], d[1]);
    if (!size.ok()) return size;
    // One byte is added for the thickness flag. The maximum is rejected because adding one to it
    // would overflow.
    if (size.value() == std::numeric_limits<std::uint64_t>::max()) {
      return quorix_core::Error::invalid_input("invalid layer-stack state size");
    }
    return size.value() + 1;
  }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Stack>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, zs_obj, q_obj, t_obj] = bind::fastcall<4>(kPushforward, args, nargsf, kwnames);
    Ref tks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref tzs = bind::argument("zs", [&] { return convert::cotangent_array(zs_obj); });
    Ref tq = bind::argument("q", [&] { return convert::real_tangent_array(q_obj); });
    Ref tt = bind::argument("thickness", [&] { return convert::real_tangent_array(t_obj); });
    quorix_core::fpenv::Restore guard;
    const Stack& st = Object::get(self);
    // With 4 media and 10 channels, the tangents must be ks (4, 2), q (10, 2), zs (4) and
    // thickness (2).
    const std::vector<KPair> dks = pair_rows<Complex>(tks, st.media());
    const std::vector<QPair> dq = pair_rows<double>(tq, st.channels());
    const std::vector<Complex> dzs = convert::vector_tangent<Complex>(tzs, st.media());
    const std::vector<double> dt = convert::vector_tangent<double>(tt, interior(st.media()));
    std::vector<Blocks> ds = context::detached([&] { return st.residual.pushforward(dks, dzs, dq, dt); });
    return stack_array(std::move(ds)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullback, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Stack& st = Object::get(self);
    const std::size_t count = st.channels();
    const std::size_t shape[5] = {count, 2, 2, 2, 2};
    const convert::View<Complex> v = convert::finite_cotangent(c, shape);
    // v is five-dimensional: walk it by its strides
    std::vector<Blocks> cs(count);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t b = 0; b < 4; ++b) {
        Matrix m(2, 2);
        for (std::size_t r = 0; r < 2; ++r) {
          for (std::size_t s = 0; s < 2; ++s) {
            // Block b sits at (i, j) = (b / 2, b % 2); for example, b = 2 is block (1, 0). The
            // offset is the sum of each index times its stride.
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * v.strides[0] +
                                      static_cast<std::ptrdiff_t>(b / 2) * v.strides[1] +
                                      static_cast<std::ptrdiff_t>(b % 2) * v.strides[2] +
                                      static_cast<std::ptrdiff_t>(r) * v.strides[3] +
                                      static_cast<std::ptrdiff_t>(s) * v.strides[4];
            m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(s)) = v.data[at];
          }
        }
        cs[k][b] = std::move(m);
      }
    }
    // The cotangent array is dropped once copied into cs, before the core call.
    c = Ref();
    layers::LayerStackCotangent g = context::detached([&] { return st.residual.pullback(std::move(cs)); });
    Ref ks = rows_array(g.ks);
    Ref zs = records::vector_array(std::move(g.zs));
    Ref q = rows_array(g.q);
    // A span of length 0 gives shape () when the thickness was a scalar, which only 3 media allow,
    // so exactly one value is shaped that way. Otherwise the shape is (count).
    const std::size_t scalar_shape[1] = {g.thickness.size()};
    Ref t = broadcast::shaped(std::move(g.thickness),
                              std::span<const std::size_t>(scalar_shape, st.scalar_thickness ? 0 : 1));
    // The tuple follows the tangent parameter order (ks, zs, q, thickness).
    return check(PyTuple_Pack(4, ks.get(), zs.get(), q.get(), t.get())).release();
  });
}

QX_SAVED_CONTEXT_TYPE(LayerStackContext, Stack, state_spec, "_state_spec(media, channels)", from_state, pushforward,
                      "pushforward($self, ks, zs, q, thickness)", pullback)

PyObject* layer_stack(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, zs_obj, q_obj, t_obj, axis_obj, fixed_obj] = bind::fastcall<6>(kRecord, args, nargsf, kwnames);
    std::vector<KPair> ks = bind::argument("ks", [&] { return records::sequence(ks_obj, complex_pair); });
    const std::vector<Complex> zs =
        bind::argument("zs", [&] { return records::sequence(zs_obj, records::complex_number); });
    std::vector<QPair> q = bind::argument("q", [&] { return records::sequence(q_obj, real_pair); });
    Ref tt = bind::argument("thickness", [&] { return convert::real_tangent_array(t_obj); });
    const std::uint64_t axis = bind::argument("axis", [&] { return records::uint64(axis_obj); });
    const bool fixed_q = bind::argument("fixed_q", [&] { return records::flag(fixed_obj); });
    quorix_core::fpenv::Restore guard;
    // Whether the thickness was zero-dimensional is recorded before conversion, so pullback can
    // give its cotangent the same shape.
    const bool scalar_thickness = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(tt.get())) == 0;
    // The thickness count follows from the number of media in ks.
    const std::vector<double> thickness = convert::vector_tangent<double>(tt, interior(ks.size()));
    tt = Ref();
    auto [s, residual] = context::detached(
        [&] { return layers::layer_stack(std::move(ks), zs, std::move(q), thickness, axis, fixed_q); });
    Ref value = stack_array(std::move(s));
    // The context holds both the residual and the scalar-thickness flag, which save_state writes
    // as the final byte.
    Ref ctx = Object::wrap(registry::type_object(kLayerStackContextClass), Stack{std::move(residual), scalar_thickness});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

}  // namespace

const registry::ClassSpec kLayerStackContextClass{"LayerStackContext", &kLayerStackContextSpec, &context_type};

// The value is C-ordered (c, 2, 2, 2, 2), one entry per channel, written by stack_array.
PyMethodDef kLayerStackDef{
    "layer_stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&layer_stack)), METH_FASTCALL | METH_KEYWORDS,
    "layer_stack(ks, zs, q, thickness, axis, fixed_q)\n--\n\nRecord the S-matrices of a layer stack, one per "
    "plane-wave channel: `smatrix::layer_stack`."};

}  // namespace quorix_py::smatrix
