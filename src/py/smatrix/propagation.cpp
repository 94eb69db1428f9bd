// propagation_matrix: the S-matrix of plane modes carried over a real
// displacement, with PropagationMatrixContext over the propagation residual.
#include <limits>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/smatrix/propagation.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace iface = quorix_core::smatrix::interface;
using Residual = iface::PropagationResidual;
using Object = holder::Object<Residual>;

// Binds to Python the S-matrix of plane modes carried over a real displacement, plus
// PropagationMatrixContext over the core's propagation residual. propagation_matrix reads a
// sequence of three-component complex wave vectors and a real three-vector. It calls
// iface::propagation with the lock handed over and passes the S-matrix and residual to record for
// the returned value. pushforward takes an (n, 3) complex tangent of the wave vectors and a real
// three-component tangent of the displacement. pullback returns cotangents in that same pair
// layout. n is the number of wave vectors the residual keeps.
constexpr bind::Param kNParams[] = {{"n"}};
constexpr bind::Param kArgParams[] = {{"vectors"}, {"distance"}};
constexpr bind::Signature kSpec{"PropagationMatrixContext._state_spec()", kNParams};
constexpr bind::Signature kFromState{"PropagationMatrixContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"PropagationMatrixContext.pushforward()", kArgParams};
constexpr bind::Signature kPullback{"PropagationMatrixContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"propagation_matrix()", kArgParams};

PyObject* context_type = nullptr;

// 80 n + 32: per mode the wavevector and the two phases, then the displacement.
quorix_core::Result<std::uint64_t> state_size(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // n of zero is refused, and the bound keeps 80 n + 32 from wrapping: any n above (max - 32) / 80
  // would overflow 64 bits.
  if (n == 0 || n > (kMax - 32) / 80) {
    return quorix_core::Error::invalid_input(quorix_core::kInvalidState);
  }
  // For example n = 2 gives 192.
  return 80 * n + 32;
}

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return records::state_spec(kSpec, kNParams, [](auto d) { return state_size(d[0]); }, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vectors_obj, distance_obj] = bind::fastcall<2>(kPushforward, args, nargsf, kwnames);
    Ref tk = bind::argument("vectors", [&] { return convert::cotangent_array(vectors_obj); });
    Ref tr = bind::argument("distance", [&] { return convert::real_tangent_array(distance_obj); });
    quorix_core::fpenv::Restore guard;
    const Residual& r = Object::get(self);
    // The mode count comes from the stored residual, and the tangent is read against the (n, 3)
    // shape built from it.
    const std::size_t n = r.wave_vectors.size();
    const std::size_t shape[2] = {n, 3};
    const convert::View<Complex> kv = convert::finite_tangent<Complex>(tk, shape);
    std::vector<iface::WaveVector> dk(n);
    // Row i of the view becomes the tangent of the i-th wave vector, its three components in
    // column order.
    for (std::size_t i = 0; i < n; ++i) dk[i] = {kv(i, 0), kv(i, 1), kv(i, 2)};
    const std::vector<double> rv = convert::vector_tangent<double>(tr, 3);
    const iface::Displacement dr{rv[0], rv[1], rv[2]};
    // Both Python arrays are dropped while the lock is held, before the detached call; dk and dr
    // are what is used from here on.
    tk = Ref();
    tr = Ref();
    Blocks ds = context::detached([&] { return r.pushforward(dk, dr); });
    return blocks_array(std::move(ds)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // blocks_pullback receives the residual's mode count and a body that turns the block cotangents
  // into the returned Python objects.
  return blocks_pullback<Residual>(
      kPullback, self, args, nargsf, kwnames, [](const Residual& r) { return r.wave_vectors.size(); },
      [](const Residual& r, const Blocks& cs) {
        auto [ck, cr] = context::detached([&] { return r.pullback(cs); });
        std::vector<Complex> rows;
        rows.reserve(3 * ck.size());
        // Flattens the wave-vector cotangents row by row, three components each: 2 modes give 6
        // entries, shaped (2, 3) below.
        for (const iface::WaveVector& v : ck) rows.insert(rows.end(), v.begin(), v.end());
        const std::size_t shape[2] = {ck.size(), 3};
        Ref vectors = broadcast::shaped(std::move(rows), shape);
        // The pair is (wave-vector cotangent, displacement cotangent), in the order of
        // pushforward's arguments.
        return records::pair(std::move(vectors), records::vector_array(std::vector<double>(cr.begin(), cr.end())));
      });
}

QX_SAVED_CONTEXT_TYPE(PropagationMatrixContext, Residual, state_spec, "_state_spec(n)", from_state, pushforward,
                      "pushforward($self, vectors, distance)", pullback)

PyObject* propagation_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vectors_obj, distance_obj] = bind::fastcall<2>(kRecord, args, nargsf, kwnames);
    // Each item must give exactly three complex numbers; the length of the sequence becomes the
    // mode count n.
    std::vector<iface::WaveVector> k = bind::argument("vectors", [&] {
      return records::sequence(vectors_obj, [](PyObject* item) { return records::fixed<3>(item, records::complex_number); });
    });
    const iface::Displacement r =
        bind::argument("distance", [&] { return records::fixed<3>(distance_obj, records::real_number); });
    quorix_core::fpenv::Restore guard;
    // The core's residual becomes the context that record attaches to the returned S-matrix.
    auto [s, residual] = context::detached([&] { return iface::propagation(std::move(k), r); });
    return record(kPropagationMatrixContextClass, std::move(s), std::move(residual)).release();
  });
}

}  // namespace

const registry::ClassSpec kPropagationMatrixContextClass{"PropagationMatrixContext",
                                                         &kPropagationMatrixContextSpec, &context_type};

PyMethodDef kPropagationMatrixDef{
    "propagation_matrix", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&propagation_matrix)),
    METH_FASTCALL | METH_KEYWORDS,
    "propagation_matrix(vectors, distance)\n--\n\nRecord the S-matrix of propagation over a distance: "
    "`smatrix::propagation`."};

}  // namespace quorix_py::smatrix
