// interface_coefficients: the S-matrix of one planar interface between two
// media for one transverse wavevector, with InterfaceCoefficientsContext.
#include <utility>

#include "core/smatrix/interface.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace iface = quorix_core::smatrix::interface;
using Residual = iface::InterfaceResidual;
using Object = holder::Object<Residual>;

// Only ks, zs and q have tangents. axis and fixed_q are given at record time only, so pushforward
// takes three arguments.
constexpr bind::Param kTangentParams[] = {{"ks"}, {"zs"}, {"q"}};
constexpr bind::Param kRecordParams[] = {{"ks"}, {"zs"}, {"q"}, {"axis"}, {"fixed_q"}};
constexpr bind::Signature kSpec{"InterfaceCoefficientsContext._state_spec()", {}};
constexpr bind::Signature kFromState{"InterfaceCoefficientsContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"InterfaceCoefficientsContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullback{"InterfaceCoefficientsContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"interface_coefficients()", kRecordParams};

PyObject* context_type = nullptr;

// Flattens the pair of pairs row by row: {{a, b}, {c, d}} becomes {a, b, c, d}. Both the values
// and the tangents of ks go through it, so they reach the core in the same order.
std::array<Complex, 4> flat(const Pairs& p) { return {p[0][0], p[0][1], p[1][0], p[1][1]}; }

PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  // The interface state always has the fixed size Residual::kStateSize, so _state_spec takes no
  // arguments.
  return fixed_state_spec(kSpec, Residual::kStateSize, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, zs_obj, q_obj] = bind::fastcall<3>(kPushforward, args, nargsf, kwnames);
    Ref tks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref tzs = bind::argument("zs", [&] { return convert::cotangent_array(zs_obj); });
    // q is real, so its tangent is read as a real array, while the ks and zs tangents are complex.
    Ref tq = bind::argument("q", [&] { return convert::real_tangent_array(q_obj); });
    quorix_core::fpenv::Restore guard;
    // The ks tangent is read as two complex pairs and flattened like the value, the zs tangent as
    // one pair, and q as two reals.
    const std::array<Complex, 4> dks = flat(pairs_tangent(tks));
    const Pair dzs = pair_tangent(tzs);
    const std::array<double, 2> dq = real_pair_tangent(tq);
    const Residual& r = Object::get(self);
    Blocks ds = context::detached([&] { return r.pushforward(dks, dzs, dq); });
    return blocks_array(std::move(ds)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return blocks_pullback<Residual>(
      kPullback, self, args, nargsf, kwnames, [](const Residual&) { return std::size_t{2}; },
      [](const Residual& r, const Blocks& cs) {
        // The gradient has named parts ks, zs and q. Each is turned into an array, ks as two pairs
        // and the others as one pair.
        const Residual::Cotangent g = context::detached([&] { return r.pullback(cs); });
        Ref ks = pairs_array(g.ks.data());
        Ref zs = pair_array(g.zs.data());
        Ref q = pair_array(g.q.data());
        // The tuple follows the tangent parameter order (ks, zs, q).
        return check(PyTuple_Pack(3, ks.get(), zs.get(), q.get()));
      });
}

QX_SAVED_CONTEXT_TYPE(InterfaceCoefficientsContext, Residual, state_spec, "_state_spec()", from_state, pushforward,
                      "pushforward($self, ks, zs, q)", pullback)

PyObject* interface_coefficients(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, zs_obj, q_obj, axis_obj, fixed_obj] = bind::fastcall<5>(kRecord, args, nargsf, kwnames);
    const Pairs ks = bind::argument("ks", [&] { return complex_pairs(ks_obj); });
    const Pair zs = bind::argument("zs", [&] { return complex_pair(zs_obj); });
    const std::array<double, 2> q = bind::argument("q", [&] { return real_pair(q_obj); });
    // axis is read as an unsigned 64-bit integer and fixed_q as a flag. Neither is differentiated.
    const std::uint64_t axis = bind::argument("axis", [&] { return records::uint64(axis_obj); });
    const bool fixed_q = bind::argument("fixed_q", [&] { return records::flag(fixed_obj); });
    quorix_core::fpenv::Restore guard;
    // The core receives ks flattened by flat, in the same order pushforward uses for its tangent.
    auto [s, residual] = context::detached([&] { return iface::interface(flat(ks), zs, q, axis, fixed_q); });
    return record(kInterfaceCoefficientsContextClass, std::move(s), std::move(residual)).release();
  });
}

}  // namespace

// The registry is given this file's context_type slot, which from_state depends on.
const registry::ClassSpec kInterfaceCoefficientsContextClass{"InterfaceCoefficientsContext",
                                                             &kInterfaceCoefficientsContextSpec, &context_type};

PyMethodDef kInterfaceCoefficientsDef{
    "interface_coefficients", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&interface_coefficients)),
    METH_FASTCALL | METH_KEYWORDS,
    "interface_coefficients(ks, zs, q, axis, fixed_q)\n--\n\nRecord the S-matrix of a planar interface: "
    "`smatrix::interface`."};

}  // namespace quorix_py::smatrix
